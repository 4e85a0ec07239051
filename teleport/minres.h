// MINRES for a symmetric, possibly indefinite system A t = b, from t = 0,
// over the team's vectors (teleport/team_vector.h): the Lanczos steps of A
// from b, each followed by the Givens rotation that keeps the tridiagonal's
// QR factorisation, so that the residual's norm is known at every step
// without another product. Its vectors are sized once, for all the systems
// it solves.
#pragma once

#include <Eigen/Core>

#include "teleport/gram.h"
#include "teleport/team_vector.h"

namespace quorl {

class Minres {
public:
    // For systems of the vectors' order.
    explicit Minres(const TeamVectors& vectors);

    // t, after at most `steps` products of `a`, or once the residual is at
    // most `tolerance` times |b|; 0 where b is 0 or not finite.
    Eigen::VectorXd& solve(const SymmetricOperator& a, const Eigen::VectorXd& b, int steps, double tolerance);

private:
    const TeamVectors& vectors_;
    Eigen::VectorXd t_, v_old_, v_, p_, w_older_, w_;
};

}  // namespace quorl
