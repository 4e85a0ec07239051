/*
 * Checks the blending of several teleport vectors into one: the blended values, the exact number
 * of sweeps taken, the effect of input order and the refusal when the vectors stay apart. Most
 * cases go through the blend helper to blend_counting_sweeps; the refusal calls blend_vectors and
 * compares the whole message.
 */
#include "teleport/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/test_support.h"

namespace quorl {
namespace {

Blend blend(const std::vector<std::vector<double>>& inputs)
{
    // The spans view the caller's vectors without copying. The first input's length is passed for
    // all, so inputs must not be empty and its vectors must be equally long.
    std::vector<std::span<const double>> spans(inputs.begin(), inputs.end());
    return blend_counting_sweeps(spans, inputs[0].size());
}

const std::vector<double> uniform3 = {1.0 / 3, 1.0 / 3, 1.0 / 3};
const std::vector<double> hits3 = {0.5, 5.0 / 12, 1.0 / 12};

TEST(Blend, EqualInputsStayPut)
{
    const std::vector<double> v = {0.2, 0.3, 0.5};
    for (std::size_t k : {2u, 3u}) {
        Blend b = blend(std::vector<std::vector<double>>(k, v));
        // Equal inputs must be settled after one sweep and come back bit for bit, hence the exact
        // comparison.
        EXPECT_EQ(b.sweeps, 1u);
        EXPECT_EQ(b.teleport, v);
    }
    EXPECT_EQ(blend({{1.0}, {1.0}, {1.0}}).teleport, (std::vector<double>{1.0}));
}

TEST(Blend, SweepCountsAndResults)
{
    struct Row {
        const char* what;
        std::vector<std::vector<double>> inputs;
        std::size_t sweeps;
        std::vector<double> teleport;  // to three decimals
    };
    // Two inputs meet at their mean to three decimals: (1/3 + 1/2) / 2 = 0.417. Three need not:
    // the first entries' mean is 0.344, yet 0.346 is expected.
    const Row rows[] = {
        {"uniform, hits", {uniform3, hits3}, 96, {0.417, 0.375, 0.208}},
        {"uniform, shift, hits", {uniform3, {0.2, 0.7, 0.1}, hits3}, 88, {0.346, 0.481, 0.173}},
        {"opposite corners", {{1, 0}, {0, 1}}, 507, {0.5, 0.5}},
        {"zero vector", {uniform3, {0, 0, 0}}, 173, {0.167, 0.167, 0.167}},
    };
    for (const Row& row : rows) {
        Blend b = blend(row.inputs);
        EXPECT_EQ(b.sweeps, row.sweeps) << row.what;
        for (std::size_t i = 0; i < row.teleport.size(); ++i)
            EXPECT_NEAR(b.teleport[i], row.teleport[i], 0.0005) << row.what << " entry " << i;
    }
}

TEST(Blend, OrderOfInputsMatters)
{
    // The first input keeps a slight lead, below 0.0001, and swapping the inputs swaps the lead.
    auto first = blend({{1, 0}, {0, 1}}).teleport;
    EXPECT_GT(first[0], first[1]);
    EXPECT_LT(first[0] - first[1], 0.0001);
    auto swapped = blend({{0, 1}, {1, 0}}).teleport;
    EXPECT_LT(swapped[0], swapped[1]);

    // Here the lead goes the other way: with hits3 second, entry 0 ends nearer to its 0.5 than
    // with hits3 first.
    Blend uh = blend({uniform3, hits3});
    Blend hu = blend({hits3, uniform3});
    EXPECT_EQ(hu.sweeps, 96u);
    EXPECT_LT(hu.teleport[0], uh.teleport[0]);
    EXPECT_GT(hu.teleport[2], uh.teleport[2]);
    EXPECT_NEAR(hu.teleport[0], uh.teleport[0], 0.001);
}

TEST(Blend, ABlendThatDoesNotSettleIsRefused)
{
    // Far-apart vectors pull on each other too weakly to agree within the
    // bound the tools use.
    std::vector<double> a = {1e6, -1e6}, b = {-1e6, 1e6};
    std::vector<std::span<const double>> inputs = {a, b};
    EXPECT_EQ(test::failure_of([&] { blend_vectors(inputs, 2); }),
              "quorl: the teleport blending does not settle: its vectors are still 3.9996e+06 apart after 100000 "
              "sweeps\n");
}

}  // namespace
}  // namespace quorl
