#include "core/str.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace quorl {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\n'; }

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

// Calls visit(token) for each token in order; returns the token count.
template <class Visit>
std::size_t for_each_token(std::string_view text, Visit visit)
{
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (true) {
        while (p != end && is_separator(*p)) ++p;
        if (p == end) return count;
        const char* start = p;
        while (p != end && !is_separator(*p)) ++p;
        visit(count, std::string_view(start, static_cast<std::size_t>(p - start)));
        ++count;
    }
}

template <class T, class Scan>
std::size_t tokenize_numbers(std::string_view text, std::span<T> out, Scan scan)
{
    T last = 0;
    return for_each_token(text, [&](std::size_t i, std::string_view token) {
        if (i >= out.size()) return;
        T value;
        if (scan(token, value)) last = value;
        out[i] = last;
    });
}

// Reads an optional sign and the decimal digits that follow; the magnitude
// saturates at `limit`. Returns false when there is no digit.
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

}  // namespace

std::size_t count_char(std::string_view text, char c)
{
    auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
    if (text.size() >= 2 && text[text.size() - 2] == c) --count;
    return count;
}

std::size_t count_tokens(std::string_view text)
{
    return for_each_token(text, [](std::size_t, std::string_view) {});
}

std::size_t tokenize_str(std::string_view text, std::span<std::string_view> out)
{
    return for_each_token(text, [&](std::size_t i, std::string_view token) {
        if (i < out.size()) out[i] = token;
    });
}

std::size_t tokenize_size_t(std::string_view text, std::span<std::size_t> out)
{
    return tokenize_numbers(text, out, scan_size_t);
}

std::size_t tokenize_long(std::string_view text, std::span<std::int64_t> out)
{
    return tokenize_numbers(text, out, scan_long);
}

std::size_t tokenize_double(std::string_view text, std::span<double> out)
{
    return tokenize_numbers(text, out, scan_double);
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
