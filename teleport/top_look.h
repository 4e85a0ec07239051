// A rough look at the top of a symmetric operator: its largest eigenvalue
// and a unit eigenvector of it, to a loose tolerance, for the guided
// search's start (teleport/gram_guide.h), or its two largest eigenvalues,
// by which the shift picks Lanczos's subspace (teleport/shift.h).
//
// A Lanczos loop of our own over the team's vectors
// (teleport/team_vector.h), restarted thick: once the space holds its most
// vectors it keeps its leading Ritz vectors and the last Lanczos vector,
// and goes on from them. Each new vector loses its parts along the vectors
// the recurrence couples it to, then along the whole space once more for
// the rounding, all the dots in one pass over the space; so its work on
// vectors is shared as the products are, and is the same bits on every
// team.
#pragma once

#include <Eigen/Core>

#include <cstddef>

#include "core/limits.h"
#include "core/thread_team.h"
#include "teleport/gram.h"

namespace quorl {

struct TopLook {
    double value = 0.0;      // the largest eigenvalue, roughly
    double second = 0.0;     // the second, where two were asked for and the order has two
    Eigen::VectorXd vector;  // a unit eigenvector of the largest; empty where none is found
    // second / value in [0, 1]; 0 where there is no second.
    double second_share() const;
};

// A look's bound on its products: far more than the few dozen it takes.
inline constexpr int most_look_products = small_limits ? 200 : 5000;

// The `pairs` (1 or 2) leading eigenpairs from the fixed start, until the
// residual of each Ritz pair is at most `tolerance` times the largest
// value, in at most `most_products` products of `op`. None is found where
// that does not come, or where the top is not positive.
TopLook top_look(const SymmetricOperator& op, ThreadTeam& team, double tolerance, int most_products,
                 int pairs = 1);

// A fixed pseudo-random start in (-0.5, 0.5): runs are reproducible.
Eigen::VectorXd fixed_start(Eigen::Index size);

}  // namespace quorl
