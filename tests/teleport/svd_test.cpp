#include "teleport/svd.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "teleport/gram.h"
#include "teleport/gram_guide.h"
#include "support/csc.h"
#include "support/gram_route.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::csc;
using test::csc_from_rows;
using test::random_csc;

ThreadTeam& lone = test::lone_team();

Eigen::MatrixXd to_dense(const SMat& a)
{
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(a.rows, a.cols);
    for (std::int64_t j = 0; j < a.cols; ++j)
        for (auto e = a.pointr[static_cast<std::size_t>(j)]; e < a.pointr[static_cast<std::size_t>(j) + 1]; ++e)
            d(a.rowind[static_cast<std::size_t>(e)], j) += a.value[static_cast<std::size_t>(e)];
    return d;
}

// |sigma u_i| and |sigma v_j| against expected values, to 1e-10 of the largest.
void expect_magnitudes(const SVDRec& r, const Eigen::VectorXd& left, const Eigen::VectorXd& right,
                       const std::string& what)
{
    const double left_scale = left.cwiseAbs().maxCoeff(), right_scale = right.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < left.size(); ++i)
        ASSERT_NEAR(std::fabs(r.S[0] * r.Ut->value[0][i]), std::fabs(left[i]), 1e-10 * left_scale)
            << what << " row " << i;
    for (Eigen::Index j = 0; j < right.size(); ++j)
        ASSERT_NEAR(std::fabs(r.S[0] * r.Vt->value[0][j]), std::fabs(right[j]), 1e-10 * right_scale)
            << what << " column " << j;
}

// r against Eigen's dense SVD of `dense` times factor.
void expect_as_dense_svd(const SVDRec& r, const Eigen::MatrixXd& dense, const std::string& what, double factor = 1.0)
{
    Eigen::JacobiSVD<Eigen::MatrixXd> reference(dense, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const double sigma = reference.singularValues()(0) * factor;
    ASSERT_EQ(r.d, 1);
    ASSERT_EQ(r.Ut->cols, dense.rows());
    ASSERT_EQ(r.Vt->cols, dense.cols());
    EXPECT_NEAR(r.S[0], sigma, 1e-12 * sigma) << what;
    expect_magnitudes(r, sigma * reference.matrixU().col(0), sigma * reference.matrixV().col(0), what);
}

void expect_matches_dense_svd(const SMat& a, const std::string& what, double factor = 1.0)
{
    expect_as_dense_svd(svdLAS2A(a, 1, lone), to_dense(a) / factor, what, factor);
}

// A dominant rank-1 part on a random sparse pattern, plus noise: the top
// singular value stands well apart from the next.
SMat random_with_gap(std::int64_t rows, std::int64_t cols, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), coin(0.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(rows)), y(static_cast<std::size_t>(cols));
    for (double& v : x) v = 1.0 + coin(random);
    for (double& v : y) v = 1.0 + coin(random);
    std::vector<std::vector<double>> m(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(cols)));
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < y.size(); ++j)
            if (coin(random) < 0.3) m[i][j] = x[i] * y[j] + 0.3 * unit(random);
    return csc_from_rows(m, cols);
}

// `dense` stored with repeats: each non-zero entry as two parts that add up
// to it, some zero entries as two that cancel, and each column's entries in
// ascending row order (`sorted`) or shuffled, so that the repeats of a row
// need not be adjacent.
SMat with_repeats(const Eigen::MatrixXd& dense, bool sorted, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> part(-2.0, 2.0);
    std::vector<test::Entry> entries;
    for (Eigen::Index j = 0; j < dense.cols(); ++j) {
        std::vector<test::Entry> column;
        for (Eigen::Index i = 0; i < dense.rows(); ++i) {
            const double p = part(random), v = dense(i, j);
            if (v != 0.0) {
                column.push_back({i, j, p});
                column.push_back({i, j, v - p});
            } else if ((i + j) % 4 == 0) {
                column.push_back({i, j, p});
                column.push_back({i, j, -p});
            }
        }
        if (!sorted) std::shuffle(column.begin(), column.end(), random);
        entries.insert(entries.end(), column.begin(), column.end());
    }
    return csc(dense.rows(), dense.cols(), entries);
}

// The outer product of i % 7 + 1 and j % 3 + 1: exactly rank 1.
Eigen::MatrixXd rank_one(Eigen::Index rows, Eigen::Index cols)
{
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = static_cast<double>((i % 7 + 1) * (j % 3 + 1));
    return m;
}

TEST(RankOneSvd, MatchesDenseSvdOnEveryShape)
{
    struct Row {
        const char* what;
        SMat a;
    };
    const Row rows[] = {
        {"1 x 1", csc_from_rows({{-3}}, 1)},
        {"1 x k", csc_from_rows({{1, 0, 2, 3}}, 4)},
        {"k x 1", csc_from_rows({{1}, {0}, {2}, {2}}, 1)},
        {"rank 1, dense route", csc_from_rows({{1, 2, 0}, {2, 4, 0}, {-3, -6, 0}, {0, 0, 0}}, 3)},
        {"tall, dense route", random_with_gap(200, 20, 1)},
        {"tall, Lanczos route", random_with_gap(300, 60, 2)},
        {"wide, dense route", random_with_gap(25, 300, 3)},
        {"wide, Lanczos route", random_with_gap(80, 400, 4)},
        {"square, Lanczos route", random_with_gap(120, 120, 5)},
    };
    for (const Row& row : rows) expect_matches_dense_svd(row.a, row.what);
}

// An entry stored more than once is the sum of its repeats, on every route
// and on both sides of the dense/Lanczos switch; the first four are exactly
// sigma 3, and those whose repeats all cancel sigma 0.
TEST(RankOneSvd, RepeatedEntriesAddUp)
{
    struct Row {
        const char* what;
        SMat a;
        const char* route;
    };
    const Row rows[] = {
        {"2 + 1 in one cell", csc(3, 1, {{0, 0, 2}, {0, 0, 1}}), "over blocks"},
        {"2 + 1 beside an empty column", csc(3, 2, {{0, 0, 2}, {0, 0, 1}}), "over blocks"},
        {"2 + 1, wide", csc(1, 3, {{0, 0, 0}, {0, 1, 2}, {0, 1, 1}}), "over columns"},
        {"2 + 1, wide, one column held", csc(1, 3, {{0, 1, 2}, {0, 1, 1}}), "over blocks"},
        {"2 - 2 leaves a zero", csc(3, 2, {{0, 0, 2}, {1, 0, 1}, {0, 0, -2}, {2, 1, 3}, {1, 1, 1}}), "over blocks"},
        {"all cancel, in order", csc(3, 2, {{0, 0, 2}, {0, 0, -2}, {2, 1, 1.5}, {2, 1, -1.5}}), "over blocks"},
        {"all cancel, out of order", csc(3, 2, {{0, 0, 2}, {1, 0, 1}, {0, 0, -2}, {1, 0, -1}}), "over blocks"},
        {"all cancel, wide", csc(2, 3, {{0, 0, 1}, {0, 0, -1}, {0, 1, 2}, {1, 1, 1}, {0, 1, -2}, {1, 1, -1},
                                        {1, 2, 0}}),
         "over columns"},
        {"rank 1, dense route", with_repeats(rank_one(30, 8), false, 21), "over blocks"},
        {"rank 1, Lanczos route", with_repeats(rank_one(200, 40), true, 22), "over blocks"},
        {"tall, in order, dense route", with_repeats(to_dense(random_with_gap(40, 12, 23)), true, 23), "over blocks"},
        {"tall, dense route", with_repeats(to_dense(random_with_gap(40, 12, 24)), false, 24), "over blocks"},
        {"wide, dense route", with_repeats(to_dense(random_with_gap(12, 40, 25)), false, 25), "over columns"},
        {"tall, in order, Lanczos route", with_repeats(to_dense(random_with_gap(200, 50, 26)), true, 26), "over blocks"},
        {"tall, Lanczos route", with_repeats(to_dense(random_with_gap(200, 50, 27)), false, 27), "over blocks"},
        {"wide, Lanczos route", with_repeats(to_dense(random_with_gap(50, 200, 28)), false, 28), "over columns"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(test::route_of(*gram_operator(row.a, 1.0, nullptr, lone)), row.route) << row.what;
        expect_matches_dense_svd(row.a, row.what);
    }
}

TEST(RankOneSvd, ExactlyRankOneOnTheLanczosRoute)
{
    std::vector<std::vector<double>> m(400, std::vector<double>(90, 0.0));
    for (std::size_t i = 0; i < m.size(); ++i)
        for (std::size_t j = 0; j < 90; ++j)
            m[i][j] = static_cast<double>(i % 17 + 1) * static_cast<double>(j % 5 + 1);
    expect_matches_dense_svd(csc_from_rows(m, 90), "rank 1, 400 x 90");
}

TEST(RankOneSvd, LargeSparseRankOne)
{
    // u (100000 rows, 2000 non-zero) times v' (3000 columns, 300 non-zero):
    // sigma = |u| |v|, and the magnitudes are |u_i| |v| and |v_j| |u|.
    const std::int64_t rows = 100000, cols = 3000;
    Eigen::VectorXd u = Eigen::VectorXd::Zero(rows), v = Eigen::VectorXd::Zero(cols);
    for (std::int64_t i = 0; i < rows; i += 50) u[i] = 1.0 + static_cast<double>(i % 7);
    for (std::int64_t j = 0; j < cols; j += 10) v[j] = 0.5 + static_cast<double>(j % 3);
    std::vector<test::Entry> entries;
    for (std::int64_t j = 0; j < cols; ++j)
        if (v[j] != 0.0)
            for (std::int64_t i = 0; i < rows; ++i)
                if (u[i] != 0.0) entries.push_back({i, j, u[i] * v[j]});
    const SMat a = csc(rows, cols, entries);
    SVDRec r = svdLAS2A(a, 1, lone);
    const double sigma = u.norm() * v.norm();
    EXPECT_NEAR(r.S[0], sigma, 1e-12 * sigma);
    expect_magnitudes(r, u * v.norm(), v * u.norm(), "100000 x 3000 rank 1");
}

TEST(RankOneSvd, RepeatedTopValueGivesOnlySigma)
{
    for (std::size_t n : {5u, 50u}) {
        std::vector<std::vector<double>> identity(n, std::vector<double>(n, 0.0));
        for (std::size_t i = 0; i < n; ++i) identity[i][i] = 1.0;
        SVDRec r = svdLAS2A(csc_from_rows(identity, static_cast<std::int64_t>(n)), 1, lone);
        EXPECT_NEAR(r.S[0], 1.0, 1e-12) << n;
    }
}

TEST(RankOneSvd, NoStoredValueGivesZero)
{
    SMat empty = csc_from_rows({{0, 0}, {0, 0}, {0, 0}}, 2);
    SMat stored_zeros = csc(3, 2, {{0, 0, 0.0}, {2, 1, -0.0}});
    for (const SMat* a : {&empty, &stored_zeros}) {
        SVDRec r = svdLAS2A(*a, 1, lone);
        EXPECT_EQ(r.S[0], 0.0);
        for (std::int64_t i = 0; i < a->rows; ++i) EXPECT_EQ(r.S[0] * r.Ut->value[0][i], 0.0);
    }
}

TEST(RankOneSvd, ValuesNearTheEndsOfTheDoubleRange)
{
    for (double factor : {1e150, 1e-160, 1e300}) {
        SMat a = random_with_gap(60, 45, 9);
        for (double& v : a.value) v *= factor;
        expect_matches_dense_svd(a, "scaled by " + std::to_string(factor), factor);
    }
}

// Power iteration converges as the ratio of the top two eigenvalues of the
// Gram matrix falls: 1/4 settles in a few dozen steps, 0.999 not within the
// bound, which ends the run with its message. The eigensolver needs no
// steps for either.
TEST(RankOneSvd, PowerIterationWithinItsBound)
{
    SMat settles = csc_from_rows({{1, 0}, {0, 0.5}}, 2);
    EXPECT_NEAR(svd_by_power_iteration(settles, lone).S[0], 1.0, 1e-12);
    SMat close = csc_from_rows({{1, 0}, {0, std::sqrt(0.999)}}, 2);
    EXPECT_EQ(test::failure_of([&] { svd_by_power_iteration(close, lone); }), "quorl: the rank-1 SVD does not converge\n");
    EXPECT_NEAR(svdLAS2A(close, 1, lone).S[0], 1.0, 1e-12);
}

// Only subnormal values: no power of two brings them to 1, and sigma itself
// is subnormal, so it keeps only the bits a subnormal has.
TEST(RankOneSvd, SubnormalValues)
{
    for (std::int64_t cols : {20, 45}) {
        SMat a = random_with_gap(60, cols, 11);
        for (double& v : a.value) v = std::ldexp(v, -1060);
        Eigen::MatrixXd dense = to_dense(a);
        for (Eigen::Index i = 0; i < dense.size(); ++i) dense.data()[i] = std::ldexp(dense.data()[i], 1060);
        const double sigma = Eigen::JacobiSVD<Eigen::MatrixXd>(dense).singularValues()(0);
        EXPECT_NEAR(std::ldexp(svdLAS2A(a, 1, lone).S[0], 1060), sigma, 1e-4 * sigma) << cols << " columns";
    }
}

TEST(RankOneSvd, Deterministic)
{
    SMat a = random_with_gap(150, 70, 12);
    SVDRec first = svdLAS2A(a, 1, lone), second = svdLAS2A(a, 1, lone);
    EXPECT_EQ(first.S, second.S);
    EXPECT_EQ(first.Ut->storage, second.Ut->storage);
}

TEST(TransposeS, MovesEveryValueWithItsRowAndColumn)
{
    // Column 0 holds rows 2 and 0, column 1 is empty, column 2 holds row 0.
    SMat a = csc(3, 3, {{2, 0, 5}, {0, 0, 6}, {0, 2, 7}});
    ASSERT_EQ(a.pointr, (TeamArray<std::int64_t>{0, 2, 2, 3}));
    auto t = svdTransposeS(a);
    EXPECT_EQ(t->rows, 3);
    EXPECT_EQ(t->cols, 3);
    EXPECT_EQ(t->pointr, (TeamArray<std::int64_t>{0, 2, 2, 3}));
    EXPECT_EQ(t->rowind, (TeamArray<std::int64_t>{0, 2, 0}));
    EXPECT_EQ(t->value, (TeamArray<double>{6, 7, 5}));
    EXPECT_EQ(to_dense(*svdTransposeS(*t)), to_dense(a));
}

struct Shape {
    std::int64_t rows, cols;
    bool sorted;  // every column's rows in ascending order, else descending
};

void expect_same_bits(const SVDRec& svd, const SVDRec& expected, const std::string& what)
{
    EXPECT_EQ(svd.S, expected.S) << what;
    EXPECT_EQ(svd.Ut->storage, expected.Ut->storage) << what;
    EXPECT_EQ(svd.Vt->storage, expected.Vt->storage) << what;
}

// A boosted SVD, laid on as the copy is built or onto the copy of the plain
// SVD's operator, gives the bits of the SVD of the boosted matrix itself, on
// both sides of the dense/Lanczos switch, with columns in or out of order.
TEST(BoostedRows, SameBitsAsTheBoostedMatrix)
{
    std::mt19937_64 random(13);
    for (Shape shape : {Shape{80, 10, true}, Shape{80, 10, false}, Shape{300, 60, true}, Shape{300, 60, false},
                        Shape{60, 300, false}}) {
        SMat a = random_csc(shape.rows, shape.cols, shape.sorted, random);
        const test::HandBoost by_hand = test::boost_every(a, 7, 1000.0);
        const RowBoost boost{by_hand.flags, 1000.0};
        const SMat& multiplied = by_hand.multiplied;
        const SVDRec expected = svdLAS2A(multiplied, 1, lone);
        const std::string what = std::to_string(shape.rows) + " x " + std::to_string(shape.cols);
        expect_same_bits(svdLAS2A(*gram_operator(a, gram_scale(a, &boost), &boost, lone), 1), expected, what);

        auto plain = gram_operator(a, lone);
        svdLAS2A(*plain, 1);
        EXPECT_EQ(plain->keeps_copy(), a.cols <= a.rows) << what;
        expect_same_bits(svdLAS2A(*boosted_gram_operator(std::move(plain), a, boost, lone), 1), expected,
                         what + ", from the plain operator");
    }
}

// The boost multiplies every stored part of a boosted row, so a boosted
// entry is 1000 times the sum of its repeats: the SVD is Eigen's of A with
// those rows multiplied, whether the copy is built for the boost or
// rescaled from the plain SVD's.
TEST(BoostedRows, RepeatedEntriesAddUp)
{
    struct Row {
        const char* what;
        SMat a;
    };
    const Row rows[] = {
        {"2 + 1 in a boosted cell", csc(3, 2, {{0, 0, 2}, {1, 1, 1}, {0, 0, 1}})},
        {"2 - 2 in a boosted cell", csc(3, 2, {{0, 0, 2}, {1, 0, 1}, {0, 0, -2}, {1, 1, 3}, {0, 1, 1}})},
        {"dense route, in order", with_repeats(to_dense(random_with_gap(60, 12, 31)), true, 31)},
        {"dense route", with_repeats(to_dense(random_with_gap(60, 12, 32)), false, 32)},
        {"Lanczos route, in order", with_repeats(to_dense(random_with_gap(200, 50, 33)), true, 33)},
        {"Lanczos route", with_repeats(to_dense(random_with_gap(200, 50, 34)), false, 34)},
        {"Lanczos route, wide", with_repeats(to_dense(random_with_gap(50, 200, 35)), false, 35)},
    };
    for (const Row& row : rows) {
        const SMat& a = row.a;
        std::vector<char> flags(static_cast<std::size_t>(a.rows), 0);
        Eigen::MatrixXd dense = to_dense(a);
        for (Eigen::Index r = 0; r < a.rows; r += 3) {
            flags[static_cast<std::size_t>(r)] = 1;
            dense.row(r) *= 1000.0;
        }
        const RowBoost boost{flags, 1000.0};
        expect_as_dense_svd(svdLAS2A(*gram_operator(a, gram_scale(a, &boost), &boost, lone), 1), dense, row.what);
        auto plain = gram_operator(a, lone);
        svdLAS2A(*plain, 1);
        expect_as_dense_svd(svdLAS2A(*boosted_gram_operator(std::move(plain), a, boost, lone), 1), dense,
                            std::string(row.what) + ", from the plain operator");
    }
}

// A copy whose scaled values lost bits below the normal range cannot give
// back the matrix's own values, so it is built afresh for the boost: here a
// weight of 1.2e-10 beside one of 1e300 scales to a subnormal, and boosted it
// would be normal.
TEST(BoostedRows, CopyRescaledOnlyWhereItsScalingDividesBack)
{
    const std::vector<char> flags = {0, 1};
    const RowBoost boost{flags, 1000.0};
    for (double small : {1.2345678901234567e-10, 0.1}) {
        SMat a = csc_from_rows({{1e300}, {small}}, 1);
        auto plain = gram_operator(a, lone);
        ASSERT_TRUE(plain->keeps_copy()) << small;
        EXPECT_EQ(divides_back(a, plain->scale()), small == 0.1) << small;
        expect_same_bits(svdLAS2A(*boosted_gram_operator(std::move(plain), a, boost, lone), 1),
                         svdLAS2A(*gram_operator(a, gram_scale(a, &boost), &boost, lone), 1), std::to_string(small));
    }
}

// Spectra's solver gives Eigen's SVD on every subspace it may be given,
// from the smallest it takes to one larger than the Gram matrix.
TEST(RankOneSvd, OnEverySubspace)
{
    const SMat a = random_with_gap(300, 60, 15);
    for (int subspace : {1, 2, default_subspace, 16, 100})
        expect_as_dense_svd(svdLAS2A(*gram_operator(a, lone), 1, subspace), to_dense(a),
                            "subspace " + std::to_string(subspace));
}

// The guided route gives Eigen's SVD whatever its guide: G itself, which it
// follows in a product or two, or another matrix, with or without a rank-1
// term, whose poor guidance leaves the answer to Spectra's Lanczos solver;
// and so it does where the guide's top is not known.
TEST(GuidedSvd, AsTheDenseSvdWhateverTheGuide)
{
    const SMat a = random_with_gap(300, 60, 16);
    const SMat other = random_with_gap(100, 60, 17);
    const std::unique_ptr<GramOperator> gram = gram_operator(a, lone);
    struct Row {
        const char* what;
        const SMat& part;
        double weight;
        bool top_known;
    };
    const Row rows[] = {
        {"G itself", a, 0.0, true},
        {"another matrix", other, 0.0, true},
        {"another matrix and a rank-1 term", other, 30.0, true},
        {"no top known", a, 0.0, false},
    };
    for (const Row& row : rows) {
        const GramGuide guide(gram_operator(row.part, gram->scale(), nullptr, lone),
                              std::vector<double>(60, 1.0 / std::sqrt(60.0)), row.weight);
        const RoughTop top = row.top_known ? rough_top(guide, 1e-3) : RoughTop{};
        const std::size_t before = gram->products();
        expect_as_dense_svd(svdLAS2A(*gram, 1, guide, top), to_dense(a), row.what);
        if (row.weight == 0.0 && &row.part == &a && row.top_known) {
            EXPECT_LE(gram->products() - before, 4u);
        }
    }
}

// The share of the second eigenvalue of G in the first, on both sides of
// the dense/Lanczos switch: G = diag(1, s, s / 2, ...) for a diagonal A.
TEST(SecondShare, OfTheTwoLeadingEigenvalues)
{
    for (std::int64_t order : {4, 200}) {
        for (double share : {0.0, 0.3, 0.95}) {
            std::vector<test::Entry> entries = {{0, 0, 1.0}};
            for (std::int64_t j = 1; j < order; ++j)
                entries.push_back({j, j, std::sqrt(share / static_cast<double>(j))});
            const SMat a = csc(order, order, entries);
            EXPECT_NEAR(second_share(*gram_operator(a, lone), 1e-8), share, 1e-6) << order << " " << share;
        }
    }
    EXPECT_EQ(second_share(*gram_operator(csc(3, 1, {{0, 0, 2.0}}), lone), 1e-8), 0.0);
}

}  // namespace
}  // namespace quorl
