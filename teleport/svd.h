// The SVD layer of the latent shift: the sparse transpose, the eigensolvers
// for the dominant eigenvector of a Gram operator, and the rank-1 truncated
// SVD over one, over Eigen and Spectra.
//
// The SVD works on the Gram matrix G of the matrix's smaller side
// (teleport/gram.h), never formed densely unless it is tiny. A solver's
// answer is never taken on its word: every eigenpair is checked by its
// residual and its bounds, and a refused one goes to the solver's fallback,
// then to power iteration from the last answer. Results are deterministic
// (the same start, the same bits on every team size) and nothing is printed.
//
// Out of memory inside a solver: Eigen's resize frees an object's block
// before it asks for the new one and keeps the freed pointer where the new
// one is refused, so an object that held memory and was then resized must
// not be destroyed after a refusal (under the address sanitizer, destroying
// Spectra's Davidson solver so read a freed block). The one rule: a
// solver's Eigen objects are each sized once, from empty, and after that
// only swapped or written in place, so that a refusal leaves an object
// empty and unwinds as any other, freeing each block once, to the memory
// report of the SVD (core/failure.h). The guided search and its look keep
// to it, and Spectra's Lanczos solver, swept with a refusal at each of its
// allocations under the sanitizer (tests/tools/allocation_test.cpp), does
// too.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/limits.h"
#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/dmat.h"
#include "teleport/gram.h"

namespace quorl {

// Gram matrices of at most this order are formed densely and solved by
// Eigen, larger ones by Spectra's Lanczos solver or the guided search. The
// fuzz build takes the others from order 3 on.
inline constexpr std::int64_t dense_gram_limit = small_limits ? 2 : 32;

// An eigenpair is accepted when |G v - lambda v| <= this * lambda.
inline constexpr double accepted_residual = 1e-11;
// The solvers aim at a residual of this share of lambda, as each estimates
// it: there the singular vectors leave the tools' printed scores as they
// are.
inline constexpr double solver_tolerance = 1e-14;

// Spectra's Lanczos solver works on a subspace of this many vectors unless
// told otherwise: the first check of its answer comes after that many
// products, and each restart adds about as many less two. The spectrum near
// the top asks for its size: a few vectors where the top eigenvalue stands
// apart, more where others stand close.
inline constexpr int default_subspace = 6;

// A truncated SVD: the d largest singular values S, and the matching left
// (Ut: d x rows of the input) and right (Vt: d x cols) singular vectors.
struct SVDRec {
    int d = 0;
    std::unique_ptr<DMat> Ut;
    std::vector<double> S;
    std::unique_ptr<DMat> Vt;
};

// An eigensolver for the dominant eigenvector of a Gram matrix G.
class TopSolver {
public:
    virtual ~TopSolver() = default;
    // A candidate unit eigenvector of G's largest eigenvalue, unchecked;
    // empty where the solver finds none.
    virtual Eigen::VectorXd top_eigenvector(const GramOperator& gram) const = 0;
    // The solver that takes over where the check refuses this one's answer;
    // none where power iteration does.
    virtual const TopSolver* fallback() const { return nullptr; }
};

// G formed densely, one product per column, and solved by Eigen.
class DenseSolver final : public TopSolver {
public:
    Eigen::VectorXd top_eigenvector(const GramOperator& gram) const override;
};

// Spectra's Lanczos solver from the fixed start on `subspace` vectors.
class LanczosSolver final : public TopSolver {
public:
    explicit LanczosSolver(int subspace = default_subspace) : subspace_(subspace) {}
    Eigen::VectorXd top_eigenvector(const GramOperator& gram) const override;

private:
    int subspace_;
};

// The solver of an SVD that knows nothing more of G: dense where G is tiny,
// Lanczos on `subspace` vectors otherwise.
std::unique_ptr<TopSolver> plain_solver(const GramOperator& gram, int subspace = default_subspace);

// Which answer a rank-1 SVD took.
struct SvdTrace {
    const TopSolver* accepted = nullptr;  // the solver whose answer the check took; none for the others
    bool power_iteration = false;         // power iteration's, after every solver's was refused
};

// The rank-1 truncated SVD of the matrix whose Gram operator `gram` is:
// sigma_1 of A, and A's singular vectors, by `solver` and its fallbacks,
// checked, then by power iteration. Refuses, with exit status 1, a matrix
// whose dominant singular pair cannot be found. The products run as the
// operator shares them, for the same bits on every team.
SVDRec rank1_svd(const GramOperator& gram, const TopSolver& solver, SvdTrace* trace = nullptr);

// The rank-1 truncated SVD of A (dimensions must be 1), over the Gram
// operator that `team` shares, by plain_solver.
SVDRec svdLAS2A(const SMat& A, int dimensions, ThreadTeam& team);

}  // namespace quorl
