#include "core/str.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

// 1 for a separator (a space or a newline), else 0, without a branch.
unsigned separator_bit(char c) { return static_cast<unsigned>(c == ' ') | static_cast<unsigned>(c == '\n'); }

bool is_separator(char c) { return separator_bit(c) != 0; }

// White space as the C library's isspace sees it in the "C" locale.
bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_c_space(const char* p, const char* end)
{
    while (p != end && is_c_space(*p)) ++p;
    return p;
}

const char* skip_separators(const char* p, const char* end)
{
    while (p != end && is_separator(*p)) ++p;
    return p;
}

const char* token_end(const char* p, const char* end)
{
    while (p != end && !is_separator(*p)) ++p;
    return p;
}

// Calls visit(token) for each token in order; returns the token count.
template <class Visit>
std::size_t for_each_token(std::string_view text, Visit visit)
{
    std::size_t count = 0;
    const char* end = text.data() + text.size();
    for (const char* p = skip_separators(text.data(), end); p != end; p = skip_separators(p, end)) {
        const char* start = p;
        p = token_end(p, end);
        visit(count, std::string_view(start, static_cast<std::size_t>(p - start)));
        ++count;
    }
    return count;
}

// Exact powers of ten: every one up to 1e22 is a double.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A run of decimal digits: where it ends, its value and its length.
struct Digits {
    const char* end;
    std::uint64_t value;
    int count;
};

// Reads the run of decimal digits at p, eight characters at a time where the
// text allows; stops after 19 digits so that the value cannot overflow.
inline Digits read_digits(const char* p, const char* end)
{
    Digits digits{p, 0, 0};
    constexpr std::uint64_t zeros = 0x3030303030303030, high_bits = 0x8080808080808080;
    static constexpr std::uint64_t scale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    while (end - p >= 8 && digits.count <= 11) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        // A byte below '0' borrows, one above '9' carries into its top bit;
        // either only disturbs the bytes after it.
        std::uint64_t not_digit = ((chunk - zeros) | (chunk + 0x4646464646464646)) & high_bits;
        int run = not_digit == 0 ? 8 : std::countr_zero(not_digit) / 8;
        if (run == 0) break;
        // Keep the run's digit values, the first in the top byte, then fold
        // neighbouring bytes into two-, four- and eight-digit numbers.
        std::uint64_t values = (chunk - zeros) << (8 * (8 - run));
        values = (values * 10 + (values >> 8)) & 0x00FF00FF00FF00FF;
        values = (values * 100 + (values >> 16)) & 0x0000FFFF0000FFFF;
        values = (values * 10000 + (values >> 32)) & 0xFFFFFFFF;
        digits.value = digits.value * scale[run] + values;
        digits.count += run;
        p += run;
        if (run < 8) {
            digits.end = p;
            return digits;
        }
    }
    for (; p != end && is_digit(*p) && digits.count < 19; ++p, ++digits.count)
        digits.value = digits.value * 10 + static_cast<std::uint64_t>(*p - '0');
    digits.end = p;
    return digits;
}

// The common token shapes are read without a second look at their
// characters: "digits" for integers and "[-]digits[.digits]" for doubles,
// ending at a separator. Each returns the end of the token, or nullptr when the
// token has another shape and must go the general way.
inline const char* fast_integer(const char* p, const char* end, std::int64_t& value)
{
    Digits digits = read_digits(p, end);
    if (digits.count == 0 || digits.count > 18 || (digits.end != end && !is_separator(*digits.end))) return nullptr;
    value = static_cast<std::int64_t>(digits.value);
    return digits.end;
}

inline const char* fast_double(const char* p, const char* end, double& value)
{
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t mantissa = 0;
    const char* first = p;
    while (p != end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
    auto digits = p - first;
    if (digits == 0) return nullptr;
    std::ptrdiff_t decimals = 0;
    if (p != end && *p == '.') {
        const char* point = ++p;
        while (p != end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p++ - '0');
        decimals = p - point;
        digits += decimals;
    }
    // Beyond 19 digits the mantissa may have wrapped; such tokens go the
    // general way. With both operands exact, the one rounded division gives
    // the correctly rounded value, as any exact conversion does.
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    if (digits > 19 || mantissa > exact_limit || decimals > 22 || (p != end && !is_separator(*p))) return nullptr;
    double magnitude = static_cast<double>(mantissa);
    if (decimals != 0) magnitude = magnitude / exact_powers_of_ten[decimals];
    value = negative ? -magnitude : magnitude;
    return p;
}

const char* fast_number(const char* p, const char* end, std::int64_t& value) { return fast_integer(p, end, value); }
const char* fast_number(const char* p, const char* end, double& value) { return fast_double(p, end, value); }

template <class T, class Scan>
std::size_t tokenize_numbers(std::string_view text, std::span<T> out, Scan scan, T& last)
{
    std::size_t count = 0;
    const char* end = text.data() + text.size();
    for (const char* p = skip_separators(text.data(), end); p != end; p = skip_separators(p, end)) {
        if (count < out.size()) {
            T value{};
            const char* fast_end = nullptr;
            if constexpr (!std::is_same_v<T, std::size_t>) fast_end = fast_number(p, end, value);
            if (fast_end != nullptr) {
                p = fast_end;
                last = value;
            } else {
                const char* start = p;
                p = token_end(p, end);
                if (scan(std::string_view(start, static_cast<std::size_t>(p - start)), value)) last = value;
            }
            out[count] = last;
        } else {
            p = token_end(p, end);
        }
        ++count;
    }
    return count;
}

// Reads an optional sign and the decimal digits that follow. Digits past the
// range of uint64_t set `overflow` and leave `magnitude` at its last value;
// the caller turns that into its own saturated result. Returns false when
// there is no digit.
bool scan_decimal(std::string_view token, bool& negative, std::uint64_t& magnitude, bool& overflow)
{
    const char* p = skip_c_space(token.data(), token.data() + token.size());
    const char* end = token.data() + token.size();
    negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !is_digit(*p)) return false;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    magnitude = 0;
    overflow = false;
    for (; p != end && is_digit(*p); ++p) {
        auto digit = static_cast<std::uint64_t>(*p - '0');
        if (magnitude > (max - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    return true;
}

// One separator before the newline is not counted. A text without a final
// newline is the end of a file cut short, whose last character is no newline
// to skip: all of its separators count.
std::size_t less_one_before_newline(std::string_view text, char c, std::size_t count)
{
    return text.size() >= 2 && text.back() == '\n' && text[text.size() - 2] == c ? count - 1 : count;
}

}  // namespace

std::size_t count_char(std::string_view text, char c)
{
    return less_one_before_newline(text, c, static_cast<std::size_t>(std::count(text.begin(), text.end(), c)));
}

// A token starts at each byte that is no separator and follows a separator
// or the start of the text. Without a branch a byte, the compiler takes many
// bytes at a time, as in std::count: the shared readers count every long
// line's tokens before they parse it.
std::size_t count_tokens(std::string_view text)
{
    if (text.empty()) return 0;
    std::size_t count = is_separator(text[0]) ? 0 : 1;
    for (std::size_t i = 1; i < text.size(); ++i)
        count += separator_bit(text[i - 1]) & (separator_bit(text[i]) ^ 1u);
    return count;
}

bool holds_no_token(std::string_view text)
{
    return skip_separators(text.data(), text.data() + text.size()) == text.data() + text.size();
}

std::size_t tokenize_str(std::string_view text, std::span<std::string_view> out)
{
    return for_each_token(text, [&](std::size_t i, std::string_view token) {
        if (i < out.size()) out[i] = token;
    });
}

std::size_t tokenize_size_t(std::string_view text, std::span<std::size_t> out)
{
    std::size_t last = 0;
    return tokenize_numbers(text, out, scan_size_t, last);
}

std::size_t tokenize_long(std::string_view text, std::span<std::int64_t> out)
{
    LineScan<std::int64_t> scan;
    return tokenize_long(text, out, scan);
}

std::size_t tokenize_double(std::string_view text, std::span<double> out)
{
    LineScan<double> scan;
    return tokenize_double(text, out, scan);
}

std::size_t tokenize_long(std::string_view piece, std::span<std::int64_t> out, LineScan<std::int64_t>& scan)
{
    return tokenize_numbers(piece, out, scan_long, scan.last);
}

std::size_t tokenize_double(std::string_view piece, std::span<double> out, LineScan<double>& scan)
{
    return tokenize_numbers(piece, out, scan_double, scan.last);
}

namespace {

// Whether the text's first token converts, or it has none.
template <class T>
bool first_token_holds_a_number(std::string_view text, bool (*scan)(std::string_view, T&))
{
    const char* end = text.data() + text.size();
    const char* token = skip_separators(text.data(), end);
    T ignored{};
    const auto length = static_cast<std::size_t>(token_end(token, end) - token);
    return token == end || scan(std::string_view(token, length), ignored);
}

template <class T>
std::size_t tokenize_shared(std::string_view text, std::span<T> out, ThreadTeam& team,
                            bool (*scan)(std::string_view, T&))
{
    auto convert = [&](std::string_view piece, std::span<T> into, T last) {
        return tokenize_numbers(piece, into, scan, last);
    };
    TextPieces cut = cut_into_pieces(text, team);
    const std::size_t tokens =
        read_pieces(cut, team, [&](unsigned k) { return convert(cut.piece(k), cut.place(out, k), T{}); });
    // A piece whose first token does not convert repeats the value before it,
    // as one call does, so it is converted again once that value is known;
    // with no value before it, it starts as the line does.
    for (unsigned k = 1; k < cut.count(); ++k) {
        const std::size_t first = cut.first_token[k];
        if (first < out.size() && cut.holds_tokens(k) && !first_token_holds_a_number(cut.piece(k), scan))
            convert(cut.piece(k), cut.place(out, k), first == 0 ? T{} : out[first - 1]);
    }
    return tokens;
}

}  // namespace

// The members count the tokens of every piece but the last, whose first
// tokens follow from them.
TextPieces cut_into_pieces(std::string_view text, ThreadTeam& team)
{
    const unsigned pieces = team.members_for(text_entries(text.size()));
    TextPieces cut{text, allocate_array<std::size_t>(pieces + 1), allocate_array<std::size_t>(pieces + 1)};
    for (unsigned k = 1; k < pieces; ++k)
        cut.start[k] = std::max(cut.start[k - 1], piece_end(text, text.size() / pieces * k));
    cut.start[pieces] = text.size();
    team.run(pieces - 1, [&](unsigned k) { cut.first_token[k + 1] = count_tokens(cut.piece(k)); });
    for (unsigned k = 1; k < pieces; ++k) cut.first_token[k] += cut.first_token[k - 1];
    cut.first_token[pieces] = TextPieces::unknown;
    return cut;
}

std::size_t tokenize_long(std::string_view text, std::span<std::int64_t> out, ThreadTeam& team)
{
    return tokenize_shared(text, out, team, scan_long);
}

std::size_t tokenize_double(std::string_view text, std::span<double> out, ThreadTeam& team)
{
    return tokenize_shared(text, out, team, scan_double);
}

std::size_t tokenize_str(std::string_view text, std::span<std::string_view> out, ThreadTeam& team)
{
    TextPieces cut = cut_into_pieces(text, team);
    return read_pieces(cut, team, [&](unsigned k) { return tokenize_str(cut.piece(k), cut.place(out, k)); });
}

// Each member counts in its own part of the text; the counts are whole
// numbers, so their sum is the same in any order.
std::size_t count_char(std::string_view text, char c, ThreadTeam& team)
{
    const unsigned members = team.members_for(text_entries(text.size()));
    auto count = allocate_array<std::size_t>(members);
    team.for_each_share(text.size(), members, [&](Share share) {
        const std::string_view part = text.substr(share.first, share.end - share.first);
        count[share.member] = static_cast<std::size_t>(std::count(part.begin(), part.end(), c));
    });
    std::size_t total = 0;
    for (std::size_t part : count) total += part;
    return less_one_before_newline(text, c, total);
}

std::size_t piece_end(std::string_view text, std::size_t from)
{
    while (from < text.size() && !is_separator(text[from])) ++from;
    return std::min(from + 1, text.size());
}

bool scan_double(std::string_view token, double& value)
{
    const char* end = token.data() + token.size();
    const char* p = skip_c_space(token.data(), end);
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || *p == '+' || *p == '-') return false;
    double magnitude = 0.0;
    bool hexadecimal = end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (hexadecimal) {
        // from_chars reads no "0x" prefix; strtod stops at the separator after the token.
        magnitude = std::strtod(p, nullptr);
    } else {
        auto result = std::from_chars(p, end, magnitude);
        if (result.ec == std::errc::invalid_argument) return false;
        // Beyond the double range from_chars stores nothing; strtod gives inf or 0.
        if (result.ec == std::errc::result_out_of_range) magnitude = std::strtod(p, nullptr);
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

bool scan_long(std::string_view token, std::int64_t& value)
{
    bool negative, overflow;
    std::uint64_t magnitude;
    if (!scan_decimal(token, negative, magnitude, overflow)) return false;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Out of range saturates, as strtol does.
    if (negative) {
        value = overflow || magnitude > max ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    } else {
        value = overflow || magnitude > max ? std::numeric_limits<std::int64_t>::max()
                                            : static_cast<std::int64_t>(magnitude);
    }
    return true;
}

bool scan_size_t(std::string_view token, std::size_t& value)
{
    bool negative, overflow;
    std::uint64_t magnitude;
    if (!scan_decimal(token, negative, magnitude, overflow)) return false;
    // As strtoul: out of range saturates, a minus sign negates modulo 2^64.
    if (overflow) value = std::numeric_limits<std::size_t>::max();
    else value = negative ? std::size_t{0} - magnitude : magnitude;
    return true;
}

}  // namespace quorl
