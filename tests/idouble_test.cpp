/*
 * Checks two ways of ordering index-value records: the comparator looks at the value alone, while
 * the sort also breaks ties by index and puts NaN last.
 */
#include "core/idouble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorl {
namespace {

TEST(CompareIdoubleValue, EqualOrNaNCompareEqual)
{
    const double nan = std::nan("");
    idouble a{0, 1.0}, b{1, 2.0}, c{2, nan};
    EXPECT_EQ(compare_idouble_value(&a, &b), -1);
    EXPECT_EQ(compare_idouble_value(&b, &a), 1);
    EXPECT_EQ(compare_idouble_value(&a, &a), 0);
    EXPECT_EQ(compare_idouble_value(&a, &c), 0);
    EXPECT_EQ(compare_idouble_value(&c, &a), 0);
}

TEST(IdoubleSort, AscendingValueThenIndexWithNaNLast)
{
    const double nan = std::nan("");
    std::vector<idouble> records = {{0, 0.5}, {1, nan}, {2, 0.25}, {3, 0.5}, {4, -0.0}, {5, 0.0}, {6, nan}};
    idouble_sort(records.data(), records.size());
    std::vector<std::int64_t> order;
    for (const auto& r : records) order.push_back(r.index);
    // Index settles the ties: the two 0.5s come out as 0, 3 and the two NaNs as 1, 6.
    EXPECT_EQ(order, (std::vector<std::int64_t>{4, 5, 2, 0, 3, 1, 6}));
}

}  // namespace
}  // namespace quorl
