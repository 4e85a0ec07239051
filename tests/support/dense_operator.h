// A dense symmetric matrix as an operator, for the solvers' unit tests.
#pragma once

#include <Eigen/Core>

#include <utility>

#include "teleport/gram.h"

namespace quorl::test {

// Its products counted.
class DenseOperator final : public SymmetricOperator {
public:
    explicit DenseOperator(Eigen::MatrixXd m) : m_(std::move(m)) {}
    Eigen::Index size() const override { return m_.rows(); }
    void perform_op(const double* x, double* y) const override
    {
        ++products;
        Eigen::Map<Eigen::VectorXd>(y, size()) = m_ * Eigen::Map<const Eigen::VectorXd>(x, size());
    }
    mutable int products = 0;

private:
    Eigen::MatrixXd m_;
};

}  // namespace quorl::test
