/*
 * Measures the columns of a dense matrix and makes row-scaled copies of it. eucl_norm_cols
 * transposes the entries into a scratch array and passes each column to eucl_norm, while
 * scale_rows leaves its input unchanged and hands the caller a new matrix.
 */
#include "teleport/dense.h"

#include <cmath>

#include "core/failure.h"

namespace quorl {
namespace {

constexpr double zero_length_threshold = 1e-10;

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

double eucl_norm(std::size_t n, const double* v)
{
    if (n == 0) return 0.0;
    double largest = 0.0;
    // fmax passes over a NaN when its other argument is a number, so largest stays numeric.
    for (std::size_t i = 0; i < n; ++i) largest = std::fmax(std::fabs(v[i]), largest);
    // Returning here also keeps an all-zero vector from dividing 0 by 0 below.
    if (zero_length_threshold > largest) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // For {3, 4} the quotients are 0.75 and 1, their squares sum to 1.5625, and 1.25 * 4 gives
        // 5.
        double q = v[i] / largest;
        sum = sum + q * q;
    }
    return std::sqrt(sum) * largest;
}

std::vector<double> eucl_norm_cols(const DMat& m)
{
    const std::size_t rows = index(m.rows), cols = index(m.cols);
    auto norms = allocate_array<double>(cols);
    // Column after column, so that each column is one contiguous run.
    auto columns = allocate_array<double>(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) columns[j * rows + i] = m.value[i][j];
    for (std::size_t j = 0; j < cols; ++j) norms[j] = eucl_norm(rows, columns.data() + j * rows);
    return norms;
}

std::unique_ptr<DMat> scale_rows(const DMat& m, const double* factors)
{
    auto scaled = svdNewDMat(m.rows, m.cols);
    if (!scaled) out_of_memory(__LINE__);
    for (std::size_t i = 0; i < index(m.rows); ++i)
        for (std::size_t j = 0; j < index(m.cols); ++j) scaled->value[i][j] = m.value[i][j] * factors[i];
    return scaled;
}

}  // namespace quorl
