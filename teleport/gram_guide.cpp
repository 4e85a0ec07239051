#include "teleport/gram_guide.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/limits.h"
#include "teleport/minres.h"
#include "teleport/top_look.h"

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
// A looser start costs the search a product of G more, a closer one more
// products of the guide than it spares.
constexpr double look_tolerance = 1e-5;
// Where the check refuses the search's answer, Lanczos keeps this many.
constexpr int fallback_subspace = 16;

// (I - u u') (C - theta I) on vectors orthogonal to u: the operator of the
// correction equation for the Ritz pair (theta, u).
class CorrectionOperator final : public SymmetricOperator {
public:
    CorrectionOperator(const SymmetricOperator& guide, const TeamVectors& vectors, const Eigen::VectorXd& u,
                       double theta)
        : guide_(guide), vectors_(vectors), u_(u), theta_(theta)
    {
    }

    Eigen::Index size() const override { return guide_.size(); }
    void perform_op(const double* x, double* y) const override
    {
        guide_.perform_op(x, y);
        const double* u = u_.data();
        const double along = vectors_.sum([&](std::size_t i) {
            y[i] = y[i] - theta_ * x[i];
            return u[i] * y[i];
        });
        vectors_.each([&](std::size_t i) { y[i] = y[i] - along * u[i]; });
    }

private:
    const SymmetricOperator& guide_;
    const TeamVectors& vectors_;
    const Eigen::VectorXd& u_;
    double theta_;
};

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

// The correction t for a Ritz pair, orthogonal to its vector u: MINRES
// from t = 0 on the correction equation, whose right-hand side -(I - u u') r
// goes into `rhs`.
Eigen::VectorXd& correction(Minres& minres, const SymmetricOperator& guide, const TeamVectors& vectors,
                            const RitzPair& ritz, Eigen::VectorXd& rhs, int steps)
{
    const double *u = ritz.u.data(), *r = ritz.residual.data();
    double* b = rhs.data();
    const double ur = vectors.dot(u, r);
    vectors.each([&](std::size_t i) { b[i] = ur * u[i] - r[i]; });
    Eigen::VectorXd& t = minres.solve(CorrectionOperator(guide, vectors, ritz.u, ritz.theta), rhs, steps,
                                      correction_tolerance);
    double* x = t.data();
    const double ut = vectors.dot(u, x);
    vectors.each([&](std::size_t i) { x[i] = x[i] - ut * u[i]; });
    return t;
}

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
    Minres minres(vectors);
    Eigen::VectorXd rhs(gram.size());
    int products = 1;
    double last_residual = std::numeric_limits<double>::infinity();
    RitzPair ritz(gram.size()), next(gram.size());
    bool found = false;
    while (true) {
        if (!space.leading(next)) {
            result.exit = GuidedExit::no_direction;
            break;
        }
        std::swap(ritz, next);
        found = true;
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
        Eigen::VectorXd& t = correction(minres, guide, vectors, ritz, rhs, search.correction_steps);
        if (space.full()) space.restart(ritz);
        if (!space.add(t)) {
            result.exit = GuidedExit::no_direction;
            break;
        }
        ++products;
    }
    // Without a Ritz pair (the first was not finite) there is no candidate.
    if (found) result.vector = std::move(ritz.u);
    return result;
}

GuidedSolver::GuidedSolver(std::unique_ptr<GramGuide> guide, ThreadTeam& team)
    : guide_(std::move(guide)),
      top_(top_look(*guide_, team, look_tolerance, most_look_products)),
      lanczos_(fallback_subspace)
{
}

// The guide's top eigenvalue stands close to G's and scales the tolerances.
Eigen::VectorXd GuidedSolver::top_eigenvector(const GramOperator& gram) const
{
    last_exit_ = GuidedExit::no_start;
    if (top_.vector.size() != gram.size()) return {};
    const double lambda_guess = top_.value;
    const GuidedSearch search{solver_tolerance * lambda_guess, guided_acceptable * lambda_guess, guided_steps,
                              correction_steps_for(gram, *guide_)};
    GuidedResult result = guided_search(gram, *guide_, top_.vector, search);
    last_exit_ = result.exit;
    return std::move(result.vector);
}

}  // namespace quorl
