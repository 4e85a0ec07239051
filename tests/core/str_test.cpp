#include "core/str.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_team.h"

namespace quorl {
namespace {

TEST(CountChar, OneSeparatorBeforeTheNewlineIsNotCounted)
{
    struct Row {
        const char* text;
        std::size_t count;
    };
    const Row rows[] = {
        {"a b c\n", 2}, {"a b c \n", 2}, {"a\n", 0}, {"\n", 0}, {"  \n", 1}, {"", 0}, {" ", 1}, {"a ", 1},
        // A text without a newline, a file cut short: every separator counts.
        {"a b c", 2},   {"ab cd", 1},    {"a b c ", 3},   {"a b c  \n", 3},
    };
    for (const Row& row : rows) EXPECT_EQ(count_char(row.text, ' '), row.count) << '"' << row.text << '"';
}

TEST(Tokenize, RunsOfSpacesAndNewlinesSeparate)
{
    EXPECT_EQ(count_tokens(""), 0u);
    EXPECT_EQ(count_tokens(" \n "), 0u);
    EXPECT_EQ(count_tokens("  a  b\nc \n"), 3u);
    EXPECT_EQ(count_tokens("a\tb\r\n"), 1u);  // tab and carriage return belong to the token
    // The count agrees with the walk over the tokens wherever tokens begin:
    // every text of up to 9 bytes of a token byte and the two separators, and
    // longer ones at random, which the compiler's many-byte loop takes.
    const char alphabet[] = "a \n";
    for (std::size_t length = 0, texts = 1; length <= 9; ++length, texts *= 3) {
        std::string text(length, 'a');
        for (std::size_t code = 0; code < texts; ++code) {
            for (std::size_t i = 0, rest = code; i < length; ++i, rest /= 3) text[i] = alphabet[rest % 3];
            ASSERT_EQ(count_tokens(text), tokenize_str(text, {})) << '"' << text << '"';
        }
    }
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 300, 'a');
        for (char& c : text) c = alphabet[random() % 3];
        ASSERT_EQ(count_tokens(text), tokenize_str(text, {})) << '"' << text << '"';
    }

    std::vector<std::string_view> names(2);
    EXPECT_EQ(tokenize_str("x yy zzz\n", names), 3u);  // counts past the slots, stores none beyond
    EXPECT_EQ(names[0], "x");
    EXPECT_EQ(names[1], "yy");
}

TEST(Tokenize, UnconvertibleTokensRepeatThePreviousValue)
{
    std::vector<double> values(4, -1.0);
    EXPECT_EQ(tokenize_double("x 2.5 y 7abc\n", values), 4u);
    EXPECT_EQ(values, (std::vector<double>{0.0, 2.5, 2.5, 7.0}));

    std::vector<std::int64_t> rows(3, -1);
    tokenize_long("12abc - 3\n", rows);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{12, 12, 3}));

    std::vector<std::size_t> indices(3);
    tokenize_size_t("4 -1 +5", indices);
    EXPECT_EQ(indices, (std::vector<std::size_t>{4, std::numeric_limits<std::size_t>::max(), 5}));
}

// Each token is followed by a NUL in these literals, as a line's last token is.
TEST(ScanDouble, ReadsTheLongestPrefixAsStrtodDoes)
{
    struct Row {
        const char* token;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"1", 1.0},          {"-2.5", -2.5},       {"+3", 3.0},         {"1e", 1.0},        {"1.e2x", 100.0},
        {".5", 0.5},         {"0x1p3", 8.0},       {"-0X10", -16.0},    {"0x", 0.0},        {"inf", inf},
        {"-Infinity", -inf}, {"1e999", inf},       {"-1e999", -inf},    {"1e-400", 0.0},    {"4.9e-324", 4.9e-324},
        {"\t7", 7.0},        {"12abc", 12.0},      {"1e308", 1e308},    {"0.1", 0.1},       {"5\r", 5.0},
    };
    for (const Row& row : rows) {
        double value = -99.0;
        EXPECT_TRUE(scan_double(row.token, value)) << row.token;
        EXPECT_EQ(value, row.value) << row.token;
    }
    double value = 0.0;
    EXPECT_TRUE(scan_double("-0", value));
    EXPECT_TRUE(std::signbit(value));
    EXPECT_TRUE(scan_double("nan(1)", value));
    EXPECT_TRUE(std::isnan(value));
    for (const char* token : {"", "abc", ".", "-", "--5", "+-5", "e5", "\t"}) {
        value = -99.0;
        EXPECT_FALSE(scan_double(token, value)) << token;
        EXPECT_EQ(value, -99.0) << token;
    }
}

TEST(ScanIntegers, DecimalWithSignAndSaturation)
{
    std::int64_t value = 0;
    ASSERT_TRUE(scan_long("-9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(scan_long("99999999999999999999", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(scan_long("0x10", value));
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(scan_long("+42", value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(scan_long("x1", value));
    EXPECT_FALSE(scan_long("-", value));

    std::size_t index = 0;
    ASSERT_TRUE(scan_size_t("-0", index));
    EXPECT_EQ(index, 0u);
    ASSERT_TRUE(scan_size_t("-2", index));
    EXPECT_EQ(index, std::numeric_limits<std::size_t>::max() - 1);
    ASSERT_TRUE(scan_size_t("18446744073709551616", index));
    EXPECT_EQ(index, std::numeric_limits<std::size_t>::max());
}

// The common token shapes take a shortcut; every token must still read as the
// general scanners read it, on either side of the shortcut's limits.
TEST(Tokenize, ShortcutsReadAsTheGeneralScanners)
{
    const std::vector<std::string> doubles = {
        "0", "-0", "7", "1.", "00.5", "0.25", "-2.5", "0.1", "0.30000000000000004", "123456789012345678",
        "1234567890123456789", "12345678901234567890", "9007199254740992", "9007199254740993",
        "4294967296.25", "0.0000000000000000000001", "0.00000000000000000000001", "3.14abc", "5e3", "+1",
        ".5", "1.5\t", "-", "1e400", "0x1p3", "179769313486231570000000000000000000000000000000000000000000"};
    std::string line;
    for (const std::string& token : doubles) line += token + " ";
    line += "\n";
    std::vector<double> values(doubles.size());
    ASSERT_EQ(tokenize_double(line, values), doubles.size());
    double last = 0.0;
    for (std::size_t i = 0; i < doubles.size(); ++i) {
        double expected;
        std::string token = doubles[i] + " ";
        if (scan_double(std::string_view(token).substr(0, doubles[i].size()), expected)) last = expected;
        EXPECT_EQ(std::signbit(values[i]), std::signbit(last)) << doubles[i];
        EXPECT_EQ(values[i], last) << doubles[i];
    }

    const std::vector<std::string> integers = {"0", "007", "4294967296", "123456789012345678", "1234567890123456789",
                                               "99999999999999999999", "12abc", "-5", "+5", "12345678"};
    line.clear();
    for (const std::string& token : integers) line += token + " ";
    std::vector<std::int64_t> rows(integers.size());
    ASSERT_EQ(tokenize_long(line, rows), integers.size());
    for (std::size_t i = 0; i < integers.size(); ++i) {
        std::int64_t expected;
        std::string token = integers[i] + " ";
        ASSERT_TRUE(scan_long(std::string_view(token).substr(0, integers[i].size()), expected));
        EXPECT_EQ(rows[i], expected) << integers[i];
    }
}

// Shared among a team, a long line converts to the same values, names and
// count as in one call, and holds as many separators: pieces that start with
// a token without a number take the value before them, however many pieces in
// a row do, and an array shorter or longer than the line takes what fits.
TEST(Tokenize, SharedAmongATeamAsInOneCall)
{
    std::mt19937_64 random(17);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string mixed;  // about 3 MB: decimals, integers, signs, words
    while (mixed.size() < (3u << 20)) {
        const int k = kind(random);
        if (k < 3) {
            mixed += 'x';
        } else if (k < 5) {
            mixed += std::to_string(random() % 1000);
            mixed += ".25";
        } else if (k < 7) {
            mixed += '+';
            mixed += std::to_string(k);
        } else {
            mixed += std::to_string(random());
        }
        mixed += k == 9 ? "  " : " ";
    }
    const std::string words = "7 " + [] {
        std::string text;
        while (text.size() < (3u << 20)) text += "word ";
        return text;
    }();
    // Pieces of separators alone, then one that opens with a word: there is
    // no value before it to repeat.
    const std::string blank_first = std::string(3u << 20, ' ') + "word 7 word";
    for (const std::string* text : {&std::as_const(mixed), &words, &blank_first}) {
        // The separator count, with and without one separator before a final newline.
        for (const std::string& line : {*text, *text + "\n", *text + " \n", *text + "  \n"})
            for (unsigned members : {2u, 3u, 8u}) {
                ThreadTeam team(members);
                EXPECT_EQ(count_char(line, ' ', team), count_char(line, ' ')) << members << " members";
            }
        const std::size_t tokens = count_tokens(*text);
        for (std::size_t size : {tokens, tokens / 2, tokens + 3}) {
            std::vector<double> expected_doubles(size, -1.0);
            std::vector<std::int64_t> expected_longs(size, -1);
            std::vector<std::string_view> expected_names(size);
            ASSERT_EQ(tokenize_double(*text, expected_doubles), tokens);
            ASSERT_EQ(tokenize_long(*text, expected_longs), tokens);
            ASSERT_EQ(tokenize_str(*text, expected_names), tokens);
            for (unsigned members : {1u, 2u, 3u, 8u}) {
                ThreadTeam team(members);
                std::vector<double> doubles(size, -1.0);
                std::vector<std::int64_t> longs(size, -1);
                std::vector<std::string_view> names(size);
                EXPECT_EQ(tokenize_double(*text, doubles, team), tokens) << members;
                EXPECT_EQ(tokenize_long(*text, longs, team), tokens) << members;
                EXPECT_EQ(tokenize_str(*text, names, team), tokens) << members;
                EXPECT_EQ(doubles, expected_doubles) << members << " members, " << size << " slots";
                EXPECT_EQ(longs, expected_longs) << members << " members, " << size << " slots";
                EXPECT_EQ(names, expected_names) << members << " members, " << size << " slots";
            }
        }
    }
}

}  // namespace
}  // namespace quorl
