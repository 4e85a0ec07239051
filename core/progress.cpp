#include "core/progress.h"

#include "core/failure.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace quorl {
namespace {

enum class Kind { phase, reading, step };

// What the stages noted last. Relaxed atomics: the printer needs a recent
// view, not a consistent one.
struct Position {
    std::atomic<Kind> kind{Kind::phase};
    std::atomic<const char*> phase{"starting"};
    std::atomic<int> line{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> step{0};
    std::atomic<double> change{0.0};
};

Position position;

// What a handler of SIGINT or SIGTERM needs to clear the line, as lock-free
// atomics: the terminal's descriptor, whether the line is on it, whether the
// printer is writing it, and whether the run is dying. The printer writes
// only while `dying` is false, and the handler writes its clearing once the
// printer is not writing: each first stores its own flag and then reads the
// other's, so at least one of them sees the other (a total order).
std::atomic<int> terminal_descriptor{-1};
std::atomic<bool> line_shown{false};
std::atomic<bool> printer_writing{false};
std::atomic<bool> dying{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

const char erase_line[] = "\r\033[K";

// Clears the line with write(2) alone, then dies of the signal: the action
// was reset to the default on entry (SA_RESETHAND), and the signal raised
// here is delivered as the handler returns. The printer's thread blocks the
// signals, so its writing, waited for here, goes on meanwhile.
extern "C" void clear_line_and_die(int signal)
{
    dying.store(true);
    while (printer_writing.load()) {
    }
    if (line_shown.load()) {
        const int terminal = terminal_descriptor.load();
        while (write(terminal, erase_line, sizeof erase_line - 1) < 0 && errno == EINTR) {
        }
    }
    raise(signal);
}

constexpr int clearing_signals[] = {SIGINT, SIGTERM};

sigset_t clearing_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : clearing_signals) sigaddset(&set, signal);
    return set;
}

// Installs the handler for each signal whose action is the default one: a
// run started with a signal ignored, or with a handler of its caller's, keeps
// it. Returns, for each, whether it was installed.
std::array<bool, 2> install_clearing_handlers()
{
    std::array<bool, 2> installed{};
    for (std::size_t i = 0; i < installed.size(); ++i) {
        struct sigaction previous {};
        if (sigaction(clearing_signals[i], nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = clear_line_and_die;
        action.sa_mask = clearing_signal_set();  // one handler at a time
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        installed[i] = sigaction(clearing_signals[i], &action, nullptr) == 0;
    }
    return installed;
}

void restore_default_actions(const std::array<bool, 2>& installed)
{
    for (std::size_t i = 0; i < installed.size(); ++i)
        if (installed[i]) signal(clearing_signals[i], SIG_DFL);
}

// The printer's thread takes none of the signals, so that a handler never
// waits on the thread it interrupted.
void block_clearing_signals()
{
    const sigset_t blocked = clearing_signal_set();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

class Printer {
public:
    Printer(std::FILE* terminal, std::chrono::milliseconds delay)
        : terminal_(terminal), thread_([this, delay] {
              block_clearing_signals();
              show_until_stopped(delay);
          })
    {
        handlers_ = install_clearing_handlers();
    }

    ~Printer()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        woken_.notify_one();
        thread_.join();
        if (shown_) {
            std::fputs(erase_line, terminal_);
            std::fflush(terminal_);
            line_shown.store(false);
        }
        restore_default_actions(handlers_);
    }

private:
    static constexpr std::chrono::milliseconds refresh{250};

    void show_until_stopped(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex_);
        if (woken_.wait_for(lock, delay, [this] { return stopped_; })) return;
        do {
            show();
        } while (!woken_.wait_for(lock, refresh, [this] { return stopped_; }));
    }

    void show()
    {
        char text[160];
        const char* phase = position.phase.load(std::memory_order_relaxed);
        switch (position.kind.load(std::memory_order_relaxed)) {
        case Kind::phase:
            std::snprintf(text, sizeof text, "quorl: %s", phase);
            break;
        case Kind::reading:
            std::snprintf(text, sizeof text, "quorl: reading line %d of 10, %.1f MB read",
                          position.line.load(std::memory_order_relaxed),
                          static_cast<double>(position.bytes.load(std::memory_order_relaxed)) / 1e6);
            break;
        case Kind::step:
            std::snprintf(text, sizeof text, "quorl: ranking, step %zu, L1 change %.3g",
                          position.step.load(std::memory_order_relaxed),
                          position.change.load(std::memory_order_relaxed));
            break;
        }
        if (shown_ && std::strcmp(text, shown_text_) == 0) return;
        printer_writing.store(true);
        if (!dying.load()) {
            std::fprintf(terminal_, "\r%s\033[K", text);
            std::fflush(terminal_);
            line_shown.store(true);
        }
        printer_writing.store(false);
        std::memcpy(shown_text_, text, sizeof text);
        shown_ = true;
    }

    std::FILE* terminal_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
    // Touched by the printer only until it is joined.
    bool shown_ = false;
    char shown_text_[160] = {};
    std::array<bool, 2> handlers_{};  // installed by this printer
    std::thread thread_;
};

// The printer, if one is shown; calls from several threads of a Python
// process may start and clear it at once.
Printer* printer = nullptr;
std::mutex printer_mutex;

// The watch of the calling thread's run: the checkpoints sit deep in the
// reader, the ranking and the shift, which take no watch as a parameter, and
// calls made from several Python threads at once each have their own. Only
// the caller asks it; team members never reach a checkpoint.
thread_local RunWatch* watch = nullptr;

}  // namespace

WatchScope::WatchScope(RunWatch& run_watch) : outer_(watch) { watch = &run_watch; }

WatchScope::~WatchScope() { watch = outer_; }

void checkpoint()
{
    if (watch == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < watch->next_ask_) return;
    watch->next_ask_ = now + RunWatch::interval;
    if (watch->stop(watch->phase_, watch->change_)) throw Failure(exit_input, "quorl: interrupted\n").as_interruption();
}

void start_progress(std::FILE* terminal, std::chrono::milliseconds delay)
{
    std::lock_guard lock(printer_mutex);
    if (printer != nullptr || !isatty(fileno(terminal))) return;
    terminal_descriptor.store(fileno(terminal));
    try {
        printer = new Printer(terminal, delay);
    } catch (const std::exception&) {
        // No memory or no thread to spare: the run goes on without the line.
    }
}

void clear_progress()
{
    std::lock_guard lock(printer_mutex);
    delete printer;
    printer = nullptr;
}

void note_phase(const char* phase)
{
    position.phase.store(phase, std::memory_order_relaxed);
    position.kind.store(Kind::phase, std::memory_order_relaxed);
    if (watch != nullptr) watch->phase_ = phase;
    checkpoint();
}

void note_reading(int line, std::size_t bytes)
{
    position.line.store(line, std::memory_order_relaxed);
    position.bytes.store(bytes, std::memory_order_relaxed);
    position.kind.store(Kind::reading, std::memory_order_relaxed);
    checkpoint();
}

void note_step(std::size_t step, double change)
{
    position.step.store(step, std::memory_order_relaxed);
    position.change.store(change, std::memory_order_relaxed);
    position.kind.store(Kind::step, std::memory_order_relaxed);
    if (watch != nullptr) {
        watch->phase_ = "ranking";
        watch->change_ = change;
    }
    checkpoint();
}

}  // namespace quorl
