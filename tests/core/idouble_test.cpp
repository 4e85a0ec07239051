/*
 * Checks the value comparison of idouble records and the sort that orders them by value, then
 * index, with NaN last. A short array is held against an order written by hand, a large one
 * against std::sort with the same rules spelled out. The large records come from a fixed seed, and
 * each sort works on its own copy.
 */
#include "core/idouble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/thread_team.h"

namespace quorl {
namespace {

TEST(CompareIdoubleValue, EqualOrNaNCompareEqual)
{
    const double nan = std::nan("");
    idouble a{0, 1.0}, b{1, 2.0}, c{2, nan};
    EXPECT_EQ(compare_idouble_value(&a, &b), -1);
    EXPECT_EQ(compare_idouble_value(&b, &a), 1);
    EXPECT_EQ(compare_idouble_value(&a, &a), 0);
    // NaN ties with 1.0 here and would with 2.0, though 1.0 and 2.0 differ, so this comparison
    // alone is no consistent sort order.
    EXPECT_EQ(compare_idouble_value(&a, &c), 0);
    EXPECT_EQ(compare_idouble_value(&c, &a), 0);
}

TEST(IdoubleSort, AscendingValueThenIndexWithNaNLast)
{
    const double nan = std::nan("");
    std::vector<idouble> records = {{0, 0.5}, {1, nan}, {2, 0.25}, {3, 0.5}, {4, -0.0}, {5, 0.0}, {6, nan}};
    ThreadTeam one(1);
    idouble_sort(records.data(), records.size(), one);
    std::vector<std::int64_t> order;
    for (const auto& r : records) order.push_back(r.index);
    // The zeros are equal in value, so index 4 precedes 5; likewise 0 precedes 3 at 0.5, and 1
    // precedes 6 among the NaNs.
    EXPECT_EQ(order, (std::vector<std::int64_t>{4, 5, 2, 0, 3, 1, 6}));
}

// Large arrays take another way than the short one above; both must give the
// same order, with ties, both zeros, infinities, subnormals and NaN among
// thousands of records, whether or not the records arrive in index order,
// and whether one thread sorts them or a team: enough records for eight
// members.
TEST(IdoubleSort, LargeArraysOrderAsShortOnes)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {0.5, -0.5, 0.0, -0.0, inf, -inf, std::nan(""), 4.9e-324, -4.9e-324, 1e-300,
                           1e300, 0.25, 0.25000000000000006, -1e-5, 1.0 / 3.0, 7.0};
    std::mt19937_64 random(7);
    std::vector<idouble> records(8 * ThreadTeam::entries_per_member + 5);
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i] = {static_cast<std::int64_t>(i), pool[random() % std::size(pool)]};
    auto expected = records;
    std::sort(expected.begin(), expected.end(), [](const idouble& a, const idouble& b) {
        // NaN is settled first because `<` alone would make it equivalent to every number, which
        // std::sort does not allow. Distinct indices leave no ties, so exactly one order is right.
        if (std::isnan(a.value) != std::isnan(b.value)) return std::isnan(b.value);
        if (!std::isnan(a.value) && a.value != b.value) return a.value < b.value;
        return a.index < b.index;
    });
    // Indices are compared rather than records, since NaN never equals itself.
    auto indices = [](const std::vector<idouble>& sorted) {
        std::vector<std::int64_t> order;
        for (const auto& r : sorted) order.push_back(r.index);
        return order;
    };

    ThreadTeam one(1);
    auto in_order = records;
    idouble_sort(in_order.data(), in_order.size(), one);
    EXPECT_EQ(indices(in_order), indices(expected));

    for (unsigned members : {2u, 3u, 8u}) {
        ThreadTeam team(members);
        auto shared = records;
        idouble_sort(shared.data(), shared.size(), team);
        EXPECT_EQ(indices(shared), indices(expected)) << members << " members";
    }

    auto shuffled = records;
    // Ties now arrive out of index order, so a stable sort by value alone would fail here.
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    idouble_sort(shuffled.data(), shuffled.size(), one);
    EXPECT_EQ(indices(shuffled), indices(expected));
}

}  // namespace
}  // namespace quorl
