// Where the reader takes a bundle's lines from: one whole line at a time,
// newline included, whatever its length. Two sources stand behind it: a
// stream (core/stream_lines.h), which reads any file, a pipe or a terminal
// too, and a regular file read by offsets (core/file_lines.h), whose lines a
// team's members read in parts. read_bundle chooses between them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorl {

struct FreeDeleter {
    void operator()(char* text) const;
};

class LineSource {
public:
    virtual ~LineSource() = default;

    // Reads the next line; false at the end of the input or on a read error.
    bool next();

    // The number of lines read, from 1 for the first.
    int number() const { return number_; }

    // The current line, newline included; the last line of the input may
    // have none, and is then followed in memory by a NUL, so that the number
    // scanners never run past a line.
    virtual std::string_view line() const = 0;

    // Hands the current line's storage to the caller, NUL-terminated; the
    // lines after it are read as before.
    virtual std::unique_ptr<char, FreeDeleter> take_line() = 0;

protected:
    // Reads the next line; false at the end of the input or on a read error.
    virtual bool read_next() = 0;

    // Notes bytes just read from the input, for the progress line.
    void note_read(std::size_t bytes);

    // The buffer `text` of `length` bytes and a NUL cut down to them, as the
    // storage handed over by take_line. A shrink that fails keeps the block.
    static std::unique_ptr<char, FreeDeleter> shrunk(char* text, std::size_t length);

private:
    int number_ = 0;
    std::size_t read_ = 0;  // bytes of the input read so far
};

}  // namespace quorl
