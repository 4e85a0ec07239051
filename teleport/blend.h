// Teleport blending: two or three base vectors pull on each other until they
// agree. Each sweep replaces every slot in turn by a weighted average of all
// slots, where a slot weighs 1 / (RMS distance + 0.001), so the slot itself
// weighs 1000 and close slots weigh nearly as much; slots updated earlier in a
// sweep enter later updates with their new values. Sweeps repeat until the L1
// distance of slots 1 and 2 from slot 0 falls below 0.001; slot 0 is the result.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/limits.h"

namespace quorl {

// Base vectors (entries at least 0, summing to 1) settle within a few thousand
// sweeps; a blend still apart after this many is refused.
inline constexpr std::size_t max_blend_sweeps = small_limits ? 1000 : 100000;

struct Blend {
    std::vector<double> teleport;
    std::size_t sweeps;
};

// Blends the inputs (2 or 3 vectors of n entries, in blend order); refuses,
// with exit status 1, a blend that does not settle within max_sweeps.
Blend blend_counting_sweeps(std::span<const std::span<const double>> inputs, std::size_t n,
                            std::size_t max_sweeps = max_blend_sweeps);

std::vector<double> blend_vectors(std::span<const std::span<const double>> inputs, std::size_t n);

}  // namespace quorl
