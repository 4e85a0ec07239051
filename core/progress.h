// A progress line for long runs watched from a terminal: what the run is
// doing (reading, the shift, the blending, a ranking step and its change) on
// one line of standard error, rewritten in place.
//
// The stages only note where they are, which costs a few stores; a printer
// thread, started only when standard error is a terminal, shows the line once
// the run has lasted about a second and refreshes it a few times a second.
// The line is cleared before the ranking is printed and before any message,
// and by SIGINT or SIGTERM before the run dies of it, so standard error holds
// nothing of it once the run is over; a run whose standard error is not a
// terminal prints nothing and starts no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace quorl {

// Starts showing progress on `terminal` after `delay`, if it is a terminal.
void start_progress(std::FILE* terminal, std::chrono::milliseconds delay = std::chrono::seconds(1));

// Stops the printer and erases the line, if it was shown. Safe to call at any
// time and more than once.
void clear_progress();

// Clears the progress when the scope ends, whichever way it ends.
class ProgressScope {
public:
    explicit ProgressScope(std::FILE* terminal) { start_progress(terminal); }
    ~ProgressScope() { clear_progress(); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
};

// Where the run is. `phase` is a text that lives as long as the run, such as a
// literal.
void note_phase(const char* phase);
void note_reading(int line, std::size_t bytes);
void note_step(std::size_t step, double change);

}  // namespace quorl
