/*
 * Each pass of the loop makes one product, extends the Lanczos basis, rotates the new column and
 * moves t along one new direction, so a few work vectors suffice. The constructor sizes them, and
 * every solve starts them anew but shares them, so solves on one object must not overlap.
 */
#include "teleport/minres.h"

#include <cmath>

namespace quorl {

Minres::Minres(const TeamVectors& vectors)
    : vectors_(vectors), t_(static_cast<Eigen::Index>(vectors.size())), v_old_(t_.size()), v_(t_.size()),
      p_(t_.size()), w_older_(t_.size()), w_(t_.size())
{
}

// The result refers to t_, which the next call overwrites; b_vector must not be that result, as t
// is zeroed before b is read.
Eigen::VectorXd& Minres::solve(const SymmetricOperator& a, const Eigen::VectorXd& b_vector, int steps, double tolerance)
{
    const double* b = b_vector.data();
    double *t = t_.data(), *v_old = v_old_.data(), *v = v_.data(), *p = p_.data();
    double *w_older = w_older_.data(), *w = w_.data();
    double beta = std::sqrt(vectors_.sum([&](std::size_t i) {
        t[i] = v_old[i] = w_older[i] = w[i] = 0.0;
        v[i] = b[i];
        return v[i] * v[i];
    }));
    if (!(beta > 0.0) || !std::isfinite(beta)) return t_;
    const double first_beta = beta;
    vectors_.each([&](std::size_t i) { v[i] = v[i] / first_beta; });
    double c_old = 1.0, s_old = 0.0, c = 1.0, s = 0.0, eta = beta;
    for (int step = 0; step < steps; ++step) {
        // p = A v - alpha v - beta v_old, the next Lanczos vector times its norm.
        a.perform_op(v, p);
        // On the first step beta is |b|, harmless because v_old is zero.
        const double alpha = vectors_.sum([&](std::size_t i) {
            p[i] = p[i] - beta * v_old[i];
            return v[i] * p[i];
        });
        const double next_beta = std::sqrt(vectors_.sum([&](std::size_t i) {
            p[i] = p[i] - alpha * v[i];
            return p[i] * p[i];
        }));
        // The two rotations before, then the new one, on the new column.
        const double delta = c * alpha - c_old * s * beta;
        const double rho2 = s * alpha + c_old * c * beta;
        const double rho3 = s_old * beta;
        const double rho1 = std::hypot(delta, next_beta);
        // Leaving before the update keeps t at its last finite step.
        if (!(rho1 > 0.0) || !std::isfinite(rho1)) break;
        const double c_new = delta / rho1, s_new = next_beta / rho1, along = c_new * eta;
        const double divisor = next_beta > 0.0 ? next_beta : 1.0;
        vectors_.each([&](std::size_t i) {
            // The oldest direction is overwritten in place, and the swap below makes it the
            // newest.
            w_older[i] = (v[i] - rho3 * w_older[i] - rho2 * w[i]) / rho1;
            t[i] = t[i] + along * w_older[i];
            v_old[i] = v[i];
            v[i] = p[i] / divisor;
        });
        std::swap(w_older, w);
        c_old = c;
        s_old = s;
        c = c_new;
        s = s_new;
        beta = next_beta;
        eta = -s_new * eta;
        // |eta| is the residual's norm: for A = 2I, b = (3, 4), one step gives t = (1.5, 2) and
        // eta 0.
        if (std::fabs(eta) <= tolerance * first_beta || next_beta == 0.0) break;
    }
    return t_;
}

}  // namespace quorl
