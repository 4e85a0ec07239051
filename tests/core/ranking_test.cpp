#include "core/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/links.h"

namespace quorl {
namespace {

using test::adjacency;
using test::Link;
using test::random_links;

// The ranking exactly as written out: transpose am into out-link lists,
// normalise each source's weights, scatter along the out-links.
std::vector<double> scatter_ranking(const SMat& am, const std::vector<double>& teleport, double alpha,
                                    double threshold)
{
    const auto n = static_cast<std::size_t>(am.rows);
    std::vector<std::vector<std::pair<std::size_t, double>>> out(n);
    for (std::size_t t = 0; t < n; ++t)
        for (auto e = static_cast<std::size_t>(am.pointr[t]); e < static_cast<std::size_t>(am.pointr[t + 1]); ++e)
            out[static_cast<std::size_t>(am.rowind[e])].push_back({t, am.value[e]});
    std::vector<std::size_t> dangling;
    for (std::size_t s = 0; s < n; ++s) {
        double sum = 0.0;
        for (auto& [t, w] : out[s]) sum = sum + w;
        if (sum == 0.0) dangling.push_back(s);
        for (auto& [t, w] : out[s]) w = sum == 0.0 ? 0.0 : w / sum;
    }
    std::vector<double> current(n, 1.0 / static_cast<double>(n)), next(n);
    while (true) {
        std::fill(next.begin(), next.end(), 0.0);
        for (std::size_t s = 0; s < n; ++s)
            for (auto& [t, w] : out[s]) next[t] = (alpha * w) * current[s] + next[t];
        double mass = 0.0;
        for (std::size_t d : dangling) mass = mass + alpha * current[d];
        double factor = (1 - alpha) + mass;
        for (std::size_t i = 0; i < n; ++i) next[i] = teleport[i] * factor + next[i];
        double change = 0.0;
        for (std::size_t i = 0; i < n; ++i) change = change + std::fabs(next[i] - current[i]);
        current = next;
        if (threshold > change) return current;
    }
}

TEST(RankScores, SameBitsAsTheScatterOverOutLinks)
{
    ThreadTeam one(1);
    std::mt19937_64 random(7);
    struct Size {
        std::int64_t n;
        std::size_t links_per_resource;  // 50 gives columns both shorter and longer than 32 entries
    };
    // 40000 resources outgrow one block of sources.
    for (Size size : {Size{1, 4}, Size{2, 4}, Size{5, 4}, Size{40, 4}, Size{300, 4}, Size{60, 50}, Size{40'000, 3}}) {
        const std::int64_t n = size.n;
        for (double alpha : {0.4, 0.8, 0.95}) {
            auto links = random_links(n, static_cast<std::size_t>(n) * size.links_per_resource, random);
            SMat am = adjacency(n, links);
            std::vector<double> teleport(static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < teleport.size(); ++i) teleport[i] = static_cast<double>(i % 5 + 1);
            double total = 0.0;
            for (double v : teleport) total += v;
            for (double& v : teleport) v /= total;

            auto expected = scatter_ranking(am, teleport, alpha, 1e-13);
            auto scores = rank_scores(am, teleport, alpha, 1e-13, one);
            ASSERT_EQ(scores.size(), expected.size());
            for (std::size_t i = 0; i < scores.size(); ++i)
                ASSERT_EQ(scores[i], expected[i]) << "n " << n << " alpha " << alpha << " at " << i;
        }
    }
}

// Shared among threads, the steps give the same bits and the same number of
// steps as on one thread: with links for up to eight threads, over blocks of
// sources, with coefficients of their own and with one per source.
TEST(RankScores, SameBitsOnEveryThreadCount)
{
    ThreadTeam one(1);
    std::mt19937_64 random(3);
    const std::int64_t n = 40'000;
    std::vector<Link> links = random_links(n, std::size_t{1} << 19, random);
    std::vector<Link> unweighted = links;
    for (Link& link : unweighted) link.weight = 1.0;
    std::vector<double> teleport(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
    for (const auto& chosen : {links, unweighted}) {
        const SMat am = adjacency(n, chosen);
        std::size_t one_thread_steps = 0;
        const auto expected = rank_scores(am, teleport, 0.85, 1e-12, one, &one_thread_steps);
        for (unsigned threads : {2u, 3u, 8u}) {
            std::size_t steps = 0;
            ThreadTeam team(threads);
            const auto scores = rank_scores(am, teleport, 0.85, 1e-12, team, &steps);
            EXPECT_EQ(steps, one_thread_steps) << threads << " threads";
            ASSERT_EQ(scores.size(), expected.size());
            for (std::size_t i = 0; i < scores.size(); ++i)
                ASSERT_EQ(scores[i], expected[i]) << threads << " threads, at " << i;
        }
    }
}

// The converged scores are the fixed point x = alpha P x + (1 - alpha + alpha d.x) v,
// checked here with dense arithmetic independent of the iteration.
TEST(RankScores, ConvergesToTheFixedPoint)
{
    ThreadTeam one(1);
    std::mt19937_64 random(11);
    const std::int64_t n = 60;
    auto links = random_links(n, 200, random);
    SMat am = adjacency(n, links);
    std::vector<double> teleport(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
    const double alpha = 0.85;
    auto x = rank_scores(am, teleport, alpha, 1e-14, one);

    std::vector<double> out_sum(static_cast<std::size_t>(n), 0.0);
    for (const Link& l : links) out_sum[static_cast<std::size_t>(l.source)] += l.weight;
    std::vector<double> y(static_cast<std::size_t>(n), 0.0);
    double dangling_mass = 0.0;
    for (std::size_t s = 0; s < out_sum.size(); ++s)
        if (out_sum[s] == 0.0) dangling_mass += x[s];
    for (const Link& l : links)
        y[static_cast<std::size_t>(l.target)] +=
            alpha * l.weight / out_sum[static_cast<std::size_t>(l.source)] * x[static_cast<std::size_t>(l.source)];
    double residual = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        residual += std::fabs(y[i] + (1 - alpha + alpha * dangling_mass) * teleport[i] - x[i]);
        sum += x[i];
    }
    EXPECT_LT(residual, 1e-12);
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(RankScores, WorkedExamples)
{
    ThreadTeam one(1);
    // One link a -> b: 5/14 and 9/14.
    SMat am = adjacency(2, {{0, 1, 3.0}});
    auto scores = rank_scores(am, std::vector<double>{0.5, 0.5}, 0.8, 1e-10, one);
    EXPECT_NEAR(scores[0], 5.0 / 14, 1e-10);
    EXPECT_NEAR(scores[1], 9.0 / 14, 1e-10);

    // Every resource dangling: the scores settle on the teleport vector.
    SMat none = adjacency(3, {});
    std::vector<double> teleport = {0.2, 0.3, 0.5};
    scores = rank_scores(none, teleport, 0.8, 1e-12, one);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(scores[i], teleport[i], 1e-12);
}

TEST(RankScores, ChangeEqualToTheThresholdGoesOn)
{
    ThreadTeam one(1);
    // One resource without links and a teleport entry of 0.5: every step gives
    // 0.5 * ((1 - alpha) + alpha * score).
    SMat am = adjacency(1, {});
    const std::vector<double> teleport = {0.5};
    const double alpha = 0.8;
    const double step1 = 0.5 * ((1.0 - alpha) + alpha * 1.0);
    const double step2 = 0.5 * ((1.0 - alpha) + alpha * step1);
    const double change1 = std::fabs(step1 - 1.0);
    ASSERT_LT(std::fabs(step2 - step1), change1);

    EXPECT_EQ(rank_scores(am, teleport, alpha, std::nextafter(change1, 1.0), one)[0], step1);
    EXPECT_EQ(rank_scores(am, teleport, alpha, change1, one)[0], step2);
}

// Many rankings of the same links in one pass give each the bits of its own
// ranking, each with its own steps: teleport vectors that converge after
// different numbers of steps (one spread evenly, others on one resource or a
// few, one on a dangling resource), over links with repeats and dangling
// resources, weighted and not, on teams of 1 and 4. Thirteen of them, so
// that the rankings still iterating pass through every count the flows
// take in chunks: eight, four, two and one.
TEST(RankScoresOfMany, EachTheBitsOfItsOwnRanking)
{
    std::mt19937_64 random(37);
    // Enough links for four members to share the steps of the rankings.
    const std::int64_t n = 8'000;
    const auto size = static_cast<std::size_t>(n);
    std::vector<Link> links = random_links(n, size * 8, random);
    std::vector<Link> unweighted = links;
    for (Link& link : unweighted) link.weight = 1.0;
    std::vector<std::vector<double>> teleports(13, std::vector<double>(size, 0.0));
    std::fill(teleports[0].begin(), teleports[0].end(), 1.0 / static_cast<double>(n));
    teleports[1][17] = 1.0;
    teleports[2][3] = 1.0;  // 3 % 7 == 3: a dangling resource
    for (std::size_t i = 0; i < size; i += 97) teleports[3][i] = 0.25 + static_cast<double>(i % 5);
    for (double& v : teleports[4]) v = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    for (std::size_t q = 5; q < teleports.size(); ++q)
        for (std::size_t i = q * 11; i < size; i += q * q) teleports[q][i] = static_cast<double>(q);
    for (auto& teleport : teleports) {
        double sum = 0.0;
        for (double v : teleport) sum = sum + v;
        for (double& v : teleport) v = v / sum;
    }
    std::vector<double> all;
    for (const auto& teleport : teleports) all.insert(all.end(), teleport.begin(), teleport.end());

    for (const auto& chosen : {links, unweighted}) {
        const SMat am = adjacency(n, chosen);
        for (unsigned threads : {1u, 4u}) {
            ThreadTeam team(threads);
            std::vector<std::size_t> steps;
            const auto scores = rank_scores_of_many(am, all, 0.85, 1e-12, team, &steps);
            ASSERT_EQ(scores.size(), all.size());
            std::vector<std::size_t> own_steps(teleports.size());
            for (std::size_t q = 0; q < teleports.size(); ++q) {
                const auto expected = rank_scores(am, teleports[q], 0.85, 1e-12, team, &own_steps[q]);
                EXPECT_EQ(steps[q], own_steps[q]) << "ranking " << q;
                for (std::size_t i = 0; i < size; ++i)
                    ASSERT_EQ(scores[q * size + i], expected[i]) << threads << " threads, ranking " << q << " at " << i;
            }
            EXPECT_GT(*std::max_element(own_steps.begin(), own_steps.end()),
                      *std::min_element(own_steps.begin(), own_steps.end()));
        }
    }
    ThreadTeam one(1);
    EXPECT_TRUE(rank_scores_of_many(adjacency(n, links), {}, 0.85, 1e-12, one).empty());
}

}  // namespace
}  // namespace quorl
