// The run shared by every tool: command line, bundle, teleport vector,
// ranking, report. A tool is its teleport recipe and its default alpha.
#pragma once

#include <span>
#include <vector>

#include "core/bundle.h"

namespace quorl {

// The base vectors a teleport vector is made of.
enum class Base { uniform, shift, hits };

struct Recipe {
    // One base vector is the teleport vector itself; two or three are blended
    // in this order.
    std::span<const Base> bases;
    double default_alpha;
};

// Runs the tool and returns its exit status.
int run(int argc, char** argv, const Recipe& recipe);

// The steps of a run, for the benchmarks and the fuzz target: what the reader
// must compute from the binary vectors, and the teleport vector built from the
// bundle (which may take the bundle's hitscores).
ReadOptions read_options_for(const Recipe& recipe);
std::vector<double> build_teleport(const Recipe& recipe, Bundle& bundle);

}  // namespace quorl
