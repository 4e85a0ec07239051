#include "teleport/team_vector.h"

#include "core/failure.h"

namespace quorl {

// At most a member per chunk.
TeamVectors::TeamVectors(ThreadTeam& team, std::size_t size, std::size_t most_sums)
    : team_(team), size_(size), chunks_((size + chunk_entries - 1) / chunk_entries),
      members_(std::min(members_for(team, size), static_cast<unsigned>(std::max<std::size_t>(1, chunks_)))),
      most_sums_(std::max<std::size_t>(1, most_sums)), chunk_sums_(allocate_array<double>(chunks_ * most_sums_))
{
}

}  // namespace quorl
