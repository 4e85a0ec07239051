// The uniform base vector: 1/n for every resource.
#pragma once

#include <cstddef>
#include <vector>

namespace quorl {

// n entries of 1.0 / n.
std::vector<double> make_uniform_vector(std::size_t n);

}  // namespace quorl
