// Dense vector helpers of the latent shift.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "teleport/dmat.h"

namespace quorl {

// The Euclidean length of v, each entry scaled by the largest magnitude before
// it is squared so that no square overflows; 0 when that magnitude is below
// 1e-10. A NaN entry makes the length NaN unless every other entry is below
// the threshold.
double eucl_norm(std::size_t n, const double* v);

// eucl_norm of every column of m, its entries taken in row order.
std::vector<double> eucl_norm_cols(const DMat& m);

// A new matrix whose row i is row i of m times factors[i].
std::unique_ptr<DMat> scale_rows(const DMat& m, const double* factors);

}  // namespace quorl
