/*
 * Counts lines and input bytes around a source's read_next and passes both on as progress.
 */
#include "core/line_source.h"

#include <cstdlib>

#include "core/progress.h"

namespace quorl {

void FreeDeleter::operator()(char* text) const { std::free(text); }

bool LineSource::next()
{
    // The line being read is one past those counted, as number_ rises only once read_next
    // succeeds.
    note_reading(number_ + 1, read_);
    if (!read_next()) return false;
    ++number_;
    return true;
}

void LineSource::note_read(std::size_t bytes)
{
    read_ += bytes;
    note_reading(number_ + 1, read_);
}

std::unique_ptr<char, FreeDeleter> LineSource::shrunk(char* text, std::size_t length)
{
    char* line = static_cast<char*>(std::realloc(text, length + 1));
    return std::unique_ptr<char, FreeDeleter>(line != nullptr ? line : text);
}

}  // namespace quorl
