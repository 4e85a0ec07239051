#include "teleport/svd.h"

#include <Eigen/Dense>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/failure.h"
#include "core/limits.h"
#include "teleport/team_vector.h"
#include "teleport/top_look.h"

namespace quorl {
namespace {

constexpr Eigen::Index lanczos_restarts = small_limits ? 50 : 1000;
constexpr int power_steps = small_limits ? 100 : 1000;

// Checks an eigenpair candidate of the Gram matrix G: its residual, and that
// its eigenvalue lies between the largest diagonal entry of G and the trace,
// where the largest eigenvalue of a Gram matrix must lie. Normalises v and sets
// lambda to its Rayleigh quotient.
class EigenpairCheck {
public:
    explicit EigenpairCheck(const GramOperator& gram) : gram_(gram)
    {
        Eigen::VectorXd d = gram.diagonal();
        lower_ = d.maxCoeff();
        upper_ = d.sum();
    }

    // Whether G is 0: stored values that all cancel, which leave no
    // eigenvector to check.
    bool zero_gram() const { return upper_ == 0.0; }

    bool accept(Eigen::VectorXd& v, double& lambda) const
    {
        if (v.size() != gram_.size() || !v.allFinite()) return false;
        double norm = v.norm();
        if (!(norm > 0.0)) return false;
        v /= norm;
        Eigen::VectorXd w(v.size());
        gram_.perform_op(v.data(), w.data());
        lambda = v.dot(w);
        double residual = (w - lambda * v).norm();
        const double slack = 1e-12 * upper_;
        return lambda >= lower_ - slack && lambda <= upper_ + slack && residual <= accepted_residual * lambda;
    }

private:
    const GramOperator& gram_;
    double lower_;
    double upper_;
};

// A tiny Gram matrix formed densely, one product per column.
Eigen::MatrixXd dense_gram(const GramOperator& gram)
{
    const Eigen::Index k = gram.size();
    Eigen::MatrixXd g(k, k);
    Eigen::VectorXd unit = Eigen::VectorXd::Zero(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        unit[j] = 1.0;
        gram.perform_op(unit.data(), g.col(j).data());
        unit[j] = 0.0;
    }
    return 0.5 * (g + g.transpose());
}

// A Gram operator as Spectra's Lanczos solver takes it.
class SpectraOperator {
public:
    using Scalar = double;
    explicit SpectraOperator(const GramOperator& op) : op_(op) {}
    Eigen::Index rows() const { return op_.size(); }
    Eigen::Index cols() const { return op_.size(); }
    void perform_op(const double* x, double* y) const { op_.perform_op(x, y); }

private:
    const GramOperator& op_;
};

// Power iteration from v until the check accepts; false when it never does.
bool power_iterate(const GramOperator& gram, const EigenpairCheck& check, Eigen::VectorXd& v, double& lambda)
{
    if (v.size() != gram.size() || !v.allFinite() || v.norm() == 0.0) {
        Eigen::VectorXd start = fixed_start(gram.size());
        v.swap(start);
    }
    Eigen::VectorXd w(v.size());
    for (int step = 0; step < power_steps; ++step) {
        if (check.accept(v, lambda)) return true;
        gram.perform_op(v.data(), w.data());
        v.swap(w);
    }
    return check.accept(v, lambda);
}

// A zero-filled 1 x size matrix.
std::unique_ptr<DMat> row_matrix(std::int64_t size)
{
    auto m = svdNewDMat(1, size);
    if (!m) out_of_memory(__LINE__);
    return m;
}

// No stored value, or none that its repeats leave: sigma 0, and every latent
// magnitude 0.
SVDRec zero_svd(const GramOperator& gram)
{
    SVDRec result;
    result.d = 1;
    result.Ut = row_matrix(gram.rows());
    result.Vt = row_matrix(gram.cols());
    result.S = {0.0};
    return result;
}

// y = B v for B'B, or B' u for B B', made a unit: its norm, sigma. The norm
// of B' u over A's columns is taken over the held ones alone, as if the
// others were not there, since a sum's grouping follows the places of its
// terms. The norm and the division are shared on the team.
double unit_other_side(const GramOperator& gram, const Eigen::VectorXd& v, double* y, std::size_t size)
{
    gram.other_side(v.data(), y);
    const HeldColumns& held = gram.held_columns();
    const TeamVectors side(gram.team(), size);
    double sigma = 0.0;
    if (gram.of_columns() || held.all()) {
        sigma = side.norm(y);
    } else {
        Eigen::VectorXd on_held(static_cast<Eigen::Index>(held.count()));
        held.gather(y, on_held.data());
        sigma = TeamVectors(gram.team(), held.count()).norm(on_held.data());
    }
    side.each([&](std::size_t i) { y[i] = y[i] / sigma; });
    return sigma;
}

// The singular triple from G's accepted unit eigenvector v: B v = sigma u,
// or B' u = sigma v, the other side made in its row of the SVD. v of B'B's
// order goes over A's columns, 0 at those without a value.
SVDRec singular_triple(const GramOperator& gram, const Eigen::VectorXd& v)
{
    const bool of_columns = gram.of_columns();
    std::unique_ptr<DMat> other = row_matrix(of_columns ? gram.rows() : gram.cols());
    const double sigma = unit_other_side(gram, v, other->value[0], static_cast<std::size_t>(other->cols));
    std::unique_ptr<DMat> own = row_matrix(of_columns ? gram.cols() : gram.rows());
    if (of_columns) gram.held_columns().scatter(v.data(), own->value[0]);
    else std::copy(v.begin(), v.end(), own->value[0]);
    SVDRec result;
    result.d = 1;
    result.S = {sigma / gram.scale()};
    result.Ut = std::move(of_columns ? other : own);
    result.Vt = std::move(of_columns ? own : other);
    return result;
}

// The solvers' answers in turn, checked, then power iteration's.
SVDRec checked_svd(const GramOperator& gram, const TopSolver& first, SvdTrace& trace)
{
    if (gram.scale() == 0.0) return zero_svd(gram);
    EigenpairCheck check(gram);
    if (check.zero_gram()) return zero_svd(gram);
    Eigen::VectorXd v;
    double lambda = 0.0;
    for (const TopSolver* solver = &first; solver != nullptr; solver = solver->fallback()) {
        Eigen::VectorXd candidate = solver->top_eigenvector(gram);
        if (candidate.size() == 0) continue;
        v.swap(candidate);
        if (check.accept(v, lambda)) {
            trace.accepted = solver;
            return singular_triple(gram, v);
        }
    }
    trace.power_iteration = true;
    if (!power_iterate(gram, check, v, lambda)) fail("quorl: the rank-1 SVD does not converge\n");
    return singular_triple(gram, v);
}

}  // namespace

Eigen::VectorXd DenseSolver::top_eigenvector(const GramOperator& gram) const
{
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense_gram(gram));
    if (solver.info() != Eigen::Success) return {};
    return solver.eigenvectors().col(gram.size() - 1);
}

// From the fixed start, to the solver's tolerance (Spectra's estimate of
// the residual against the eigenvalue); none where Spectra refuses the
// input or finds no converged pair.
Eigen::VectorXd LanczosSolver::top_eigenvector(const GramOperator& gram) const
{
    const Eigen::VectorXd start = fixed_start(gram.size());
    try {
        SpectraOperator op(gram);
        Spectra::SymEigsSolver<SpectraOperator> solver(op, 1, std::clamp<Eigen::Index>(subspace_, 2, gram.size()));
        solver.init(start.data());
        solver.compute(Spectra::SortRule::LargestAlge, lanczos_restarts, solver_tolerance);
        if (solver.eigenvectors().cols() != 1) return {};
        return solver.eigenvectors().col(0);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return {};  // the solver refuses some inputs; the fallback takes over
    }
}

std::unique_ptr<TopSolver> plain_solver(const GramOperator& gram, int subspace)
{
    return with_memory_report([&]() -> std::unique_ptr<TopSolver> {
        if (gram.size() <= dense_gram_limit) return std::make_unique<DenseSolver>();
        return std::make_unique<LanczosSolver>(subspace);
    });
}

// The solvers' vectors are the SVD's working memory, one allocation site.
SVDRec rank1_svd(const GramOperator& gram, const TopSolver& solver, SvdTrace* trace)
{
    SvdTrace ignored;
    return with_memory_report([&] { return checked_svd(gram, solver, trace != nullptr ? *trace : ignored); });
}

SVDRec svdLAS2A(const SMat& A, int dimensions, ThreadTeam& team)
{
    if (dimensions != 1) throw std::invalid_argument("svdLAS2A computes rank 1 only");
    const std::unique_ptr<GramOperator> gram = gram_operator(A, team);
    return rank1_svd(*gram, *plain_solver(*gram));
}

}  // namespace quorl
