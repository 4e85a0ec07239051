// The dense matrix of the SVD layer: a truncated SVD's singular vectors and
// the dense helpers' inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quorl {

// Dense matrix: value[i] points to the cols entries of row i.
struct DMat {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double*> value;
    std::vector<double> storage;  // the rows, one after the other

    DMat() = default;
    DMat(const DMat&) = delete;
    DMat& operator=(const DMat&) = delete;
};

// A zero-filled rows x cols matrix; no matrix when the memory cannot be had.
std::unique_ptr<DMat> svdNewDMat(std::int64_t rows, std::int64_t cols);

}  // namespace quorl
