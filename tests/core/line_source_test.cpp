#include "core/line_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/file_lines.h"
#include "core/stream_lines.h"
#include "core/thread_team.h"
#include "support/test_support.h"

namespace quorl {
namespace {

// The lines of a text as a source must give them: up to and with each
// newline, and what follows the last newline, if anything.
std::vector<std::string> lines_in(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Every line a source gives, each checked for its number and for its end: a
// newline, or a NUL after it; the first and the third are handed over, as the
// names line is.
std::vector<std::string> lines_of(LineSource& source)
{
    std::vector<std::string> lines;
    while (source.next()) {
        EXPECT_EQ(source.number(), static_cast<int>(lines.size()) + 1);
        const std::string_view line = source.line();
        EXPECT_TRUE(line.ends_with('\n') || line.data()[line.size()] == '\0');
        if (lines.size() == 0 || lines.size() == 2) {
            const std::size_t length = line.size();
            const auto taken = source.take_line();
            EXPECT_EQ(taken.get()[length], '\0');
            lines.emplace_back(taken.get(), length);
        } else {
            lines.emplace_back(line);
        }
    }
    return lines;
}

// The stream and the offsets of every team give the same lines: lines far
// longer than a stream's read and than eight members' first look ahead, many
// short ones, blank ones, no newline at the end, and no line at all.
TEST(LineSource, StreamAndOffsetsGiveEveryLine)
{
    const std::string long_line = std::string(3u << 20, 'x') + " y\n";
    std::string short_lines;
    for (int i = 0; i < 300; ++i) short_lines += std::to_string(i) + (i % 3 == 0 ? "\n\n" : " a\n");
    const std::string texts[] = {
        long_line + "short\n" + long_line + long_line.substr(0, 1000),
        short_lines,
        short_lines + long_line,
        "a b\n10 01 \n1 1\n0 1\n0 1 2\n0\n0\n1\n0\n0 0 1",
        "\n\n\n",
        "one line without its newline",
        "",
    };
    const std::string path = test::temp_path("quorl-line-source.txt");
    for (const std::string& text : texts) {
        test::write_file(path, text);
        const std::string label = std::to_string(text.size()) + " bytes: " + text.substr(0, 20);
        const std::vector<std::string> expected = lines_in(text);
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
        ASSERT_NE(file, nullptr);
        StreamLines stream(file.get());
        EXPECT_EQ(lines_of(stream), expected) << label << ", stream";
        for (unsigned members : {1u, 2u, 3u, 8u}) {
            std::rewind(file.get());
            const auto range = regular_file_range(file.get());
            ASSERT_TRUE(range.has_value());
            EXPECT_EQ(range->size, text.size());
            ThreadTeam team(members);
            FileLines offsets(*range, team, members);
            EXPECT_EQ(lines_of(offsets), expected) << label << ", " << members << " members";
        }
    }
    std::remove(path.c_str());
}

// Only a regular file is read by offsets.
TEST(LineSource, PipesAreNoRegularFiles)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* read_end = fdopen(ends[0], "r");
    EXPECT_FALSE(regular_file_range(read_end).has_value());
    std::fclose(read_end);
    close(ends[1]);
}

}  // namespace
}  // namespace quorl
