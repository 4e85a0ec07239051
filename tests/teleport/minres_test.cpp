#include "teleport/minres.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cstddef>
#include <random>
#include <string>

#include "support/dense_operator.h"
#include "support/test_support.h"

namespace quorl {
namespace {

using test::DenseOperator;

// A symmetric matrix with eigenvalues from -2 to -1 and from 1 to 3, in
// random directions.
Eigen::MatrixXd indefinite(Eigen::Index order, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::MatrixXd q = Eigen::MatrixXd::NullaryExpr(order, order, [&]() { return unit(random); });
    q = Eigen::HouseholderQR<Eigen::MatrixXd>(q).householderQ();
    Eigen::VectorXd values(order);
    for (Eigen::Index i = 0; i < order; ++i) values[i] = i % 2 == 0 ? -1.5 + 0.5 * unit(random) : 2.0 + unit(random);
    return q * values.asDiagonal() * q.transpose();
}

// Solved to the tolerance, t is the dense solution; stopped after a few
// products, its residual is no larger than b's (MINRES's residuals only
// shrink); b = 0 gives t = 0 without a product.
TEST(Minres, SolvesAnIndefiniteSystemOrStopsAtItsBounds)
{
    const Eigen::MatrixXd m = indefinite(60, 3);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(60, -1.0, 2.0);
    const Eigen::VectorXd solution = m.fullPivLu().solve(b);
    const TeamVectors vectors(test::lone_team(), 60);
    Minres minres(vectors);
    struct Row {
        const char* what;
        Eigen::VectorXd b;
        int steps;
        double tolerance;
        int products;  // at most
    };
    const Row rows[] = {
        {"to the tolerance", b, 200, 1e-13, 200},
        {"three steps", b, 3, 1e-13, 3},
        {"a tolerance met at once", b, 200, 2.0, 1},
        {"b = 0", Eigen::VectorXd::Zero(60), 200, 1e-13, 0},
    };
    for (const Row& row : rows) {
        DenseOperator a(m);
        const Eigen::VectorXd t = minres.solve(a, row.b, row.steps, row.tolerance);
        EXPECT_LE(a.products, row.products) << row.what;
        EXPECT_LE((m * t - row.b).norm(), row.b.norm() * (1.0 + 1e-12)) << row.what;
        if (row.steps == 200 && row.tolerance < 1.0) {
            EXPECT_LE((t - (row.b.norm() > 0.0 ? solution : Eigen::VectorXd::Zero(60))).norm(), 1e-10 * solution.norm())
                << row.what;
        }
    }
}

// On a system of an order that pays for eight members, t is the bits of
// one member's.
TEST(Minres, SameBitsOnEveryTeam)
{
    const Eigen::Index order = 3 * static_cast<Eigen::Index>(TeamVectors::entries_per_member) + 5;
    Eigen::VectorXd diagonal(order), b(order);
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (Eigen::Index i = 0; i < order; ++i) {
        diagonal[i] = i % 3 == 0 ? -1.0 + 0.5 * unit(random) : 2.0 + unit(random);
        b[i] = unit(random);
    }
    class Diagonal final : public SymmetricOperator {
    public:
        explicit Diagonal(const Eigen::VectorXd& d) : d_(d) {}
        Eigen::Index size() const override { return d_.size(); }
        void perform_op(const double* x, double* y) const override
        {
            for (Eigen::Index i = 0; i < d_.size(); ++i) y[i] = d_[i] * x[i];
        }

    private:
        const Eigen::VectorXd& d_;
    } a(diagonal);
    Eigen::VectorXd alone;
    for (unsigned members : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(members);
        const TeamVectors vectors(team, static_cast<std::size_t>(order));
        Minres minres(vectors);
        const Eigen::VectorXd t = minres.solve(a, b, 30, 0.0);
        if (members == 1) alone = t;
        else EXPECT_TRUE(t == alone) << members << " members";
    }
}

}  // namespace
}  // namespace quorl
