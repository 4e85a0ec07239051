#include "teleport/svd.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "teleport/gram.h"
#include "teleport/gram_guide.h"
#include "support/csc.h"
#include "support/dense_svd.h"
#include "support/gram_route.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::csc;
using test::csc_from_rows;
using test::random_csc;
using test::random_with_gap;
using test::with_repeats;
using test::to_dense;
using test::expect_as_dense_svd;
using test::expect_magnitudes;

ThreadTeam& lone = test::lone_team();

void expect_matches_dense_svd(const SMat& a, const std::string& what, double factor = 1.0)
{
    expect_as_dense_svd(svdLAS2A(a, 1, lone), to_dense(a) / factor, what, factor);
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

// A solver whose answer is fixed, and its fallback.
class FixedAnswer final : public TopSolver {
public:
    explicit FixedAnswer(Eigen::VectorXd answer, const TopSolver* fallback = nullptr)
        : answer_(std::move(answer)), fallback_(fallback)
    {
    }
    Eigen::VectorXd top_eigenvector(const GramOperator&) const override { return answer_; }
    const TopSolver* fallback() const override { return fallback_; }

private:
    Eigen::VectorXd answer_;
    const TopSolver* fallback_;
};

// Power iteration converges as the ratio of the top two eigenvalues of the
// Gram matrix falls: 1/4 settles in a few dozen steps, 0.999 not within the
// bound, which ends the run with its message. The eigensolver needs no
// steps for either.
TEST(RankOneSvd, PowerIterationWithinItsBound)
{
    const FixedAnswer none(Eigen::VectorXd{});
    SMat settles = csc_from_rows({{1, 0}, {0, 0.5}}, 2);
    EXPECT_NEAR(rank1_svd(*gram_operator(settles, lone), none).S[0], 1.0, 1e-12);
    SMat close = csc_from_rows({{1, 0}, {0, std::sqrt(0.999)}}, 2);
    EXPECT_EQ(test::failure_of([&] { rank1_svd(*gram_operator(close, lone), none); }), "quorl: the rank-1 SVD does not converge\n");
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

// Spectra's solver gives Eigen's SVD on every subspace it may be given,
// from the smallest it takes to one larger than the Gram matrix.
TEST(RankOneSvd, OnEverySubspace)
{
    const SMat a = random_with_gap(300, 60, 15);
    for (int subspace : {1, 2, default_subspace, 16, 100})
        expect_as_dense_svd(rank1_svd(*gram_operator(a, lone), LanczosSolver(subspace)), to_dense(a),
                            "subspace " + std::to_string(subspace));
}

// The SVD asks each solver of the chain in turn for an answer the check
// takes, then power iteration, and gives Eigen's SVD whichever answers.
TEST(RankOneSvd, EachSolverOfTheChainInTurnThenPowerIteration)
{
    const SMat a = random_with_gap(300, 60, 20);
    const std::unique_ptr<GramOperator> gram = gram_operator(a, lone);
    Eigen::JacobiSVD<Eigen::MatrixXd> reference(to_dense(a), Eigen::ComputeThinV);
    const FixedAnswer right(reference.matrixV().col(0));
    const FixedAnswer wrong(Eigen::VectorXd::Ones(60)), none(Eigen::VectorXd{});
    const FixedAnswer wrong_then_right(wrong.top_eigenvector(*gram), &right);
    const FixedAnswer none_then_right(Eigen::VectorXd{}, &right);
    const FixedAnswer wrong_twice(wrong.top_eigenvector(*gram), &wrong);
    struct Row {
        const char* what;
        const TopSolver& first;
        const TopSolver* accepted;  // none for power iteration
    };
    const Row rows[] = {
        {"the first's answer", right, &right},
        {"a wrong answer, then the right one", wrong_then_right, &right},
        {"none, then the right one", none_then_right, &right},
        {"two wrong answers, then power iteration", wrong_twice, nullptr},
        {"none at all, then power iteration", none, nullptr},
    };
    for (const Row& row : rows) {
        SvdTrace trace;
        expect_as_dense_svd(rank1_svd(*gram, row.first, &trace), to_dense(a), row.what);
        EXPECT_EQ(trace.accepted, row.accepted) << row.what;
        EXPECT_EQ(trace.power_iteration, row.accepted == nullptr) << row.what;
    }
}

}  // namespace
}  // namespace quorl
