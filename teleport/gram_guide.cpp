#include "teleport/gram_guide.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/limits.h"

namespace quorl {
namespace {

// MINRES solves the correction equation to this share of its right-hand
// side: a step gains no more than C's distance from G allows anyway.
constexpr double correction_tolerance = 1e-3;

// The search space holds at most this many vectors, then starts again from
// its Ritz vector: its work on the space grows with the square of it.
constexpr Eigen::Index most_vectors = 8;

// A correction leaves nothing new where less than this share of it stands
// outside the search space.
constexpr double new_share = 1e-10;

// The search ends where the rounding of the products holds the residual
// (from 1e-14 to 1.4e-13 of lambda on the bench's bundles) within a quarter
// of what the check accepts. It takes at most `guided_steps` products of G,
// each correction costing about one at most: at least a few and at most
// `correction_steps` of the guide's.
constexpr double guided_acceptable = accepted_residual / 4;
constexpr int guided_steps = small_limits ? 10 : 20;
constexpr int fewest_correction_steps = 4;
constexpr int correction_steps = 40;

// The guide's dominant eigenvector, roughly: a few dozen of its products.
constexpr double rough_tolerance = 1e-3;
// Where the check refuses the search's answer, Lanczos keeps this many.
constexpr int fallback_subspace = 16;

// The correction t for a Ritz pair (theta, u) with residual r: the
// correction equation solved roughly from t = 0 by MINRES, its operator
// (I - u u') (C - theta I) on vectors orthogonal to u, each step one
// product of the guide and a few passes over the team's vectors. Its
// vectors are sized once for all the corrections of a search.
class Correction {
public:
    Correction(const SymmetricOperator& guide, const TeamVectors& vectors)
        : guide_(guide), vectors_(vectors), t_(guide.size()), v_old_(guide.size()), v_(guide.size()),
          p_(guide.size()), w_older_(guide.size()), w_(guide.size())
    {
    }

    // t, orthogonal to u, after at most `steps` products of the guide.
    const Eigen::VectorXd& solve(double theta, const Eigen::VectorXd& u, const Eigen::VectorXd& r, int steps);

private:
    const SymmetricOperator& guide_;
    const TeamVectors& vectors_;
    Eigen::VectorXd t_, v_old_, v_, p_, w_older_, w_;
};

// MINRES by the Lanczos steps of the operator from b = -(I - u u') r, each
// followed by the Givens rotation that keeps the tridiagonal's QR
// factorisation, so that |eta| is the residual's norm; it stops at
// correction_tolerance of |b|.
const Eigen::VectorXd& Correction::solve(double theta, const Eigen::VectorXd& u_vector, const Eigen::VectorXd& r_vector,
                                         int steps)
{
    const double *u = u_vector.data(), *r = r_vector.data();
    double *t = t_.data(), *v_old = v_old_.data(), *v = v_.data(), *p = p_.data();
    const double ur = vectors_.dot(u, r);
    double beta = std::sqrt(vectors_.sum([&](std::size_t i) {
        t[i] = v_old[i] = w_older_[Eigen::Index(i)] = w_[Eigen::Index(i)] = 0.0;
        v[i] = ur * u[i] - r[i];
        return v[i] * v[i];
    }));
    if (!(beta > 0.0) || !std::isfinite(beta)) return t_;
    const double first_beta = beta;
    vectors_.each([&](std::size_t i) { v[i] = v[i] / first_beta; });
    double c_old = 1.0, s_old = 0.0, c = 1.0, s = 0.0, eta = beta;
    for (int step = 0; step < steps; ++step) {
        guide_.perform_op(v, p);
        const double up = vectors_.sum([&](std::size_t i) {
            p[i] = p[i] - theta * v[i];
            return u[i] * p[i];
        });
        const double alpha = vectors_.sum([&](std::size_t i) {
            p[i] = p[i] - up * u[i] - beta * v_old[i];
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
        if (!(rho1 > 0.0) || !std::isfinite(rho1)) break;
        const double c_new = delta / rho1, s_new = next_beta / rho1, along = c_new * eta;
        const double divisor = next_beta > 0.0 ? next_beta : 1.0;
        double *w_older = w_older_.data(), *w = w_.data();
        vectors_.each([&](std::size_t i) {
            w_older[i] = (v[i] - rho3 * w_older[i] - rho2 * w[i]) / rho1;
            t[i] = t[i] + along * w_older[i];
            v_old[i] = v[i];
            v[i] = p[i] / divisor;
        });
        w_older_.swap(w_);
        c_old = c;
        s_old = s;
        c = c_new;
        s = s_new;
        beta = next_beta;
        eta = -s_new * eta;
        if (std::fabs(eta) <= correction_tolerance * first_beta || next_beta == 0.0) break;
    }
    const double ut = vectors_.dot(u, t);
    vectors_.each([&](std::size_t i) { t[i] = t[i] - ut * u[i]; });
    return t_;
}

// The leading Ritz pair of G on a search space: theta, u, G u and the
// residual G u - theta u with its norm.
struct RitzPair {
    explicit RitzPair(Eigen::Index size) : u(size), gu(size), residual(size) {}
    double theta = 0.0;
    double residual_norm = 0.0;
    Eigen::VectorXd u, gu, residual;
};

// The search space: orthonormal vectors V, their products W = G V and
// H = V' G V, each sized once for the most vectors it holds.
class SearchSpace {
public:
    SearchSpace(const GramOperator& gram, const TeamVectors& vectors)
        : gram_(gram), vectors_(vectors), v_(gram.size(), most_vectors), w_(gram.size(), most_vectors),
          h_(most_vectors, most_vectors)
    {
    }

    bool full() const { return k_ == most_vectors; }

    // Adds x, made orthogonal to the space (twice, for the rounding), at the
    // cost of one product of G; false where nothing of x is left.
    bool add(const Eigen::VectorXd& x)
    {
        double* into = v_.col(k_).data();
        const double before = std::sqrt(vectors_.sum([&](std::size_t i) {
            into[i] = x[Eigen::Index(i)];
            return into[i] * into[i];
        }));
        if (!std::isfinite(before) || !(before > 0.0)) return false;
        for (int pass = 0; pass < 2 && k_ > 0; ++pass) {
            double along[most_vectors];
            for (Eigen::Index j = 0; j < k_; ++j) along[j] = vectors_.dot(v_.col(j).data(), into);
            vectors_.each([&](std::size_t i) {
                for (Eigen::Index j = 0; j < k_; ++j) into[i] = into[i] - along[j] * v_(Eigen::Index(i), j);
            });
        }
        const double after = vectors_.norm(into);
        if (!(after > new_share * before)) return false;
        vectors_.each([&](std::size_t i) { into[i] = into[i] / after; });
        gram_.perform_op(into, w_.col(k_).data());
        for (Eigen::Index j = 0; j <= k_; ++j) h_(j, k_) = h_(k_, j) = vectors_.dot(v_.col(j).data(), w_.col(k_).data());
        ++k_;
        return true;
    }

    // The space becomes the Ritz vector alone, whose product it has.
    void restart(const RitzPair& ritz)
    {
        const double norm = vectors_.norm(ritz.u.data());
        double *v = v_.col(0).data(), *w = w_.col(0).data();
        vectors_.each([&](std::size_t i) {
            v[i] = ritz.u[Eigen::Index(i)] / norm;
            w[i] = ritz.gu[Eigen::Index(i)] / norm;
        });
        h_(0, 0) = vectors_.dot(v, w);
        k_ = 1;
    }

    // The leading Ritz pair into `ritz`, by Eigen's dense solver on H;
    // false where it finds none.
    bool leading(RitzPair& ritz) const
    {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(h_.topLeftCorner(k_, k_));
        if (solver.info() != Eigen::Success) return false;
        const Eigen::VectorXd y = solver.eigenvectors().col(k_ - 1);
        const double theta = solver.eigenvalues()[k_ - 1];
        double *u = ritz.u.data(), *gu = ritz.gu.data(), *residual = ritz.residual.data();
        const double norm = std::sqrt(vectors_.sum([&](std::size_t i) {
            u[i] = gu[i] = 0.0;
            for (Eigen::Index j = 0; j < k_; ++j) {
                u[i] = u[i] + v_(Eigen::Index(i), j) * y[j];
                gu[i] = gu[i] + w_(Eigen::Index(i), j) * y[j];
            }
            residual[i] = gu[i] - theta * u[i];
            return residual[i] * residual[i];
        }));
        if (!std::isfinite(norm)) return false;
        ritz.theta = theta;
        ritz.residual_norm = norm;
        return true;
    }

private:
    const GramOperator& gram_;
    const TeamVectors& vectors_;
    Eigen::MatrixXd v_, w_, h_;
    Eigen::Index k_ = 0;
};

// The guide's products against G's: how many a correction may make.
int correction_steps_for(const GramOperator& gram, const GramGuide& guide)
{
    const std::size_t share = gram.walked_bytes() / std::max<std::size_t>(1, guide.walked_bytes());
    return static_cast<int>(std::clamp<std::size_t>(share, fewest_correction_steps, correction_steps));
}

}  // namespace

const char* exit_name(GuidedExit exit)
{
    switch (exit) {
        case GuidedExit::settled: return "settled";
        case GuidedExit::stopped_halving: return "stopped halving";
        case GuidedExit::out_of_steps: return "out of steps";
        case GuidedExit::no_direction: return "no direction";
        case GuidedExit::no_start: return "no start";
    }
    return "unknown";
}

GuidedResult guided_search(const GramOperator& gram, const SymmetricOperator& guide, const Eigen::VectorXd& start,
                           const GuidedSearch& search)
{
    GuidedResult result;
    if (start.size() != gram.size()) return result;
    const TeamVectors vectors(gram.team(), static_cast<std::size_t>(gram.size()));
    SearchSpace space(gram, vectors);
    if (!space.add(start)) return result;
    Correction correction(guide, vectors);
    int products = 1;
    double last_residual = std::numeric_limits<double>::infinity();
    RitzPair ritz(gram.size()), next(gram.size());
    while (true) {
        if (!space.leading(next)) {
            result.exit = GuidedExit::no_direction;
            break;
        }
        std::swap(ritz, next);
        const double residual = ritz.residual_norm;
        if (residual <= search.tolerance) {
            result.exit = GuidedExit::settled;
            break;
        }
        if (residual <= search.acceptable && residual > last_residual / 2) {
            result.exit = GuidedExit::stopped_halving;
            break;
        }
        if (products >= search.steps) {
            result.exit = GuidedExit::out_of_steps;
            break;
        }
        last_residual = residual;
        const Eigen::VectorXd& t = correction.solve(ritz.theta, ritz.u, ritz.residual, search.correction_steps);
        if (space.full()) space.restart(ritz);
        if (!space.add(t)) {
            result.exit = GuidedExit::no_direction;
            break;
        }
        ++products;
    }
    result.vector = std::move(ritz.u);
    return result;
}

GuidedSolver::GuidedSolver(std::unique_ptr<GramGuide> guide)
    : guide_(std::move(guide)), top_(rough_top(*guide_, rough_tolerance)), lanczos_(fallback_subspace)
{
}

// The guide's top eigenvalue stands close to G's and scales the tolerances.
Eigen::VectorXd GuidedSolver::top_eigenvector(const GramOperator& gram) const
{
    last_exit_ = GuidedExit::no_start;
    if (top_.vector.size() != gram.size() || top_.values.size() == 0 || !(top_.values[0] > 0.0)) return {};
    const double lambda_guess = top_.values[0];
    const GuidedSearch search{solver_tolerance * lambda_guess, guided_acceptable * lambda_guess, guided_steps,
                              correction_steps_for(gram, *guide_)};
    GuidedResult result = guided_search(gram, *guide_, top_.vector, search);
    last_exit_ = result.exit;
    return std::move(result.vector);
}

}  // namespace quorl
