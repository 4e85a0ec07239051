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
// literal. Each note is also a checkpoint.
void note_phase(const char* phase);
void note_reading(int line, std::size_t bytes);
void note_step(std::size_t step, double change);

// A caller's watch over the runs of its thread, such as a call from Python:
// told where the run is, and asked at its checkpoints, at most every
// `interval`, whether it is to stop. The tools run without one.
class RunWatch {
public:
    static constexpr std::chrono::milliseconds interval{100};

    virtual ~RunWatch() = default;
    // Whether the run is to stop, given its phase and the change of its last
    // ranking step (NaN before the first).
    virtual bool stop(const char* phase, double change) = 0;

private:
    friend void checkpoint();
    friend void note_phase(const char*);
    friend void note_step(std::size_t, double);
    const char* phase_ = "starting";
    double change_ = __builtin_nan("");
    std::chrono::steady_clock::time_point next_ask_{};
};

// Watches the runs of this thread while it lives.
class WatchScope {
public:
    explicit WatchScope(RunWatch& watch);
    ~WatchScope();
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

private:
    RunWatch* outer_;
};

// Where a watched run may stop: between ranking steps, Gram products and
// blending sweeps, on the thread that runs it, outside any team's job. Once
// the watch says so, throws a Failure of Kind::interrupted, which frees what
// the run holds as it unwinds.
void checkpoint();

}  // namespace quorl
