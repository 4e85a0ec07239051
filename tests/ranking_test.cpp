#include "core/ranking.h"
#include "core/link_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorl {
namespace {

struct Link {
    std::int64_t source, target;
    double weight;
};

// am in compressed columns, entries of a column in the given (stored) order.
SMat adjacency(std::int64_t n, const std::vector<Link>& links)
{
    SMat am;
    am.rows = am.cols = n;
    am.pointr.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int64_t t = 0; t < n; ++t) {
        for (const Link& link : links) {
            if (link.target != t) continue;
            am.rowind.push_back(link.source);
            am.value.push_back(link.weight);
        }
        am.pointr[static_cast<std::size_t>(t) + 1] = static_cast<std::int64_t>(am.rowind.size());
    }
    am.vals = static_cast<std::int64_t>(am.rowind.size());
    return am;
}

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

// Random graphs with dangling resources, self-loops, repeated links and
// columns stored out of source order.
std::vector<Link> random_links(std::int64_t n, std::size_t count, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::int64_t> node(0, n - 1);
    std::uniform_real_distribution<double> weight(0.1, 5.0);
    std::vector<Link> links;
    while (links.size() < count) {
        std::int64_t s = node(random);
        if (s % 7 == 3) continue;  // dangling
        links.push_back({s, node(random), weight(random)});
        if (links.size() % 11 == 0) links.push_back(links.back());
    }
    std::shuffle(links.begin(), links.end(), random);
    return links;
}

TEST(RankScores, SameBitsAsTheScatterOverOutLinks)
{
    std::mt19937_64 random(7);
    struct Size {
        std::int64_t n;
        std::size_t links_per_resource;  // 50 gives columns both shorter and longer than 32 entries
    };
    for (Size size : {Size{1, 4}, Size{2, 4}, Size{5, 4}, Size{40, 4}, Size{300, 4}, Size{60, 50}}) {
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
            auto scores = rank_scores(am, teleport, alpha, 1e-13);
            ASSERT_EQ(scores.size(), expected.size());
            for (std::size_t i = 0; i < scores.size(); ++i)
                ASSERT_EQ(scores[i], expected[i]) << "n " << n << " alpha " << alpha << " at " << i;
        }
    }
}

// The converged scores are the fixed point x = alpha P x + (1 - alpha + alpha d.x) v,
// checked here with dense arithmetic independent of the iteration.
TEST(RankScores, ConvergesToTheFixedPoint)
{
    std::mt19937_64 random(11);
    const std::int64_t n = 60;
    auto links = random_links(n, 200, random);
    SMat am = adjacency(n, links);
    std::vector<double> teleport(static_cast<std::size_t>(n), 1.0 / static_cast<double>(n));
    const double alpha = 0.85;
    auto x = rank_scores(am, teleport, alpha, 1e-14);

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
    // One link a -> b: 5/14 and 9/14.
    SMat am = adjacency(2, {{0, 1, 3.0}});
    auto scores = rank_scores(am, make_uniform_vector(2), 0.8, 1e-10);
    EXPECT_NEAR(scores[0], 5.0 / 14, 1e-10);
    EXPECT_NEAR(scores[1], 9.0 / 14, 1e-10);

    // Every resource dangling: the scores settle on the teleport vector.
    SMat none = adjacency(3, {});
    std::vector<double> teleport = {0.2, 0.3, 0.5};
    scores = rank_scores(none, teleport, 0.8, 1e-12);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(scores[i], teleport[i], 1e-12);
}

TEST(RankScores, ChangeEqualToTheThresholdGoesOn)
{
    // One resource without links and a teleport entry of 0.5: every step gives
    // 0.5 * ((1 - alpha) + alpha * score).
    SMat am = adjacency(1, {});
    const std::vector<double> teleport = {0.5};
    const double alpha = 0.8;
    const double step1 = 0.5 * ((1.0 - alpha) + alpha * 1.0);
    const double step2 = 0.5 * ((1.0 - alpha) + alpha * step1);
    const double change1 = std::fabs(step1 - 1.0);
    ASSERT_LT(std::fabs(step2 - step1), change1);

    EXPECT_EQ(rank_scores(am, teleport, alpha, std::nextafter(change1, 1.0))[0], step1);
    EXPECT_EQ(rank_scores(am, teleport, alpha, change1)[0], step2);
}

// Cut into blocks of sources, the flow receives the same additions in the
// same order as over the plain columns sorted by source, whatever the order
// of the links in am's columns, and whether the links keep coefficients of
// their own or each source gives all of its links one.
TEST(LinkFlow, BlocksGiveTheSameBits)
{
    std::mt19937_64 random(5);
    const std::int64_t n = 200;
    std::vector<Link> random_weights = random_links(n, static_cast<std::size_t>(n) * 20, random);
    // Target 3 takes 100 links from sources 0 to 15, out of order and each
    // source several times with other weights: more than are inserted one by
    // one, so they are sorted at once, and stably.
    for (int i = 0; i < 100; ++i) random_weights.push_back({(i * 7) % 16, 3, 0.1 + i});
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> score(static_cast<std::size_t>(n));
    for (double& s : score) s = unit(random);

    struct Weights {
        const char* name;
        double (*weight)(const Link& link);  // nullptr: the drawn ones
        bool per_source;
    };
    const Weights weightings[] = {
        {"drawn per link", nullptr, false},
        {"all 1", [](const Link&) { return 1.0; }, true},
        {"one per source", [](const Link& link) { return 0.1 + 0.37 * static_cast<double>(link.source); }, true},
        {"one per source but for a link of source 5 one ulp off",
         [](const Link& link) {
             const double weight = 0.1 + 0.37 * static_cast<double>(link.source);
             return link.source == 5 && link.target == 3 ? std::nextafter(weight, 1.0) : weight;
         },
         false},
    };
    for (const Weights& weighting : weightings) {
        std::vector<Link> links = random_weights;
        if (weighting.weight != nullptr)
            for (Link& link : links) link.weight = weighting.weight(link);
        const SMat unsorted = adjacency(n, links);
        SMat plain = unsorted;
        sort_columns_by_row(plain);
        std::vector<double> expected(score.size());
        LinkFlow(plain, 0).flow_into(score.data(), expected.data());

        // Unblocked, the flow sorts am's columns itself.
        SMat unblocked = unsorted;
        std::vector<double> flows(score.size(), -1.0);
        LinkFlow(unblocked, 0).flow_into(score.data(), flows.data());
        EXPECT_EQ(flows, expected) << weighting.name;

        // Two bits of target step make many steps long ones, kept aside.
        for (int shift : {4, 5, 6}) {
            for (int step_bits : {32, 2}) {
                const std::string what = std::string(weighting.name) + ", shift " + std::to_string(shift) +
                                         ", step bits " + std::to_string(step_bits);
                SMat am = unsorted;
                LinkFlow flow(am, shift, step_bits);
                EXPECT_EQ(flow.blocks(), static_cast<std::size_t>(((n - 1) >> shift) + 1)) << what;
                EXPECT_EQ(flow.coefficients_per_source(), weighting.per_source) << what;
                EXPECT_TRUE(am.rowind.empty() && am.value.empty()) << what;  // the links moved into the blocks
                std::vector<double> blocked(score.size(), -1.0);
                flow.flow_into(score.data(), blocked.data());
                for (std::size_t t = 0; t < blocked.size(); ++t) ASSERT_EQ(blocked[t], expected[t]) << what;
            }
        }

        // Blocks of 2 sources would be 100 for 20 links per resource: they
        // widen to 4 sources, at most four blocks per link per resource.
        SMat narrow = unsorted;
        LinkFlow widened(narrow, 1);
        EXPECT_EQ(widened.blocks(), 50u);
        std::fill(flows.begin(), flows.end(), -1.0);
        widened.flow_into(score.data(), flows.data());
        EXPECT_EQ(flows, expected) << weighting.name;
    }

    // Fewer than two links per resource: blocks would not pay.
    SMat sparse = adjacency(n, random_links(n, static_cast<std::size_t>(n), random));
    EXPECT_EQ(LinkFlow(sparse, 4).blocks(), 1u);
}

TEST(ScoreLine, SameTextAsPrintf)
{
    std::vector<double> scores = {0.0, -0.0, 1.0, 0.5, 5e-7, 5.000001e-7, 4.999999e-7, 1.5e-6, 2.5e-6, 0.1234565,
                                  0.1234575, 1e-320, 123456.0000005, 1e15, 1e300, -1e300, -2.5e-7,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::nan("")};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 20000; ++i) scores.push_back(unit(random) * std::pow(10.0, static_cast<double>(i % 12) - 9));
    // All through one writer, so that its buffer fills and empties many times.
    const std::string long_name(500, 'x');
    for (std::string_view name : {std::string_view("r1"), std::string_view(long_name)}) {
        char* written = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&written, &size);
        std::string expected;
        {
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

}  // namespace
}  // namespace quorl
