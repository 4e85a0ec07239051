// The run shared by every tool: the command line, the bundle, the teleport
// vector by the tool's recipe, the ranking and the report, and the exit
// status.
#pragma once

#include "app/recipes.h"

namespace quorl {

// The most threads -j may ask for, and the command line's refusal of any
// other thread count, which spells it out.
inline constexpr unsigned most_threads = 1024;
inline constexpr char threads_fault[] =
    "incorrect value for the jobs parameter (-j)         must be a whole number from 0 to 1024\n";

// The command line's refusals of the values with which the ranking could
// never settle, each one message line, or null where the value is fine:
// besides 0, an alpha that is not a finite number and a threshold that is
// negative or NaN. The Python module refuses its arguments with them too.
const char* alpha_fault(double alpha);
const char* threshold_fault(double convergence_threshold);

// Runs the tool of `recipe` on its command line and returns its exit status.
int run(int argc, char** argv, const Recipe& recipe);

// The line named by the driver's fallback out-of-memory report, which covers
// an allocation that no site of its own tested (a library's, say). No run is
// meant to reach it.
extern const unsigned fallback_report_line;

}  // namespace quorl
