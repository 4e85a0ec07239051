#include "teleport/shift.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "teleport/svd.h"

#include "support/csc.h"
#include "support/dense_svd.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::csc_from_rows;

ThreadTeam& lone = test::lone_team();

// The hitscore order of n resources, ranked by `ranked` from lowest to highest.
std::vector<idouble> order_of(const std::vector<std::int64_t>& ranked)
{
    std::vector<idouble> order;
    for (std::size_t r = 0; r < ranked.size(); ++r) order.push_back({ranked[r], static_cast<double>(r)});
    return order;
}

TEST(BoostCount, OneHundredthRoundedUp)
{
    const std::pair<std::size_t, std::size_t> rows[] = {{1, 1}, {99, 1}, {100, 1}, {101, 2}, {200, 2},
                                                        {201, 3}, {1000, 10}, {123456, 1235}};
    for (auto [n, count] : rows) EXPECT_EQ(boost_count(n), count) << n;
}

TEST(Shift, SingleResourceGetsEverything)
{
    SMat rm = csc_from_rows({{1}}, 1);
    EXPECT_EQ(make_shift_vector(rm, 1, {}, order_of({0}), lone), (std::vector<double>{1.0}));
}

TEST(Shift, TheResourceThatLosesItsPlaceKeepsWeight)
{
    // Before: magnitudes (0, 4); boosting resource 0 makes it dominant: (3000, 0).
    SMat rm = csc_from_rows({{3, 0}, {0, 4}}, 2);
    auto shift = make_shift_vector(rm, 2, {}, order_of({1, 0}), lone);
    EXPECT_NEAR(shift[0], 3000.0 / 3004, 1e-12);
    EXPECT_NEAR(shift[1], 4.0 / 3004, 1e-12);
}

TEST(Shift, BoostIsDecidedByMembershipOnly)
{
    // 150 resources: K = 2, so the last two of the order are boosted.
    const std::size_t n = 150;
    std::vector<std::vector<double>> rows(n, std::vector<double>(4, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        rows[i][i % 4] = 1.0 + static_cast<double>(i % 9);
        rows[i][(i + 1) % 4] = 0.5;
    }
    SMat rm = csc_from_rows(rows, 4);
    std::vector<std::int64_t> ranked;
    for (std::size_t i = 0; i < n; ++i) ranked.push_back(static_cast<std::int64_t>((i * 7) % n));
    auto order = order_of(ranked);
    const std::size_t top = static_cast<std::size_t>(ranked.back());

    auto plain = make_shift_vector(rm, n, std::vector<std::size_t>{3}, order, lone);
    // Already among the last K: boosted once, not twice.
    EXPECT_EQ(make_shift_vector(rm, n, std::vector<std::size_t>{3, top}, order, lone), plain);
    // Out-of-range and repeated entries change nothing.
    EXPECT_EQ(make_shift_vector(rm, n, std::vector<std::size_t>{3, 3, n, n + 7, SIZE_MAX}, order, lone), plain);
    // A different close resource does.
    EXPECT_NE(make_shift_vector(rm, n, std::vector<std::size_t>{4}, order, lone), plain);
}

// rm of `rows` x `cols`, each column `per_column` random rows of weights in
// [0.5, 2).
SMat random_rm(std::int64_t rows, std::int64_t cols, std::size_t per_column, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> weight(0.5, 2.0);
    std::vector<test::Entry> entries;
    for (std::int64_t j = 0; j < cols; ++j)
        for (std::size_t k = 0; k < per_column; ++k)
            entries.push_back({static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(rows)), j, weight(random)});
    return test::csc(rows, cols, entries);
}

// A column without a stored value changes no bit of the shift, on any team:
// rm's Gram matrix is taken over the columns that hold one. Tall (the
// guided route for the boosted SVD) and wide, small (the dense solver) and
// large enough for a team of up to four, with empty columns first, in the
// middle, last and where a line 5 ends with the number of values.
TEST(Shift, ColumnsWithoutValuesChangeNoBit)
{
    struct Row {
        const char* what;
        SMat rm;
    };
    const Row rows[] = {
        {"small tall", csc_from_rows({{3, 1}, {1, 4}, {0, 2}}, 2)},
        {"small wide", csc_from_rows({{3, 1, 0, 2}, {1, 4, 2, 0}}, 4)},
        {"tall", random_rm(20000, 200, 1400, 3)},
        {"wide", random_rm(300, 5000, 60, 4)},
    };
    const std::vector<std::size_t> close = {3, 17};
    for (const Row& row : rows) {
        const auto n = static_cast<std::size_t>(row.rm.rows);
        std::vector<std::int64_t> ranked(n);
        for (std::size_t i = 0; i < n; ++i) ranked[i] = static_cast<std::int64_t>((i * 37) % n);
        const auto order = order_of(ranked);
        const auto expected = make_shift_vector(row.rm, n, close, order, lone);
        const std::size_t last = static_cast<std::size_t>(row.rm.cols) - 1;
        const SMat written[] = {test::with_empty_columns(row.rm, {}, 1), test::with_empty_columns(row.rm, {0, 1, 1, last}, 0),
                                test::with_empty_columns(row.rm, {1}, 3)};
        for (const SMat& rm : written)
            for (unsigned members : {1u, 2u, 3u, 8u}) {
                ThreadTeam team(members);
                EXPECT_EQ(make_shift_vector(rm, n, close, order, team), expected)
                    << row.what << ", " << rm.cols << " columns, " << members << " members";
            }
    }
}

// rm stores a weight in parts that add up to it; the shift is that of the
// weights themselves. Resource 0 is boosted.
TEST(Shift, RepeatedEntriesAddUp)
{
    struct Row {
        const char* what;
        SMat rm;
        SMat weights;
    };
    const Row rows[] = {
        {"3 stored as 2 and 1", test::csc(3, 1, {{0, 0, 2}, {0, 0, 1}}), csc_from_rows({{3}, {0}, {0}}, 1)},
        {"beside an empty column", test::csc(3, 2, {{0, 0, 2}, {0, 0, 1}}), csc_from_rows({{3, 0}, {0, 0}, {0, 0}}, 2)},
        {"3 = 1 + 2 and 4 = 5 - 1, a cancelled 2", test::csc(3, 2, {{0, 0, 1}, {2, 0, 2}, {0, 0, 2}, {2, 0, -2},
                                                                    {1, 1, 5}, {1, 1, -1}}),
         csc_from_rows({{3, 0}, {0, 4}, {0, 0}}, 2)},
    };
    const auto order = order_of({2, 1, 0});
    for (const Row& row : rows) {
        const auto expected = make_shift_vector(row.weights, 3, {}, order, lone);
        const auto shift = make_shift_vector(row.rm, 3, {}, order, lone);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(shift[i], expected[i], 1e-12) << row.what << " " << i;
    }
}

// The two SVDs on a team give the bits of one thread, with rm's columns in
// row order and out of it. rm holds enough entries (about 280 000) for up to
// four members to pay.
TEST(Shift, SameBitsOnEveryThreadCount)
{
    std::mt19937_64 random(5);
    const std::int64_t n = 20000, cols = 200;
    std::vector<std::int64_t> ranked(n);
    for (std::int64_t i = 0; i < n; ++i) ranked[static_cast<std::size_t>(i)] = (i * 37) % n;
    const auto order = order_of(ranked);
    std::uniform_real_distribution<double> weight(0.5, 2.0);
    for (bool sorted : {true, false}) {
        std::vector<test::Entry> entries;
        for (std::int64_t j = 0; j < cols; ++j) {
            std::vector<std::int64_t> column(1400);
            for (std::int64_t& r : column) r = static_cast<std::int64_t>(random() % n);
            if (sorted) std::sort(column.begin(), column.end());
            for (std::int64_t r : column) entries.push_back({r, j, weight(random)});
        }
        const SMat rm = test::csc(n, cols, entries);
        ASSERT_GE(ThreadTeam(8).members_for(rm.value.size()), 4u);
        const std::vector<std::size_t> close = {3, 17};
        const auto one = make_shift_vector(rm, n, close, order, lone);
        for (unsigned members : {2u, 3u, 8u}) {
            ThreadTeam team(members);
            EXPECT_EQ(make_shift_vector(rm, n, close, order, team), one) << sorted << " " << members;
        }
    }
}

TEST(Shift, NoChangeIsRefused)
{
    const std::string message = "quorl: the boost moves no latent magnitude beyond rounding, so there is no shift vector\n";
    SMat nothing = csc_from_rows({{0, 0}, {0, 0}}, 2);
    EXPECT_EQ(test::failure_of([&] { make_shift_vector(nothing, 2, {}, order_of({1, 0}), lone); }), message);
    // The boosted resource 0 has no weight.
    SMat weightless = csc_from_rows({{0, 0}, {1, 2}}, 2);
    EXPECT_EQ(test::failure_of([&] { make_shift_vector(weightless, 2, {}, order_of({1, 0}), lone); }), message);
}

// rm with uniform random weights on a random pattern, as the bench's second
// L: no dominant latent dimension, and once the boosted rows dominate, the
// boosted Gram matrix's two leading eigenvalues stand close.
SMat random_weights(std::int64_t rows, std::int64_t cols, double density, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::vector<std::vector<double>> dense(static_cast<std::size_t>(rows),
                                           std::vector<double>(static_cast<std::size_t>(cols), 0.0));
    for (auto& row : dense)
        for (double& v : row)
            if (coin(random) < density) v = coin(random);
    return csc_from_rows(dense, cols);
}

Eigen::MatrixXd boosted_dense(const SMat& rm, const std::vector<char>& boosted)
{
    Eigen::MatrixXd d = test::to_dense(rm);
    for (Eigen::Index r = 0; r < d.rows(); ++r)
        if (boosted[static_cast<std::size_t>(r)]) d.row(r) *= 1000.0;
    return d;
}

// On a tall rm the boosted SVD takes the guided route, in a few products of
// the boosted Gram matrix, and gives Eigen's magnitudes, sigma_1 their
// length; the guide's own products are counted apart. Where the boosted
// rows hold more than an eighth of rm's values, nothing is looked at.
TEST(LatentMagnitudes, GuidedOnATallRm)
{
    const SMat rm = random_weights(3000, 120, 0.05, 7);
    std::vector<char> boosted(3000, 0);
    for (std::size_t r = 0; r < boosted.size(); r += 100) boosted[r] = 1;
    const LatentMagnitudes magnitudes = latent_magnitudes(rm, boosted, lone);
    ASSERT_TRUE(magnitudes.guided);
    EXPECT_TRUE(magnitudes.guided_answer);
    EXPECT_LE(magnitudes.boosted_products, 8u);
    EXPECT_GT(magnitudes.cheap_products, 0u);

    Eigen::JacobiSVD<Eigen::MatrixXd> reference(boosted_dense(rm, boosted), Eigen::ComputeThinU);
    const double sigma = reference.singularValues()(0);
    EXPECT_LT(reference.singularValues()(1) / sigma, 0.99);
    EXPECT_GT(reference.singularValues()(1) / sigma, 0.85);
    const Eigen::Map<const Eigen::VectorXd> after(magnitudes.after.data(), 3000);
    EXPECT_NEAR(after.norm(), sigma, 1e-12 * sigma);
    const Eigen::VectorXd u = sigma * reference.matrixU().col(0).cwiseAbs();
    for (Eigen::Index i = 0; i < u.size(); ++i) ASSERT_NEAR(after[i], u[i], 1e-10 * u.maxCoeff()) << i;

    const LatentMagnitudes unseen = latent_magnitudes(rm, std::vector<char>(3000, 1), lone);
    EXPECT_FALSE(unseen.guided);
    EXPECT_EQ(unseen.subspace, default_subspace);
    EXPECT_EQ(unseen.cheap_products, 0u);
}

// On a wide rm the solver keeps a wide subspace where the boosted rows' two
// leading singular values stand close: here the boosted rows are two rows
// on columns of their own, of the same weight or of weights 2 and 6.
TEST(LatentMagnitudes, WideSubspaceOnAWideRmWhereTheTopStandsClose)
{
    const std::int64_t rows = 40, cols = 400;
    std::vector<std::vector<double>> dense(static_cast<std::size_t>(rows), std::vector<double>(cols, 0.0));
    for (std::int64_t j = 0; j < cols; ++j)
        dense[static_cast<std::size_t>(j % rows)][static_cast<std::size_t>(j)] = 1.0 + static_cast<double>(j % 3);
    std::vector<char> boosted(static_cast<std::size_t>(rows), 0);
    boosted[0] = boosted[1] = 1;
    for (bool close : {true, false}) {
        for (std::int64_t j = 0; j < cols; j += rows) {
            dense[0][static_cast<std::size_t>(j)] = 2.0;
            dense[1][static_cast<std::size_t>(j + 1)] = close ? 2.0 : 6.0;
        }
        const LatentMagnitudes magnitudes = latent_magnitudes(csc_from_rows(dense, cols), boosted, lone);
        EXPECT_FALSE(magnitudes.guided) << close;
        EXPECT_EQ(magnitudes.subspace > default_subspace, close) << close;
        EXPECT_GT(magnitudes.cheap_products, 0u) << close;
    }
}

}  // namespace
}  // namespace quorl
