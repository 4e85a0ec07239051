#include "teleport/gram_guide.h"

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <unsupported/Eigen/IterativeSolvers>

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

// (I - u u') (C - theta I) x for x orthogonal to u, as MINRES's vectors
// are: the correction equation's operator, as Eigen's MINRES takes it.
class CorrectionOperator {
public:
    CorrectionOperator(const SymmetricOperator& guide, const Eigen::VectorXd& u, double theta)
        : guide_(guide), u_(u), theta_(theta)
    {
    }
    Eigen::Index cols() const { return guide_.size(); }
    Eigen::VectorXd operator*(const Eigen::VectorXd& x) const
    {
        Eigen::VectorXd y(x.size());
        guide_.perform_op(x.data(), y.data());
        y -= theta_ * x;
        y -= u_.dot(y) * u_;
        return y;
    }

private:
    const SymmetricOperator& guide_;
    const Eigen::VectorXd& u_;
    double theta_;
};

// The correction t for the Ritz pair (theta, u) with residual r, from t = 0.
Eigen::VectorXd correction(const SymmetricOperator& guide, double theta, const Eigen::VectorXd& u,
                           const Eigen::VectorXd& r, int steps)
{
    Eigen::VectorXd rhs = -r;
    rhs -= u.dot(rhs) * u;
    Eigen::VectorXd t = Eigen::VectorXd::Zero(u.size());
    Eigen::Index iterations = steps;
    double tolerance = correction_tolerance;
    Eigen::internal::minres(CorrectionOperator(guide, u, theta), rhs, t, Eigen::IdentityPreconditioner(), iterations,
                            tolerance);
    t -= u.dot(t) * u;
    return t;
}

// The leading Ritz pair of G on a search space, its product with G and its
// residual G u - theta u.
struct RitzPair {
    double theta = 0.0;
    Eigen::VectorXd u, gu, residual;
};

// The search space: orthonormal vectors V, their products W = G V and
// H = V' G V, each sized once for the most vectors it holds.
class SearchSpace {
public:
    explicit SearchSpace(const GramOperator& gram)
        : gram_(gram), v_(gram.size(), most_vectors), w_(gram.size(), most_vectors), h_(most_vectors, most_vectors)
    {
    }

    bool full() const { return k_ == most_vectors; }

    // Adds x, made orthogonal to the space (twice, for the rounding), at the
    // cost of one product of G; false where nothing of x is left.
    bool add(Eigen::VectorXd x)
    {
        const double before = x.norm();
        if (!std::isfinite(before) || !(before > 0.0)) return false;
        for (int pass = 0; pass < 2 && k_ > 0; ++pass) {
            const Eigen::VectorXd along = v_.leftCols(k_).transpose() * x;
            x -= v_.leftCols(k_) * along;
        }
        const double after = x.norm();
        if (!(after > new_share * before)) return false;
        v_.col(k_) = x / after;
        gram_.perform_op(v_.col(k_).data(), w_.col(k_).data());
        const Eigen::VectorXd column = v_.leftCols(k_ + 1).transpose() * w_.col(k_);
        h_.block(0, k_, k_ + 1, 1) = column;
        h_.block(k_, 0, 1, k_ + 1) = column.transpose();
        ++k_;
        return true;
    }

    // The space becomes the Ritz vector alone, whose product it has.
    void restart(const RitzPair& ritz)
    {
        const double norm = ritz.u.norm();
        v_.col(0) = ritz.u / norm;
        w_.col(0) = ritz.gu / norm;
        h_(0, 0) = v_.col(0).dot(w_.col(0));
        k_ = 1;
    }

    // The leading Ritz pair, by Eigen's dense solver on H; false where it
    // finds none.
    bool leading(RitzPair& ritz) const
    {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(h_.topLeftCorner(k_, k_));
        if (solver.info() != Eigen::Success) return false;
        const Eigen::VectorXd y = solver.eigenvectors().col(k_ - 1);
        RitzPair next{solver.eigenvalues()[k_ - 1], v_.leftCols(k_) * y, w_.leftCols(k_) * y, {}};
        next.residual = next.gu - next.theta * next.u;
        if (!next.residual.allFinite()) return false;
        ritz = std::move(next);
        return true;
    }

private:
    const GramOperator& gram_;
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
    SearchSpace space(gram);
    if (!space.add(start)) return result;
    int products = 1;
    double last_residual = std::numeric_limits<double>::infinity();
    RitzPair ritz;
    while (true) {
        if (!space.leading(ritz)) {
            result.exit = GuidedExit::no_direction;
            break;
        }
        const double residual = ritz.residual.norm();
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
        Eigen::VectorXd t = correction(guide, ritz.theta, ritz.u, ritz.residual, search.correction_steps);
        if (space.full()) space.restart(ritz);
        if (!space.add(std::move(t))) {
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
