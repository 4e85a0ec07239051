#include "teleport/top_look.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "support/csc.h"
#include "support/dense_operator.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::DenseOperator;

ThreadTeam& lone = test::lone_team();

// A symmetric matrix of these eigenvalues in random directions.
Eigen::MatrixXd with_spectrum(const Eigen::VectorXd& values, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Eigen::Index order = values.size();
    Eigen::MatrixXd q = Eigen::MatrixXd::NullaryExpr(order, order, [&]() { return unit(random); });
    q = Eigen::HouseholderQR<Eigen::MatrixXd>(q).householderQ();
    return q * values.asDiagonal() * q.transpose();
}

// The spectrum 0 to `rest` over `order` values, the top two replaced.
Eigen::VectorXd spectrum(Eigen::Index order, double rest, double second, double top)
{
    Eigen::VectorXd values = Eigen::VectorXd::LinSpaced(order, 0.0, rest);
    values[order - 2] = second;
    values[order - 1] = top;
    return values;
}

// The top of Eigen's dense solver, where it stands apart and where the
// space must restart many times for it; where the order is below the
// space's size, the whole space is found. The look stops at the residual it
// is asked for.
TEST(TopLook, FindsTheDenseTop)
{
    struct Row {
        const char* what;
        Eigen::VectorXd values;
    };
    const Row rows[] = {
        {"a top that stands apart", spectrum(200, 1.0, 1.5, 4.0)},
        {"a top 2 % above the second", spectrum(300, 0.9, 0.98, 1.0)},
        {"an order below the space's", spectrum(5, 1.0, 2.0, 3.0)},
    };
    for (const Row& row : rows) {
        const Eigen::MatrixXd m = with_spectrum(row.values, 3);
        const DenseOperator op(m);
        const double lambda = row.values.maxCoeff();
        const TopLook top = top_look(op, lone, 1e-9, 5000);
        ASSERT_EQ(top.vector.size(), op.size()) << row.what;
        EXPECT_NEAR(top.vector.norm(), 1.0, 1e-12) << row.what;
        EXPECT_LE((m * top.vector - top.value * top.vector).norm(), 1.01e-9 * top.value) << row.what;
        EXPECT_NEAR(top.value, lambda, 1e-12 * lambda) << row.what;
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(m);
        EXPECT_NEAR(std::fabs(top.vector.dot(dense.eigenvectors().col(op.size() - 1))), 1.0, 1e-12) << row.what;
    }
}

// No top is found where it is not positive, where the products are not
// finite, or where the products allowed run out first.
TEST(TopLook, FindsNoneWhereThereIsNoneToHave)
{
    struct Row {
        const char* what;
        Eigen::MatrixXd m;
        int products;
    };
    const Row rows[] = {
        {"a zero matrix", Eigen::MatrixXd::Zero(40, 40), 100},
        {"a negative definite one", -with_spectrum(spectrum(40, 1.0, 2.0, 3.0), 4), 100},
        {"a matrix of NaN", Eigen::MatrixXd::Constant(40, 40, std::numeric_limits<double>::quiet_NaN()), 100},
        {"three products", with_spectrum(spectrum(300, 0.9, 0.98, 1.0), 3), 3},
    };
    for (const Row& row : rows) {
        const DenseOperator op(row.m);
        const TopLook top = top_look(op, lone, 1e-9, row.products);
        EXPECT_EQ(top.vector.size(), 0) << row.what;
        EXPECT_LE(op.products, row.products) << row.what;
    }
}

// The look at an operator of an order that pays for eight members, through
// several restarts, is the bits of one member's.
TEST(TopLook, SameBitsOnEveryTeam)
{
    // D + u u', D's entries from 0 to 1 and |u| 2, each product's dot in
    // index order.
    class DiagonalAndRankOne final : public SymmetricOperator {
    public:
        explicit DiagonalAndRankOne(Eigen::Index order)
            : d_(Eigen::VectorXd::LinSpaced(order, 0.0, 1.0)), u_(2.0 * fixed_start(order).normalized())
        {
        }
        Eigen::Index size() const override { return d_.size(); }
        void perform_op(const double* x, double* y) const override
        {
            double along = 0.0;
            for (Eigen::Index i = 0; i < size(); ++i) along = along + u_[i] * x[i];
            for (Eigen::Index i = 0; i < size(); ++i) y[i] = d_[i] * x[i] + along * u_[i];
        }

    private:
        Eigen::VectorXd d_, u_;
    } op(8 * static_cast<Eigen::Index>(TeamVectors::entries_per_member) + 3);
    TopLook alone;
    for (unsigned members : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(members);
        TopLook top = top_look(op, team, 1e-10, 5000);
        ASSERT_EQ(top.vector.size(), op.size()) << members << " members";
        if (members == 1) alone = std::move(top);
        else {
            EXPECT_EQ(top.value, alone.value) << members << " members";
            EXPECT_TRUE(top.vector == alone.vector) << members << " members";
        }
    }
}

// The share of the second eigenvalue in the first, where the order is below
// the space's and where the space restarts: G = diag(1, s, s / 2, ...) of a
// diagonal A; one eigenvalue has no second.
TEST(TopLook, SecondShareOfTheTwoLeadingEigenvalues)
{
    for (std::int64_t order : {4, 200}) {
        for (double share : {0.0, 0.3, 0.95}) {
            std::vector<test::Entry> entries = {{0, 0, 1.0}};
            for (std::int64_t j = 1; j < order; ++j)
                entries.push_back({j, j, std::sqrt(share / static_cast<double>(j))});
            const std::unique_ptr<GramOperator> gram = gram_operator(test::csc(order, order, entries), lone);
            const TopLook top = top_look(*gram, lone, 1e-8, 5000, 2);
            EXPECT_NEAR(top.second_share(), share, 1e-6) << order << " " << share;
        }
    }
    const std::unique_ptr<GramOperator> one = gram_operator(test::csc(3, 1, {{0, 0, 2.0}}), lone);
    EXPECT_EQ(top_look(*one, lone, 1e-8, 5000, 2).second_share(), 0.0);
}

}  // namespace
}  // namespace quorl
