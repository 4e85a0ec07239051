// A bundle's lines from a regular file, read by offsets by a team's members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/failure.h"
#include "core/line_source.h"
#include "core/thread_team.h"

namespace quorl {

// The part of a regular file from its current offset on.
struct FileRange {
    int fd;
    std::uint64_t start;
    std::uint64_t size;
};

// The rest of `file` where it is a regular file, which can be read by
// offsets; nothing for a pipe, a terminal or a file that cannot be sought.
std::optional<FileRange> regular_file_range(std::FILE* file);

// The members first find the end of a line, each scanning its part of the
// file ahead of it a piece at a time, and then read their parts of the line
// straight into the buffer: the copying out of the page cache and the
// kernel's clearing of fresh pages run on every member. The buffer grows to
// the longest line yet, as a stream's does, so a later line reuses its pages
// instead of fresh ones. A file that shrinks meanwhile ends where its bytes
// end.
class FileLines final : public LineSource {
public:
    FileLines(const FileRange& file, ThreadTeam& team, unsigned members);
    ~FileLines() override;
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;

    std::string_view line() const override { return {buffer_, length_}; }
    std::unique_ptr<char, FreeDeleter> take_line() override;

private:
    // What a member's scan of its part found: the offset just past the first
    // newline, or where the file ended.
    struct Scan {
        std::uint64_t end = 0;
        bool found = false;     // a newline
        bool file_end = false;  // the end of the file
    };

    bool read_next() override;
    std::uint64_t find_line_end();
    Scan scan(unsigned member, std::uint64_t from, std::size_t length);
    std::size_t read_at(char* to, std::size_t bytes, std::uint64_t offset) const;

    int fd_;
    std::uint64_t offset_;  // of the next line
    ThreadTeam& team_;
    unsigned members_;
    TeamArray<char> scratch_;  // a piece per member
    std::vector<Scan> scan_;
    std::vector<std::size_t> got_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;  // of the current line
};

}  // namespace quorl
