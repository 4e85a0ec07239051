#include "core/file_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quorl {
namespace {

constexpr std::size_t piece = std::size_t{1} << 18;
constexpr std::size_t widest_share = std::size_t{1} << 23;

}  // namespace

std::optional<FileRange> regular_file_range(std::FILE* file)
{
    const int fd = fileno(file);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0) return {};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size - start, 0));
    return FileRange{fd, static_cast<std::uint64_t>(start), size};
}

FileLines::FileLines(const FileRange& file, ThreadTeam& team, unsigned members)
    : fd_(file.fd), offset_(file.start), team_(team), members_(members),
      scratch_(allocate_team_array<char>(std::size_t{members} * piece)), scan_(allocate_array<Scan>(members)),
      got_(allocate_array<std::size_t>(members))
{
}

FileLines::~FileLines() { std::free(buffer_); }

std::unique_ptr<char, FreeDeleter> FileLines::take_line()
{
    auto taken = shrunk(buffer_, length_);
    buffer_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    return taken;
}

// The line's length, newline included, into the buffer (grown where it
// cannot hold the line and a NUL); none at the end of the file.
bool FileLines::read_next()
{
    const auto length = static_cast<std::size_t>(find_line_end() - offset_);
    if (capacity_ < length + 1) {
        buffer_ = static_cast<char*>(reallocate(buffer_, length + 1));
        capacity_ = length + 1;
    }
    team_.for_each_share(length, members_, [&](Share share) {
        got_[share.member] = read_at(buffer_ + share.first, share.end - share.first, offset_ + share.first);
    });
    std::size_t read = 0;
    for (unsigned member = 0; member < members_; ++member) {
        read += got_[member];
        if (read != share_of(length, member, members_).end) break;
    }
    buffer_[read] = '\0';
    offset_ += read;
    length_ = read;
    note_read(read);
    return read != 0;
}

// The offset just past the next newline, or the end of the file. The parts
// grow from one piece a member to widest_share, so a short line costs little
// and a long one few rounds; the first member whose part holds a newline or
// the file's end tells.
std::uint64_t FileLines::find_line_end()
{
    std::uint64_t from = offset_;
    for (std::size_t share = piece;; share = std::min(2 * share, widest_share)) {
        team_.run(members_, [&](unsigned member) {
            scan_[member] = scan(member, from + std::uint64_t{member} * share, share);
        });
        for (unsigned member = 0; member < members_; ++member)
            if (scan_[member].found || scan_[member].file_end) return scan_[member].end;
        from += std::uint64_t{members_} * share;
    }
}

FileLines::Scan FileLines::scan(unsigned member, std::uint64_t from, std::size_t length)
{
    char* text = scratch_.data() + std::size_t{member} * piece;
    for (std::size_t done = 0; done < length;) {
        const std::size_t asked = std::min(piece, length - done);
        const std::size_t got = read_at(text, asked, from + done);
        if (const void* newline = std::memchr(text, '\n', got))
            return {from + done + static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1, true, false};
        done += got;
        if (got < asked) return {from + done, false, true};
    }
    return {};
}

// Reads up to `bytes` at `offset`; fewer only at the end of the file or on an
// error, which ends the reading as the end of the file does.
std::size_t FileLines::read_at(char* to, std::size_t bytes, std::uint64_t offset) const
{
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = pread(fd_, to + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace quorl
