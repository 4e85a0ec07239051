// A resource index paired with a score, and the ascending order of such
// records that the ranking report and the hitscore order share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread_team.h"

namespace quorl {

struct idouble {
    std::int64_t index;
    double value;
};

// qsort-style comparison by value: 1, -1, or 0 for equal values and whenever
// either value is NaN.
int compare_idouble_value(const void* a, const void* b);

// Sorts ascending by value; equal values keep ascending index, so the order is
// the same on every run. NaN values, which have no place by value, go last.
// A large sort is shared among the members of the team it pays for.
void idouble_sort(idouble* records, std::size_t count, ThreadTeam& team);

}  // namespace quorl
