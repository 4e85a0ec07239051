/*
 * Compares report text byte for byte with what snprintf gives for the same values. One test feeds
 * single lines to a writer, the other takes scores through ranking_order and prints the records
 * with RankingWriter, finding each name by the record's index. Both print into an open_memstream
 * stream, whose text and size are read after fclose and whose buffer the test must free.
 */
#include "core/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/thread_team.h"

namespace quorl {
namespace {

TEST(ScoreLine, SameTextAsPrintf)
{
    // Halves of the sixth decimal with neighbours on both sides test rounding; -2.5e-7 must keep
    // its sign and print as -0.000000.
    std::vector<double> scores = {0.0, -0.0, 1.0, 0.5, 5e-7, 5.000001e-7, 4.999999e-7, 1.5e-6, 2.5e-6, 0.1234565,
                                  0.1234575, 1e-320, 123456.0000005, 1e15, 1e300, -1e300, -2.5e-7,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::nan("")};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The exponent i % 12 - 9 runs from -9 to 2, so scores range from all-zero decimals up to
    // nearly 100.
    for (int i = 0; i < 20000; ++i) scores.push_back(unit(random) * std::pow(10.0, static_cast<double>(i % 12) - 9));
    // All through one writer, so that its buffer fills and empties many times.
    const std::string long_name(500, 'x');
    for (std::string_view name : {std::string_view("r1"), std::string_view(long_name)}) {
        char* written = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&written, &size);
        std::string expected;
        {
            // The writer's scope ends before fclose, since text still in its buffer must reach the
            // stream first.
            ScoreLineWriter writer(out);
            for (double score : scores) {
                writer.line(name, score);
                char number[400];
                std::snprintf(number, sizeof number, " %f\n", score);
                expected += std::string(name) + number;
            }
        }
        std::fclose(out);
        EXPECT_EQ(std::string(written, size), expected);
        std::free(written);
    }
}


// Written by any number of members, the report is the text printf gives:
// over many rounds of shares, with names too long for a member's buffer and
// scores that are not finite numbers, which the caller writes itself, in six
// decimals and in 17 digits.
TEST(WriteRanking, SameTextOnAnyTeam)
{
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::size_t n = 70'000;
    std::vector<double> scores(n);
    std::vector<std::string> texts(n);
    for (std::size_t i = 0; i < n; ++i) {
        scores[i] = i % 5 == 0 ? 0.25 : unit(random) * 1e-3;  // ties
        // 7919 shares no factor with n, so the names are distinct: i = 9 gives 71271 % 70000 =
        // 1271.
        texts[i] = "resource-" + std::to_string(i * 7919 % n);
    }
    scores[12] = std::nan("");
    scores[40'000] = std::numeric_limits<double>::infinity();
    scores[41'000] = -std::numeric_limits<double>::infinity();
    texts[5] = std::string(300'000, 'a');
    texts[60'000] = std::string(262'000, 'b');
    // The views point into texts, which must not change from here on.
    std::vector<std::string_view> names(texts.begin(), texts.end());

    ThreadTeam one(1);
    // One order serves both the expected text and every report, so a mismatch comes from the
    // writing and not from how ties are ranked.
    const auto order = ranking_order(scores, one);
    auto report = [&](int precision, unsigned members) {
        char* written = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&written, &size);
        ThreadTeam team(members);
        RankingWriter(out, precision, team, members).write(order, names);
        std::fclose(out);
        std::string text(written, size);
        std::free(written);
        return text;
    };
    for (int precision : {0, 17}) {
        std::string expected;
        for (const idouble& record : order) {
            char number[400];
            // Precision 0 selects the six-decimal form, not zero digits.
            if (precision == 0) std::snprintf(number, sizeof number, " %f\n", record.value);
            else std::snprintf(number, sizeof number, " %.*g\n", precision, record.value);
            expected.append(names[static_cast<std::size_t>(record.index)]).append(number);
        }
        for (unsigned members : {1u, 2u, 3u, 8u})
            EXPECT_TRUE(report(precision, members) == expected) << members << " members, precision " << precision;
    }
}

}  // namespace
}  // namespace quorl
