#include "core/link_flow.h"

#include "core/column_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/links.h"

namespace quorl {
namespace {

using test::adjacency;
using test::Link;
using test::random_links;

// The same links, each of weight 1.
std::vector<Link> unit_weights(std::vector<Link> links)
{
    for (Link& link : links) link.weight = 1.0;
    return links;
}

// The split of a step's targets takes every target once, in order, and
// spares the caller: with targets alike, member 0 takes the fewest, and each
// later member more than the one before, as the caller adds up the change
// of those before it while it works.
TEST(LinkFlow, StepSplitSparesTheCaller)
{
    const auto starts_of = [](std::size_t targets, std::int64_t links_each) {
        std::vector<std::int64_t> starts(targets + 1);
        for (std::size_t t = 0; t <= targets; ++t) starts[t] = static_cast<std::int64_t>(t) * links_each;
        return starts;
    };
    for (const auto& [targets, links_each] : {std::pair<std::size_t, std::int64_t>{40000, 10}, {5000, 0}, {3, 2}}) {
        const std::vector<std::int64_t> starts = starts_of(targets, links_each);
        for (unsigned members : {1u, 2u, 4u, 8u}) {
            const std::string what = std::to_string(targets) + " targets, " + std::to_string(members) + " members";
            const std::vector<std::size_t> split = split_for_steps(starts, members);
            ASSERT_EQ(split.size(), members + 1) << what;
            EXPECT_EQ(split.front(), 0u) << what;
            EXPECT_EQ(split.back(), targets) << what;
            EXPECT_TRUE(std::is_sorted(split.begin(), split.end())) << what;
            if (targets < 100) continue;
            for (unsigned m = 1; m < members; ++m)
                EXPECT_LT(split[m] - split[m - 1], split[m + 1] - split[m]) << what << ", member " << m;
        }
    }
    // A few targets holding every link: the split still ends at the last.
    const std::vector<std::int64_t> skewed = {0, 0, 1000, 1000, 1001};
    EXPECT_EQ(split_for_steps(skewed, 3).back(), 4u);
}

// Cut into blocks of sources, the flow receives the same additions in the
// same order as over the plain columns sorted by source, whatever the order
// of the links in am's columns, and whether the links keep coefficients of
// their own or each source gives all of its links one.
TEST(LinkFlow, BlocksGiveTheSameBits)
{
    ThreadTeam one(1);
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
        ColumnFlow(plain, one, 1).flow_into(score.data(), expected.data());

        // Unblocked, the flow sorts am's columns itself.
        std::vector<double> flows(score.size(), -1.0);
        link_flow(unsorted, one, 1, 0)->flow_into(score.data(), flows.data());
        EXPECT_EQ(flows, expected) << weighting.name;

        // Two bits of target step make many steps long ones, kept aside.
        for (int shift : {4, 5, 6}) {
            for (int step_bits : {32, 2}) {
                const std::string what = std::string(weighting.name) + ", shift " + std::to_string(shift) +
                                         ", step bits " + std::to_string(step_bits);
                const auto flow = link_flow(unsorted, one, 1, shift, step_bits);
                EXPECT_EQ(flow->blocks(), static_cast<std::size_t>(((n - 1) >> shift) + 1)) << what;
                EXPECT_EQ(flow->coefficients_per_source(), weighting.per_source) << what;
                std::vector<double> blocked(score.size(), -1.0);
                flow->flow_into(score.data(), blocked.data());
                for (std::size_t t = 0; t < blocked.size(); ++t) ASSERT_EQ(blocked[t], expected[t]) << what;
            }
        }

        // Blocks of 2 sources would be 100 for 20 links per resource: they
        // widen to 4 sources, at most four blocks per link per resource.
        const auto widened = link_flow(unsorted, one, 1, 1);
        EXPECT_EQ(widened->blocks(), 50u);
        std::fill(flows.begin(), flows.end(), -1.0);
        widened->flow_into(score.data(), flows.data());
        EXPECT_EQ(flows, expected) << weighting.name;
    }

    // Fewer than two links per resource: blocks would not pay.
    SMat sparse = adjacency(n, random_links(n, static_cast<std::size_t>(n), random));
    EXPECT_EQ(link_flow(sparse, one, 1, 4)->blocks(), 1u);
}

// Shared among the members of a team, each owning a range of targets, the
// flow gives the same bits as on its own, over the columns and over blocks,
// whatever order the members run in; a team larger than the targets leaves
// some members nothing to do.
TEST(LinkFlow, MembersGiveTheSameBits)
{
    ThreadTeam one(1);
    std::mt19937_64 random(11);
    const std::int64_t n = 300;
    std::vector<Link> links = random_links(n, static_cast<std::size_t>(n) * 12, random);
    // A target with many in-links falls inside one member's range.
    for (int i = 0; i < 400; ++i) links.push_back({(i * 37) % n, 150, 1.0 + i % 3});
    const std::vector<Link> all_one = unit_weights(links);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> score(static_cast<std::size_t>(n));
    for (double& s : score) s = unit(random);

    for (const auto& chosen : {links, all_one}) {
        const SMat am = adjacency(n, chosen);
        std::vector<double> expected(score.size());
        ColumnFlow(am, one, 1).flow_into(score.data(), expected.data());
        for (int shift : {0, 4, 6}) {
            for (int step_bits : {32, 2}) {
                for (unsigned members : {2u, 3u, 8u, 400u}) {
                    const std::string what = "shift " + std::to_string(shift) + ", step bits " +
                                             std::to_string(step_bits) + ", members " + std::to_string(members);
                    const auto flow = link_flow(am, one, members, shift, step_bits);
                    ASSERT_EQ(flow->members(), members) << what;
                    ASSERT_EQ(flow->targets(members - 1).end, static_cast<std::size_t>(n)) << what;
                    std::vector<double> shared(score.size(), -1.0);
                    flow->prepare(score.data());
                    for (unsigned m = members; m-- > 0;) flow->flow_into(m, score.data(), shared.data());
                    for (std::size_t t = 0; t < shared.size(); ++t) ASSERT_EQ(shared[t], expected[t]) << what;
                }
            }
        }
    }
}

// A walk over each block's links in their stored order, each with its
// target, gives the flow too: through every member's part of a block, long
// steps among them (two bits of target step). A copy of a matrix into blocks
// leaves the matrix as it was.
TEST(LinkFlow, BlockWalkMeetsEveryLinkWithItsTarget)
{
    ThreadTeam one(1);
    std::mt19937_64 random(23);
    const std::int64_t n = 200;
    const SMat am = adjacency(n, random_links(n, static_cast<std::size_t>(n) * 10, random));
    std::vector<double> score(static_cast<std::size_t>(n));
    for (double& s : score) s = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    std::vector<double> expected(score.size());
    ColumnFlow(am, one, 1).flow_into(score.data(), expected.data());

    const std::vector<std::size_t> first_target = split_by_entries(am.pointr, 3);
    const SMat before = am;
    const LinkBlocks copied = copy_into_blocks(am, 4, first_target, one);
    EXPECT_EQ(am.value, before.value);
    EXPECT_EQ(am.rowind, before.rowind);
    const LinkBlocks cut = cut_into_blocks(am, 4, 2, first_target, one);
    EXPECT_GT(cut.long_step_target.size(), 100u);
    for (const LinkBlocks& blocks : {copied, cut}) {
        ASSERT_FALSE(blocks.coefficients_per_source());
        std::vector<double> flows(score.size(), 0.0);
        for (std::size_t b = 0; b < blocks.blocks; ++b) {
            const double* block_score = score.data() + (b << blocks.shift);
            for_each_link_in_block(blocks, b, [&](std::size_t e, std::size_t target, std::uint32_t w) {
                flows[target] = blocks.coefficient[e] * block_score[w & blocks.source_bits()] + flows[target];
            });
        }
        EXPECT_EQ(flows, expected) << blocks.long_step_target.size() << " long steps";
    }
}


// The out-weight sums add each source's weights in the order of its
// out-links (ascending target, then stored order), and the coefficients made
// from them give the flow of coefficients made straight from am: over the
// columns and over blocks, with weights per link or one per source, built,
// summed and scaled by any number of members.
TEST(LinkFlow, SumsAndCoefficientsAsOverTheOutLinks)
{
    ThreadTeam one(1);
    std::mt19937_64 random(17);
    const std::int64_t n = 300;
    std::vector<Link> drawn = random_links(n, static_cast<std::size_t>(n) * 12, random);
    // Target 40 takes 90 links, each source twice with different weights:
    // sorted at once, stably. Source 7 has weights that cancel: dangling.
    for (int i = 0; i < 90; ++i) drawn.push_back({(i * 13) % 45, 40, 0.5 + i});
    drawn.push_back({7, 3, 1.0});
    drawn.push_back({7, 9, -1.0});
    const std::vector<Link> all_one = unit_weights(drawn);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> score(static_cast<std::size_t>(n));
    for (double& s : score) s = unit(random);
    const double alpha = 0.85;

    for (const auto& links : {drawn, all_one}) {
        const SMat am = adjacency(n, links);
        // am's columns list each source's out-links in target order.
        std::vector<double> sums(score.size(), 0.0);
        for (std::size_t e = 0; e < am.value.size(); ++e) {
            const auto s = static_cast<std::size_t>(am.rowind[e]);
            sums[s] = sums[s] + am.value[e];
        }
        SMat coefficients = am;
        for (std::size_t e = 0; e < am.value.size(); ++e) {
            const double sum = sums[static_cast<std::size_t>(am.rowind[e])];
            coefficients.value[e] = sum == 0.0 ? 0.0 : alpha * (am.value[e] / sum);
        }
        std::vector<double> expected(score.size());
        ColumnFlow(coefficients, one, 1).flow_into(score.data(), expected.data());

        for (int shift : {0, 4, 6}) {
            for (unsigned members : {1u, 2u, 3u, 8u, 400u}) {
                const std::string what = "shift " + std::to_string(shift) + ", members " + std::to_string(members);
                // Members beyond the team's eight run on the caller.
                ThreadTeam team(std::min(members, 8u));
                const auto flow = link_flow(am, team, members, shift);
                const std::vector<double> made = flow->out_weight_sums();
                ASSERT_EQ(made.size(), sums.size()) << what;
                for (std::size_t s = 0; s < sums.size(); ++s) ASSERT_EQ(made[s], sums[s]) << what << ", source " << s;
                flow->make_coefficients(made, alpha);
                std::vector<double> flows(score.size(), -1.0);
                flow->flow_into(score.data(), flows.data());
                for (std::size_t t = 0; t < flows.size(); ++t) ASSERT_EQ(flows[t], expected[t]) << what;
            }
        }
    }
}

// In lanes, over several windows of targets with in-link counts from none
// to hundreds, each target still adds its own links in source order: the
// flow and the out-weight sums are the bits of the plain columns', with a
// weight per link or one per source, on any team.
TEST(LinkFlow, LanesGiveTheBitsOfTheColumns)
{
    std::mt19937_64 random(29);
    const std::int64_t n = 5000;  // three windows, the last one part-full
    std::vector<Link> drawn = random_links(n, static_cast<std::size_t>(n) * 6, random);
    // A few targets take hundreds of links, so slices mix long and short ones.
    for (int i = 0; i < 3000; ++i) drawn.push_back({(i * 131) % n, (i % 5) * 997, 0.25 + i % 7});
    const std::vector<Link> all_one = unit_weights(drawn);
    std::vector<double> score(static_cast<std::size_t>(n));
    for (double& s : score) s = std::uniform_real_distribution<double>(0.0, 1.0)(random);

    for (const auto& links : {drawn, all_one}) {
        const SMat am = adjacency(n, links);
        ThreadTeam one(1);
        ColumnFlow columns(am, one, 1);
        const std::vector<double> sums = columns.out_weight_sums();
        columns.make_coefficients(sums, 0.85);
        std::vector<double> expected(score.size());
        columns.flow_into(score.data(), expected.data());
        for (unsigned members : {1u, 3u, 8u}) {
            const std::string what = std::to_string(members) + " members";
            ThreadTeam team(members);
            const auto flow = link_flow(am, team, members);
            ASSERT_EQ(flow->blocks(), 1u) << what;
            EXPECT_EQ(flow->coefficients_per_source(), links[0].weight == 1.0) << what;
            const std::vector<double> made = flow->out_weight_sums();
            for (std::size_t s = 0; s < sums.size(); ++s) ASSERT_EQ(made[s], sums[s]) << what << ", source " << s;
            flow->make_coefficients(made, 0.85);
            // Twice: the members' copies of the scores are made afresh each step.
            for (int step = 0; step < 2; ++step) {
                std::vector<double> flows(score.size(), -1.0);
                flow->flow_into(score.data(), flows.data());
                for (std::size_t t = 0; t < flows.size(); ++t) ASSERT_EQ(flows[t], expected[t]) << what;
                for (double& s : score) s = s * 0.5;
                columns.flow_into(score.data(), expected.data());
            }
        }
    }
}

// The data chooses the route: lanes while the scores fit the cache, blocks
// beyond, unless the links are too few to pay for blocks.
TEST(LinkFlow, TheDataChoosesTheRoute)
{
    ThreadTeam one(1);
    std::mt19937_64 random(31);
    for (std::int64_t n : {lane_resources, lane_resources + 1}) {
        const SMat am = adjacency(n, random_links(n, static_cast<std::size_t>(n) * 2, random));
        EXPECT_EQ(link_flow(am, one, 1)->blocks(), n == lane_resources ? 1u : 5u) << n;
    }
}

// The flows of several rankings side by side are each the flow of that
// ranking's scores alone, over every route and on any team.
TEST(LinkFlow, RankingsSideBySideFlowAsEachAlone)
{
    std::mt19937_64 random(41);
    const std::int64_t n = 3000;
    std::vector<Link> drawn = random_links(n, static_cast<std::size_t>(n) * 6, random);
    for (int i = 0; i < 500; ++i) drawn.push_back({(i * 61) % n, 77, 0.5 + i % 3});
    const std::vector<Link> all_one = unit_weights(drawn);
    const std::size_t k = 5;
    const auto size = static_cast<std::size_t>(n);
    std::vector<double> scores(size * k);  // side by side
    for (double& s : scores) s = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    for (const auto& links : {drawn, all_one}) {
        const SMat am = adjacency(n, links);
        for (int shift : {0, 6}) {
            for (unsigned members : {1u, 3u}) {
                const std::string what = "shift " + std::to_string(shift) + ", members " + std::to_string(members);
                ThreadTeam team(members);
                const auto flow = link_flow(am, team, members, shift);
                flow->make_coefficients(flow->out_weight_sums(), 0.85);
                std::vector<double> together(size * k, -1.0);
                team.run(members, [&](unsigned m) { flow->flow_into(m, scores.data(), k, together.data()); });
                for (std::size_t q = 0; q < k; ++q) {
                    std::vector<double> score(size), alone(size);
                    for (std::size_t s = 0; s < size; ++s) score[s] = scores[s * k + q];
                    flow->flow_into(score.data(), alone.data());
                    for (std::size_t t = 0; t < size; ++t)
                        ASSERT_EQ(together[t * k + q], alone[t]) << what << ", ranking " << q << ", target " << t;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorl
