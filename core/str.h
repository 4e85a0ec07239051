// Token scanning for the lines of a query bundle.
//
// Tokens are separated by runs of spaces and newlines; nothing else separates
// them (a tab or a carriage return is part of its token). The tokenizers work
// on the line in place: no copy of the line, no per-token allocation. Each
// stores at most out.size() tokens and returns how many tokens the text holds,
// so a caller can tell a line that holds more or fewer tokens than it expected.
//
// Numbers are read as the C library reads them with "%lf", "%ld" and "%zu":
// white space inside the token is skipped, the longest prefix that forms a
// number is converted and the rest of the token is ignored. A token without
// such a prefix stores the value stored before it in the same call, or 0 when
// it is the first token.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/thread_team.h"

namespace quorl {

// Occurrences of c in text, less one when the text ends with a newline that
// follows c: one separator before a line's newline is not counted. A
// well-formed line holds count_char(line, ' ') + 1 tokens.
std::size_t count_char(std::string_view text, char c);
// The same, counted by a team's members in parts of a long text.
std::size_t count_char(std::string_view text, char c, ThreadTeam& team);

// The number of tokens in text.
std::size_t count_tokens(std::string_view text);
// Whether text holds no token at all, which its first characters tell.
bool holds_no_token(std::string_view text);

std::size_t tokenize_str(std::string_view text, std::span<std::string_view> out);
std::size_t tokenize_size_t(std::string_view text, std::span<std::size_t> out);
std::size_t tokenize_long(std::string_view text, std::span<std::int64_t> out);
std::size_t tokenize_double(std::string_view text, std::span<double> out);

// A line tokenized in pieces, each ending just after a separator (or at the
// line's end): the value that a token without a number repeats passes from
// one piece to the next, as if the line were tokenized in one call.
template <class T>
struct LineScan {
    T last{};
};
std::size_t tokenize_long(std::string_view piece, std::span<std::int64_t> out, LineScan<std::int64_t>& scan);
std::size_t tokenize_double(std::string_view piece, std::span<double> out, LineScan<double>& scan);

// The same as tokenize_long, tokenize_double and tokenize_str over the whole
// text, with a long text cut into pieces at separators that the members of
// `team` count, then convert straight into their places in `out`. Among
// numbers, a piece whose first token holds no number repeats the value
// before it, which only the piece before knows: such a piece is converted
// again once that value is there.
std::size_t tokenize_long(std::string_view text, std::span<std::int64_t> out, ThreadTeam& team);
std::size_t tokenize_double(std::string_view text, std::span<double> out, ThreadTeam& team);
std::size_t tokenize_str(std::string_view text, std::span<std::string_view> out, ThreadTeam& team);

// Where a piece of text that reaches at least `from` may end: just after the
// first separator at or past `from`, or at the text's end.
std::size_t piece_end(std::string_view text, std::size_t from);

// A text cut at separators into the pieces a team shares it in: one for each
// member that its length pays for, at least one. A piece's first token is
// known by the tokens of the pieces before it, which the members count; the
// last piece's tokens, and so the text's, once it has been read
// (read_pieces).
struct TextPieces {
    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);

    std::string_view text;
    std::vector<std::size_t> start;        // per piece, then the text's end
    std::vector<std::size_t> first_token;  // per piece, then the token count, `unknown` until read

    unsigned count() const { return static_cast<unsigned>(start.size() - 1); }
    std::string_view piece(std::size_t k) const { return text.substr(start[k], start[k + 1] - start[k]); }
    // Whether piece k holds a token, once the pieces are read.
    bool holds_tokens(std::size_t k) const { return first_token[k + 1] > first_token[k]; }
    // The part of `out` that piece k's tokens go to, as far as `out` reaches.
    template <class T>
    std::span<T> place(std::span<T> out, std::size_t k) const
    {
        const std::size_t from = std::min(first_token[k], out.size());
        return out.subspan(from, std::min(first_token[k + 1], out.size()) - from);
    }
};
TextPieces cut_into_pieces(std::string_view text, ThreadTeam& team);

// Runs read(k) for every piece k of `cut`, each on a member of the team;
// read returns the piece's token count. Returns the text's, which it notes
// as the cut's last first_token.
template <class Read>
std::size_t read_pieces(TextPieces& cut, ThreadTeam& team, Read read);

// Single-token conversions; false when the token holds no number at all.
// The text must be followed in memory by a character that cannot continue a
// number (a separator or the line's terminating NUL).
bool scan_double(std::string_view token, double& value);
bool scan_long(std::string_view token, std::int64_t& value);
bool scan_size_t(std::string_view token, std::size_t& value);

template <class Read>
std::size_t read_pieces(TextPieces& cut, ThreadTeam& team, Read read)
{
    const unsigned pieces = cut.count();
    std::size_t last_tokens = 0;
    team.run(pieces, [&](unsigned k) {
        const std::size_t tokens = read(k);
        if (k + 1 == pieces) last_tokens = tokens;
    });
    cut.first_token[pieces] = cut.first_token[pieces - 1] + last_tokens;
    return cut.first_token[pieces];
}

}  // namespace quorl
