/*
 * Pins down the exact results of the dense helpers: the length of a vector, the lengths of a
 * matrix's columns, and the scaling of rows. The length cases matter most, as tiny, huge and
 * non-finite entries each have a result of their own that callers may meet.
 */
#include "teleport/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorl {
namespace {

TEST(EuclNorm, ScaledLengthWithZeroThreshold)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::vector<double> v;
        double length;  // NaN: the result must be NaN
    };
    // The threshold is strict: a largest magnitude of exactly 1e-10 still counts. Squaring 1e200
    // would overflow, so that row passes only if the entries are scaled first.
    const Row rows[] = {
        {{3, 4}, 5.0},
        {{-2}, 2.0},
        {{}, 0.0},
        {{5e-11, -9e-11}, 0.0},  // true length about 1.03e-10, but the largest magnitude is below 1e-10
        {{1e-10}, 1e-10},
        {{-7.25e-3}, 7.25e-3},
        {{1e200, 1e200}, std::sqrt(2.0) * 1e200},
        {{1.0, nan}, nan},
        {{1e-11, nan}, 0.0},  // NaN passes fmax, and the rest is below the threshold
        {{inf}, nan},
    };
    for (const Row& row : rows) {
        double length = eucl_norm(row.v.size(), row.v.data());
        // NaN is unequal even to itself, so EXPECT_EQ could not check these rows.
        if (std::isnan(row.length)) EXPECT_TRUE(std::isnan(length));
        else EXPECT_EQ(length, row.length) << row.v.size();
    }
}

TEST(EuclNormCols, OneLengthPerColumn)
{
    auto one_row = svdNewDMat(1, 3);
    one_row->value[0][0] = -4;
    one_row->value[0][1] = 5e-11;
    one_row->value[0][2] = 2.5;
    EXPECT_EQ(eucl_norm_cols(*one_row), (std::vector<double>{4, 0, 2.5}));

    auto no_rows = svdNewDMat(0, 2);
    EXPECT_EQ(eucl_norm_cols(*no_rows), (std::vector<double>{0, 0}));

    auto two_rows = svdNewDMat(2, 2);
    two_rows->value[0][0] = 3;
    two_rows->value[1][0] = 4;
    // Entry [1][1] is left unset; the expected length 1 relies on svdNewDMat filling with zeros.
    two_rows->value[0][1] = 1;
    EXPECT_EQ(eucl_norm_cols(*two_rows), (std::vector<double>{5, 1}));
}

TEST(ScaleRows, EachRowByItsFactor)
{
    auto m = svdNewDMat(2, 2);
    m->value[0][0] = 1;
    m->value[0][1] = 2;
    m->value[1][0] = 3;
    m->value[1][1] = 4;
    const double factors[] = {2, -1};
    auto scaled = scale_rows(*m, factors);
    // storage runs row by row, so the factor -1 reaches the last two values. The source matrix
    // must stay as it was.
    EXPECT_EQ(scaled->storage, (std::vector<double>{2, 4, -3, -4}));
    EXPECT_EQ(m->storage, (std::vector<double>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quorl
