#include "teleport/gram_guide.h"

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Spectra/JDSymEigsBase.h>
#include <unsupported/Eigen/IterativeSolvers>

#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace quorl {
namespace {

// MINRES solves the correction equation to this share of its right-hand
// side: a step gains no more than C's distance from G allows anyway.
constexpr double correction_tolerance = 1e-3;

// Spectra's search space holds at most this many vectors, then starts again
// from its Ritz vector: its work on the space grows with the square of it.
constexpr Eigen::Index most_vectors = 8;

// G as Spectra's Davidson framework takes it: a block of vectors at a time.
class BlockOperator {
public:
    using Scalar = double;
    explicit BlockOperator(const GramOperator& gram) : gram_(gram) {}
    Eigen::Index rows() const { return gram_.size(); }
    Eigen::Index cols() const { return gram_.size(); }
    Eigen::MatrixXd operator*(const Eigen::Ref<const Eigen::MatrixXd>& x) const
    {
        Eigen::MatrixXd y(x.rows(), x.cols());
        for (Eigen::Index c = 0; c < x.cols(); ++c) gram_.perform_op(x.col(c).data(), y.col(c).data());
        return y;
    }

private:
    const GramOperator& gram_;
};

// (I - u u') (C - theta I) x for x orthogonal to u, as MINRES's vectors
// are: the correction equation's operator, as Eigen's MINRES takes it.
class CorrectionOperator {
public:
    CorrectionOperator(const GramGuide& guide, const Eigen::VectorXd& u, double theta)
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
    const GramGuide& guide_;
    const Eigen::VectorXd& u_;
    double theta_;
};

// Thrown by the correction step where the residual has settled: Spectra's
// framework asks for a correction at every step short of its tolerance, and
// offers no other way to end the search there. It is safe: Spectra asks for
// the correction after it has computed and sorted the step's Ritz pairs and
// before it touches its search space, so the solver holds the pair the
// residual belongs to, whole, and the unwinding passes only through Eigen's
// own objects, which free themselves.
struct Settled {};

// Spectra's Davidson framework for the largest eigenpair, with the guide's
// correction in place of the diagonal one of its own Davidson solver.
class GuidedDavidson final : public Spectra::JDSymEigsBase<GuidedDavidson, BlockOperator> {
public:
    GuidedDavidson(BlockOperator& op, const GramGuide& guide, const GuidedSearch& search)
        : JDSymEigsBase(op, 1, 1, most_vectors), guide_(guide), search_(search)
    {
    }

    // The correction of the leading Ritz pair (theta, u), from t = 0; throws
    // Settled instead where the residual is acceptable and no longer halves.
    Eigen::MatrixXd calculate_correction_vector()
    {
        const double theta = m_ritz_pairs.ritz_values()[0];
        const double residual = m_ritz_pairs.residues().col(0).norm();
        if (residual <= search_.acceptable && residual > last_residual_ / 2) throw Settled{};
        last_residual_ = residual;
        const Eigen::VectorXd u = m_ritz_pairs.ritz_vectors().col(0);
        Eigen::VectorXd rhs = -m_ritz_pairs.residues().col(0);
        rhs -= u.dot(rhs) * u;
        Eigen::VectorXd t = Eigen::VectorXd::Zero(u.size());
        Eigen::Index steps = search_.correction_steps;
        double tolerance = correction_tolerance;
        Eigen::internal::minres(CorrectionOperator(guide_, u, theta), rhs, t, Eigen::IdentityPreconditioner(), steps,
                                tolerance);
        t -= u.dot(t) * u;
        return t;
    }

private:
    const GramGuide& guide_;
    const GuidedSearch& search_;
    double last_residual_ = std::numeric_limits<double>::infinity();
};

}  // namespace

GramGuide::GramGuide(std::unique_ptr<GramOperator> part, std::vector<double> direction, double weight)
    : part_(std::move(part)), direction_(Eigen::Map<const Eigen::VectorXd>(direction.data(), part_->size())),
      weight_(weight)
{
}

void GramGuide::perform_op(const double* x, double* y) const
{
    part_->perform_op(x, y);
    const Eigen::Map<const Eigen::VectorXd> in(x, size());
    Eigen::Map<Eigen::VectorXd> out(y, size());
    out += (weight_ * direction_.dot(in)) * direction_;
}

Eigen::VectorXd guided_top_eigenvector(const GramOperator& gram, const GramGuide& guide, const Eigen::VectorXd& start,
                                       const GuidedSearch& search)
{
    BlockOperator op(gram);
    auto solver = std::make_unique<GuidedDavidson>(op, guide, search);
    const auto leading_vector = [&]() -> Eigen::VectorXd {
        const Eigen::MatrixXd vectors = solver->eigenvectors();
        if (vectors.cols() == 0) return {};
        return vectors.col(0);
    };
    try {
        const Eigen::MatrixXd space = start.normalized();
        solver->compute_with_guess(space, Spectra::SortRule::LargestAlge, search.steps, search.tolerance);
        return leading_vector();
    } catch (const Settled&) {
        return leading_vector();
    } catch (const std::bad_alloc&) {
        // Eigen's resize frees a matrix's old block before it asks for the
        // new one, and keeps the freed pointer where the new one is refused,
        // so destroying the solver could free that block twice: it is left
        // undestroyed, its memory lost to the run that the memory report
        // ends.
        static_cast<void>(solver.release());
        throw;
    } catch (const std::exception&) {
        return {};  // Spectra refuses some operators; the caller's fallback takes over
    }
}

}  // namespace quorl
