// The sparse-matrix layer of the latent shift: dense matrices, the sparse
// transpose and the rank-1 truncated SVD, over Eigen and Spectra.
//
// The SVD works on the Gram matrix of the matrix's smaller side (A'A when A
// has fewer columns than rows, AA' otherwise), never formed densely unless
// that side is tiny. A solver's answer is never taken on its word: every
// eigenpair is checked by its residual and its bounds, and a failed check
// falls back to power iteration from the solver's vector. Results are
// deterministic (the same start, the same bits on every team size) and
// nothing is printed.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/dmat.h"
#include "teleport/gram.h"
#include "teleport/gram_guide.h"

namespace quorl {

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

// The transpose: rows and columns exchanged, every stored value moved with its
// row and column; the entries of each new column in ascending row order.
std::unique_ptr<SMat> svdTransposeS(const SMat& matrix);

// The rank-1 truncated SVD of the matrix whose Gram operator `gram` is
// (dimensions must be 1): sigma_1 of A, and A's singular vectors. Refuses,
// with exit status 1, a matrix whose dominant singular pair cannot be found.
// The products run as the operator shares them, for the same bits on every
// team.
// Spectra's solver keeps `subspace` vectors.
SVDRec svdLAS2A(const GramOperator& gram, int dimensions, int subspace = default_subspace);

// The same for A itself, over the Gram operator that `team` shares.
SVDRec svdLAS2A(const SMat& A, int dimensions, ThreadTeam& team);

// The leading eigenpairs of a symmetric operator, roughly: by Spectra's
// solver to a loose `tolerance` (the dense solver where the operator is
// tiny), for choosing a route and a start.
struct RoughTop {
    Eigen::VectorXd values;  // the two largest, the largest first; fewer where no more are found
    Eigen::VectorXd vector;  // a unit eigenvector of the largest, where one is found
    // lambda_2 / lambda_1 in [0, 1], 0 where there is no second.
    double second_share() const;
};
RoughTop rough_top(const SymmetricOperator& op, double tolerance);

// The rank-1 SVD over G guided by `guide`, a matrix close to G of its order
// (teleport/gram_guide.h), whose own rough top pair is `guide_top`: Spectra's
// Davidson framework from the guide's dominant eigenvector, with the guide's
// correction, to a residual that the guide's top eigenvalue scales. Where
// the check refuses its answer, Spectra's Lanczos solver takes over from the
// fixed start, then power iteration.
SVDRec svdLAS2A(const GramOperator& gram, int dimensions, const GramGuide& guide, const RoughTop& guide_top);

// How close the second eigenvalue of G stands to the first: rough_top's
// second_share().
double second_share(const SymmetricOperator& op, double tolerance);

// The rank-1 SVD by the fallback alone: power iteration from the fixed start
// vector, within its bound of steps. For the tests.
SVDRec svd_by_power_iteration(const SMat& A, ThreadTeam& team);

// Gram matrices of at most this order are formed densely and solved by Eigen,
// larger ones by Spectra's Lanczos solver; exposed for the tests.
inline constexpr std::int64_t dense_gram_limit = 32;

}  // namespace quorl
