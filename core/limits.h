// Bounds on the loops whose length the input decides. The fuzz build makes
// them small, so that a runaway input ends at once and the fuzzer moves on;
// every other build keeps the bounds the tools ship with.
#pragma once

namespace quorl {

#ifdef QUORL_SMALL_LIMITS
inline constexpr bool small_limits = true;
#else
inline constexpr bool small_limits = false;
#endif

}  // namespace quorl
