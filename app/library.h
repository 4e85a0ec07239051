// A tool's run as a call, for the Python module: the bundle is held in
// memory, built from arrays or read by the tools' reader, and the teleport
// vector or the scores come back instead of a printed ranking. Every step is
// the tools' own: the recipe table, the scan of line 2, build_teleport and
// rank_scores, so the scores are the bits that the tool prints at -p 17.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/recipes.h"
#include "core/bundle.h"
#include "core/thread_team.h"

namespace quorl {

// A bundle as the reader makes it, with line 2 kept as its text, which
// each recipe scans in its own way and quorl-uniform not at all.
struct HeldBundle {
    Bundle bundle;               // rm with its values
    std::string binary_vectors;  // line 2 without its newline
};

// Each call below is a run of its own, as a tool's is: its caller makes the
// team of the run's -j and hands it in.

// Reads the bundle at `path` with the tools' reader, with all that any tool
// needs of it, sharing the long lines among the team.
HeldBundle read_held_bundle(const char* path, ThreadTeam& team);

// What a call takes of a bundle besides am: the caller holds it, and may
// make rm for the call (only the shift reads it).
struct CallBundle {
    std::size_t n;
    std::string_view binary_vectors;  // line 2
    const SMat& rm;
    std::span<const std::size_t> close_resources;
};

// The teleport vector that the tool of `recipe` builds for the bundle. A
// Failure of Kind::input is a fault of line 2, one of Kind::computation a
// shift or a blend that cannot be had.
std::vector<double> held_teleport(const Recipe& recipe, const CallBundle& bundle, ThreadTeam& team);

// The scores that the tool of `recipe` prints for the bundle with the links
// `am`, which the ranking takes, in resource order. alpha and the threshold
// are refused as the command line refuses them (Kind::input); a ranking
// that cannot be had fails with Kind::computation.
std::vector<double> held_scores(const Recipe& recipe, const CallBundle& bundle, SMat am, double alpha,
                                double convergence_threshold, ThreadTeam& team);

// The scores of held_scores for each of `queries`, bundles that differ only
// in line 2 and the close resources, all ranked together over the links
// `am`, one pass over them a step (rank_scores_of_many): k rows of n, one
// after another, row q the bits of held_scores for query q. The shift's SVD
// of rm itself is made once, for all of them (the queries share rm).
// Refuses as held_scores does, for the first query that fails.
std::vector<double> held_scores_of_queries(const Recipe& recipe, std::span<const CallBundle> queries, SMat am,
                                           double alpha, double convergence_threshold, ThreadTeam& team);

// The scores of one ranking per teleport vector of `teleports` (k of n, one
// after another, each summing to 1), all ranked together over the links
// `am`: row q the bits of the ranking with teleport vector q alone.
// alpha and the threshold are refused as held_scores refuses them.
std::vector<double> held_scores_of_teleports(SMat am, std::span<const double> teleports, double alpha,
                                             double convergence_threshold, ThreadTeam& team);

}  // namespace quorl
