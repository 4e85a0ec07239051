// The run shared by every tool: command line, bundle, teleport vector,
// ranking, report. A tool is its teleport recipe and its default alpha.
#pragma once

#include <span>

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

}  // namespace quorl
