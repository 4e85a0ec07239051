// The sparse-matrix layer of the latent shift: dense matrices, the sparse
// transpose and the rank-1 truncated SVD, over Eigen and Spectra.
//
// The SVD works on the Gram matrix of the matrix's smaller side (A'A when A
// has fewer columns than rows, AA' otherwise), never formed densely unless
// that side is tiny. A solver's answer is never taken on its word: every
// eigenpair is checked by its residual and its bounds, and a failed check
// falls back to power iteration from the solver's vector. Results are
// deterministic (fixed start vector, the same bits on every team size) and nothing is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/smat.h"
#include "core/thread_team.h"
#include "teleport/dmat.h"
#include "teleport/gram.h"

namespace quorl {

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

// The rank-1 truncated SVD of A (dimensions must be 1). Refuses, with exit
// status 1, a matrix whose dominant singular pair cannot be found.
SVDRec svdLAS2A(const SMat& A, int dimensions);

// svdLAS2A, handing its Gram operator to `kept` where it holds a copy of A
// that svd_with_boosted_rows can rescale exactly instead of building its
// own. With a team, the Gram products are shared among its members, for the
// same bits.
SVDRec svdLAS2A(const SMat& A, int dimensions, std::unique_ptr<GramOperator>& kept, ThreadTeam* team = nullptr);

// The rank-1 SVD by the fallback alone: power iteration from the fixed start
// vector, within its bound of steps. For the tests.
SVDRec svd_by_power_iteration(const SMat& A);

// The rank-1 SVD of A with the rows flagged in `boosted` multiplied by
// `factor` and every column in row order: the same bits as svdLAS2A gives for
// that matrix, without a copy of it beside the one the products use. Only
// where boosted_rows_apply(A).
bool boosted_rows_apply(const SMat& A);
// `kept`, if given, is what svdLAS2A kept of this same A.
SVDRec svd_with_boosted_rows(const SMat& A, const std::vector<char>& boosted, double factor,
                             std::unique_ptr<GramOperator> kept = nullptr, ThreadTeam* team = nullptr);

// Gram matrices of at most this order are formed densely and solved by Eigen,
// larger ones by Spectra's Lanczos solver; exposed for the tests.
inline constexpr std::int64_t dense_gram_limit = 32;

}  // namespace quorl
