#include "core/stream_lines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/failure.h"
#include "core/limits.h"

namespace quorl {
namespace {

// The fuzz build reads in small blocks, so that its small inputs' lines cross
// blocks as a big bundle's do, and so that a read does not map a fresh
// megabyte, which under the sanitizers cost more than the parse.
constexpr std::size_t block = small_limits ? 64 : std::size_t{1} << 20;

}  // namespace

StreamLines::~StreamLines() { std::free(buffer_); }

std::unique_ptr<char, FreeDeleter> StreamLines::take_line()
{
    const std::size_t rest = filled_ - length_;
    char* rest_buffer = static_cast<char*>(reallocate(nullptr, rest + 1));
    std::memcpy(rest_buffer, buffer_ + length_, rest);
    rest_buffer[rest] = '\0';
    buffer_[length_] = '\0';
    auto taken = shrunk(buffer_, length_);
    buffer_ = rest_buffer;
    capacity_ = rest + 1;
    filled_ = rest;
    length_ = 0;
    return taken;
}

bool StreamLines::read_next()
{
    discard_line();
    std::size_t searched = 0;
    while (true) {
        const char* newline = nullptr;
        if (filled_ > searched)
            newline = static_cast<const char*>(std::memchr(buffer_ + searched, '\n', filled_ - searched));
        if (newline != nullptr) {
            length_ = static_cast<std::size_t>(newline - buffer_) + 1;
            return true;
        }
        searched = filled_;
        if (!fill()) {
            length_ = filled_;
            return length_ != 0;
        }
    }
}

void StreamLines::discard_line()
{
    if (length_ == 0) return;
    std::memmove(buffer_, buffer_ + length_, filled_ - length_);
    filled_ -= length_;
    buffer_[filled_] = '\0';
    length_ = 0;
}

// Appends the next block of the file; false at its end or on an error. One
// block at a time, so that the buffer holds little beyond the line. Once the
// end has been met the file is not read again: a terminal would wait for
// another end.
bool StreamLines::fill()
{
    if (ended_) return false;
    if (capacity_ - filled_ < block + 1) grow(filled_ + block + 1);
    const std::size_t read = std::fread(buffer_ + filled_, 1, block, file_);
    filled_ += read;
    note_read(read);
    buffer_[filled_] = '\0';
    ended_ = read == 0;
    return !ended_;
}

void StreamLines::grow(std::size_t needed)
{
    const std::size_t capacity = std::max(needed, capacity_ + capacity_ / 2);
    // No huge-page advice here: it would split the buffer's mapping, and the
    // C library can then no longer grow it in place but copies it.
    buffer_ = static_cast<char*>(reallocate(buffer_, capacity));
    capacity_ = capacity;
}

}  // namespace quorl
