// The run shared by every tool: the command line, the bundle, the teleport
// vector by the tool's recipe, the ranking and the report, and the exit
// status.
#pragma once

#include "app/recipes.h"

namespace quorl {

// Runs the tool of `recipe` on its command line and returns its exit status.
int run(int argc, char** argv, const Recipe& recipe);

// The line named by the driver's fallback out-of-memory report, which covers
// an allocation that no site of its own tested (a library's, say). No run is
// meant to reach it.
extern const unsigned fallback_report_line;

}  // namespace quorl
