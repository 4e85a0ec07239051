/*
 * Checks how the binary vectors on a bundle's second line become one score per resource, and how
 * resources are ordered by it. The first tests call compute_hitscores on a bare line; the
 * HitscoreScan tests hang a scan on the read options, so that scores and order are made during the
 * read. In both, the first vector's length L sets the weights: a 1 at position i, counted from 0,
 * adds L - i.
 */
#include "teleport/hitscore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorl {
namespace {

const char minimal_bundle[] = "a b\n10 01 \n1 1\n0 1\n0 1 2\n0\n0\n1\n0\n0 0 1\n";

std::vector<double> hitscores(const std::string& line, std::size_t n)
{
    std::vector<double> h(n, 0.0);
    compute_hitscores(line, n, h.data());
    return h;
}

// L is 4, so positions weigh 4, 3, 2, 1. The vectors score 4 + 2 = 6, 3 + 2 = 5 and 1, and the
// total 12 gives 6/12, 5/12 and 1/12.
TEST(Hitscores, WorkedExample)
{
    auto h = hitscores("1010 0110 0001 \n", 3);
    EXPECT_EQ(h, (std::vector<double>{0.5, 5.0 / 12, 1.0 / 12}));
    std::vector<idouble> order(3);
    ThreadTeam one(1);
    order_hitscores(h.data(), 3, order.data(), one);
    // The order ascends, so the best resource comes last.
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
            // A total of 0 leaves the scores undivided here; compute_hitscores does not refuse it.
            double expected = total == 0 ? row.raw[k] : row.raw[k] / total;
            EXPECT_EQ(h[k], expected) << '"' << row.line << "\" resource " << k;
        }
    }
}

TEST(Hitscores, RefusesALineWithoutEnoughVectors)
{
    // A vector counts only once a space ends it, so "10 01\n" holds one vector, not two.
    for (const char* line : {"10 01\n", "", "\n", "1111"}) {
        std::string message = test::failure_of([&] { hitscores(line, 2); });
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(message.rfind("quorl: line 2 (the binary vectors) holds ", 0), 0u) << '"' << line << '"';
    }
}

TEST(Hitscores, TotalBeyond32Bits)
{
    // 70000 hits in a vector of length 70000 weigh 70000 * 70001 / 2 > 2^31.
    std::string line(70000, '1');
    line += " \n";
    std::vector<double> h(1);
    // The return value is the total before normalisation, 2450035000 here.
    EXPECT_EQ(compute_hitscores(line, 1, h.data()), 70000LL * 70001 / 2);
    EXPECT_EQ(h[0], 1.0);
}

// The hitscores made while the reader meets line 2 of the minimal bundle.
TEST(HitscoreScan, HitscoresWhileReading)
{
    HitscoreScan hits(true, true);
    ReadOptions options;
    // The options keep only a pointer, so hits must outlive the read that fills it.
    options.binary_vectors = &hits;
    test::read_text(minimal_bundle, options);
    ASSERT_EQ(hits.hitscores.size(), 2u);
    EXPECT_EQ(hits.hitscores[0], 2.0 / 3.0);
    EXPECT_EQ(hits.hitscores[1], 1.0 / 3.0);
    ASSERT_EQ(hits.order.size(), 2u);
    EXPECT_EQ(hits.order[0].index, 1);
    EXPECT_EQ(hits.order[1].index, 0);
}

TEST(HitscoreScan, OrderWithoutTotalUsesRawHitscores)
{
    // Weight 2 cancels two hits past the first vector's length, which weigh -1.
    const char text[] = "a b c\n10 0001 0001 \n\n\n\n\n\n\n\n0 0 0 0\n";
    // The first flag asks for normalised scores, the second for the order. Without the first, a
    // total of 2 - 1 - 1 = 0 is no obstacle.
    HitscoreScan order_only(false, true);
    ReadOptions options;
    options.binary_vectors = &order_only;
    test::read_text(text, options);
    EXPECT_EQ(order_only.hitscores, (std::vector<double>{2, -1, -1}));
    // Resources 1 and 2 tie at -1 and come out by ascending index, before resource 0 with its 2.
    EXPECT_EQ(order_only.order[0].index, 1);
    EXPECT_EQ(order_only.order[1].index, 2);
    EXPECT_EQ(order_only.order[2].index, 0);

    // The same text now fails, since normalising would divide by that 0.
    HitscoreScan as_teleport(true, false);
    options.binary_vectors = &as_teleport;
    EXPECT_EQ(test::failure_of([&] { test::read_text(text, options); }),
              "quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n");
}

}  // namespace
}  // namespace quorl
