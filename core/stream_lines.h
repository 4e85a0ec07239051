// A bundle's lines from a stream: any open file, a pipe or a terminal too.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/line_source.h"

namespace quorl {

// The file is read in large blocks straight into one buffer, which holds the
// current line and the start of the next; only the current line's text is
// kept.
class StreamLines final : public LineSource {
public:
    explicit StreamLines(std::FILE* file) : file_(file) {}
    ~StreamLines() override;
    StreamLines(const StreamLines&) = delete;
    StreamLines& operator=(const StreamLines&) = delete;

    std::string_view line() const override { return {buffer_, length_}; }
    // The text read beyond the line moves to a buffer of its own.
    std::unique_ptr<char, FreeDeleter> take_line() override;

private:
    bool read_next() override;
    void discard_line();
    bool fill();
    void grow(std::size_t needed);

    std::FILE* file_;
    bool ended_ = false;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;  // bytes of the file in the buffer
    std::size_t length_ = 0;  // of the current line, a prefix of them
};

}  // namespace quorl
