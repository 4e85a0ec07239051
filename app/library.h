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

namespace quorl {

// A bundle as the reader makes it, with line 2 kept as its text, which
// each recipe scans in its own way and quorl-uniform not at all.
struct HeldBundle {
    Bundle bundle;               // rm with its values
    std::string binary_vectors;  // line 2 without its newline
};

// Reads the bundle at `path` with the tools' reader, with all that any tool
// needs of it, sharing the long lines among `threads` (as -j).
HeldBundle read_held_bundle(const char* path, unsigned threads = 1);

// What a call takes of a bundle besides am: the caller holds it, and may
// make rm for the call (only the shift reads it).
struct CallBundle {
    std::size_t n;
    std::string_view binary_vectors;  // line 2
    const SMat& rm;
    std::span<const std::size_t> close_resources;
};

// The teleport vector that the tool of `recipe` builds for the bundle, on
// up to `threads` threads (as -j). A Failure of Kind::input is a fault of
// line 2, one of Kind::computation a shift or a blend that cannot be had.
std::vector<double> held_teleport(const Recipe& recipe, const CallBundle& bundle, unsigned threads = 1);

// The scores that the tool of `recipe` prints for the bundle with the links
// `am`, which the ranking takes, in resource order. alpha and the threshold
// are refused as the command line refuses them (Kind::input); a ranking
// that cannot be had fails with Kind::computation.
std::vector<double> held_scores(const Recipe& recipe, const CallBundle& bundle, SMat am, double alpha,
                                double convergence_threshold, unsigned threads = 1);

}  // namespace quorl
