// Personalised link ranking over the adjacency matrix am (row = link source,
// column = link target).
//
// Each step sends alpha times a resource's score along its out-links in
// proportion to their weights, and spreads the rest, (1 - alpha) plus alpha
// times the scores of the dangling resources (those without out-weight), in
// proportion to the teleport vector. Steps repeat from the uniform scores
// until the L1 change of a step falls below the convergence threshold.
//
// The link flow gathers each target's in-links from am's columns (or from
// the blocks cut from them) in ascending source order: the order in which a
// scatter along the out-links would add them, so the sums round exactly as
// that scatter's would without a transposed copy of am.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/limits.h"
#include "core/smat.h"
#include "core/thread_team.h"

namespace quorl {

// Steps a run may take without lowering the L1 change before it is declared
// not to converge. A run with non-negative weights and alpha below 1 lowers
// the change at every step until it meets rounding noise.
inline constexpr std::size_t stall_limit = small_limits ? 50 : 1000;

// Steps a run may take in all. The change falls by about alpha each step, so
// only an alpha within a few millionths of 1 needs this many; such a run
// would take days on a large collection, and is refused instead.
inline constexpr std::size_t step_limit = small_limits ? 5000 : 1000000;

// The converged scores. Takes am, whose values become the flow coefficients
// and whose links move into the link flow. Refuses, with exit status 1, a run
// whose change stops being a finite number, stops falling or runs out of
// steps before it meets the threshold, and one whose out-weights sum beyond
// the double range. Sets *steps, when given, to the number of steps taken.
// Shares each step among the members of the team that the links pay for;
// the scores are the same bits on any team.
std::vector<double> rank_scores(SMat am, std::span<const double> teleport, double alpha,
                                double convergence_threshold, ThreadTeam& team, std::size_t* steps = nullptr);

// The converged scores of k rankings of the same links, one for each of the
// k teleport vectors of n (`teleports`, one after another), each step one
// pass over the links for all the rankings still iterating. Each ranking
// stops at the step whose change meets the threshold for it; row q of the
// result (k rows of n, one after another) holds the bits rank_scores gives
// for teleport vector q alone, on any team. Refuses as rank_scores does,
// with the message of the first ranking that fails. Sets steps[q], when
// given, to the steps of ranking q.
std::vector<double> rank_scores_of_many(SMat am, std::span<const double> teleports, double alpha,
                                        double convergence_threshold, ThreadTeam& team,
                                        std::vector<std::size_t>* steps = nullptr);

}  // namespace quorl
