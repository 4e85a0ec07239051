#include "core/bundle_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

namespace quorl {
namespace {

// Tokens gathered in a buffer and written in large pieces; a token is
// followed by a space, except the last of its line.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out_(out) {}

    void text(std::string_view text)
    {
        if (sizeof buffer_ - used_ < text.size()) flush();
        if (text.size() > sizeof buffer_) {
            std::fwrite(text.data(), 1, text.size(), out_);
            return;
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    // The shortest text that reads back to the same number.
    template <class T>
    void number(T value)
    {
        if (sizeof buffer_ - used_ < longest_number) flush();
        used_ = static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + sizeof buffer_, value).ptr - buffer_);
    }

    template <class T>
    void numbers(std::span<const T> values)
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) text(" ");
            number(values[i]);
        }
        text("\n");
    }

    bool flush()
    {
        const bool written = std::fwrite(buffer_, 1, used_, out_) == used_;
        used_ = 0;
        return written;
    }

private:
    // Shortest doubles take at most 24 characters, 64-bit integers 20.
    static constexpr std::size_t longest_number = 32;

    std::FILE* out_;
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

void write_names(LineWriter& out, const Bundle& bundle)
{
    for (std::size_t i = 0; i < bundle.names.size(); ++i) {
        if (i != 0) out.text(" ");
        out.text(bundle.names[i]);
    }
    out.text("\n");
}

// Lines 3 to 5 or 8 to 10: the values, their row indices and the first
// `starts` column starts.
void write_matrix(LineWriter& out, const SMat& matrix, std::size_t starts)
{
    out.numbers(std::span<const double>(matrix.value));
    out.numbers(std::span<const std::int64_t>(matrix.rowind));
    out.numbers(std::span<const std::int64_t>(matrix.pointr).first(starts));
}

}  // namespace

bool write_bundle(std::FILE* out, const Bundle& bundle, std::string_view binary_vectors)
{
    LineWriter lines(out);
    write_names(lines, bundle);
    lines.text(binary_vectors);
    lines.text("\n");
    write_matrix(lines, bundle.rm, static_cast<std::size_t>(bundle.rm.cols));
    lines.numbers(std::span<const std::size_t>(bundle.close_resources));
    lines.numbers(std::span<const std::size_t>(bundle.close_terms));
    write_matrix(lines, bundle.am, bundle.am.pointr.size());
    return lines.flush() && std::fflush(out) == 0 && !std::ferror(out);
}

}  // namespace quorl
