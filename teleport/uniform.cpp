/*
 * Divides once and fills the array with the quotient; with n = 0 the infinite quotient reaches no
 * entry.
 */
#include "teleport/uniform.h"

#include <algorithm>

#include "core/failure.h"

namespace quorl {

std::vector<double> make_uniform_vector(std::size_t n)
{
    auto uniform = allocate_array<double>(n);
    const double share = 1.0 / static_cast<double>(n);
    std::fill(uniform.begin(), uniform.end(), share);
    return uniform;
}

}  // namespace quorl
