/*
 * Allocates a dense matrix as one contiguous row-by-row block plus a table of row pointers into
 * it. Negative sizes, an overflowing entry count and failed allocations all yield null, so callers
 * must check the result.
 */
#include "teleport/dmat.h"

#include <limits>
#include <new>

#include "core/failure.h"

namespace quorl {

std::unique_ptr<DMat> svdNewDMat(std::int64_t rows, std::int64_t cols)
{
    if (rows < 0 || cols < 0) return nullptr;
    const auto row_count = static_cast<std::size_t>(rows), col_count = static_cast<std::size_t>(cols);
    // Dividing instead of multiplying detects a product that would wrap around.
    if (col_count != 0 && row_count > std::numeric_limits<std::size_t>::max() / col_count) return nullptr;
    std::unique_ptr<DMat> matrix(new (std::nothrow) DMat);
    if (!matrix) return nullptr;
    matrix->rows = rows;
    matrix->cols = cols;
    if (!try_allocate_array(matrix->storage, row_count * col_count) || !try_allocate_array(matrix->value, row_count))
        return nullptr;
    // These pointers hold only while storage keeps its buffer.
    for (std::size_t i = 0; i < row_count; ++i) matrix->value[i] = matrix->storage.data() + i * col_count;
    return matrix;
}

}  // namespace quorl
