/*
 * Checks how a line of space-separated binary vectors becomes one normalised score per resource.
 * With L the length of the first vector, a 1 at position i, counted from 0, adds L - i to its
 * vector's score, and the scores are then divided by their total. The cases cover uneven and empty
 * vectors, lines that are refused, and a total past 32 bits.
 */
#include "teleport/hitscore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace quorl {
namespace {

std::vector<double> hitscores(const std::string& line, std::size_t n)
{
    std::vector<double> h(n, 0.0);
    compute_hitscores(line, n, h.data());
    return h;
}

TEST(Hitscores, WorkedExample)
{
    // L is 4, so the raw scores are 4 + 2, 3 + 2 and 1, and each is divided by their total of 12.
    // The order then runs from the smallest score up.
    auto h = hitscores("1010 0110 0001 \n", 3);
    EXPECT_EQ(h, (std::vector<double>{0.5, 5.0 / 12, 1.0 / 12}));
    std::vector<idouble> order(3);
    order_hitscores(h.data(), 3, order.data());
    EXPECT_EQ(order[0].index, 2);
    EXPECT_EQ(order[1].index, 1);
    EXPECT_EQ(order[2].index, 0);
    EXPECT_EQ(order[2].value, 0.5);
}

TEST(Hitscores, PositionsWeighFromTheFirstVectorsLength)
{
    struct Row {
        const char* line;
        std::size_t n;
        std::vector<double> raw;  // scores before normalisation
    };
    const Row rows[] = {
        {"1111 11 \n", 2, {4 + 3 + 2 + 1, 4 + 3}},       // shorter vector weighed from its start
        {"11 0011 \n", 2, {2 + 1, 0 - 1}},               // longer: 0 at position L, then -1
        {"10  01 \n", 3, {2, 0, 1}},                     // two spaces: an empty vector
        {" 1 1 \n", 3, {0, 0, 0}},                       // leading space: L = 0
        {"1\t1 11 \n", 2, {3 + 1, 3 + 2}},               // a tab is a miss that takes a position
        {"10 01 11 11\n", 2, {2, 1}},                    // surplus vectors ignored
        {"1 \n", 1, {1}},
    };
    for (const Row& row : rows) {
        double total = 0;
        for (double v : row.raw) total += v;
        auto h = hitscores(row.line, row.n);
        for (std::size_t k = 0; k < row.n; ++k) {
            // A zero total, as from the line that starts with a space, leaves the raw scores
            // undivided.
            double expected = total == 0 ? row.raw[k] : row.raw[k] / total;
            EXPECT_EQ(h[k], expected) << '"' << row.line << "\" resource " << k;
        }
    }
}

TEST(Hitscores, RefusesALineWithoutEnoughVectors)
{
    // A vector counts only once a space follows it, so "10 01\n" falls short of the two asked for.
    for (const char* line : {"10 01\n", "", "\n", "1111"}) {
        std::string message = test::failure_of([&] { hitscores(line, 2); });
        EXPECT_EQ(message.rfind("quorl: line 2 (the binary vectors) holds ", 0), 0u) << '"' << line << '"';
    }
}

TEST(Hitscores, TotalBeyond32Bits)
{
    // 70000 hits in a vector of length 70000 weigh 70000 * 70001 / 2 > 2^31.
    std::string line(70000, '1');
    line += " \n";
    std::vector<double> h(1);
    EXPECT_EQ(compute_hitscores(line, 1, h.data()), 70000LL * 70001 / 2);
    EXPECT_EQ(h[0], 1.0);
}

}  // namespace
}  // namespace quorl
