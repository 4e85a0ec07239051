#include "core/progress.h"

#include <unistd.h>

#include <atomic>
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

class Printer {
public:
    Printer(std::FILE* terminal, std::chrono::milliseconds delay)
        : terminal_(terminal), thread_([this, delay] { show_until_stopped(delay); })
    {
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
            std::fputs("\r\033[K", terminal_);
            std::fflush(terminal_);
        }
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
        std::fprintf(terminal_, "\r%s\033[K", text);
        std::fflush(terminal_);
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
    std::thread thread_;
};

Printer* printer = nullptr;

}  // namespace

void start_progress(std::FILE* terminal, std::chrono::milliseconds delay)
{
    if (printer != nullptr || !isatty(fileno(terminal))) return;
    try {
        printer = new Printer(terminal, delay);
    } catch (const std::exception&) {
        // No memory or no thread to spare: the run goes on without the line.
    }
}

void clear_progress()
{
    delete printer;
    printer = nullptr;
}

void note_phase(const char* phase)
{
    position.phase.store(phase, std::memory_order_relaxed);
    position.kind.store(Kind::phase, std::memory_order_relaxed);
}

void note_reading(int line, std::size_t bytes)
{
    position.line.store(line, std::memory_order_relaxed);
    position.bytes.store(bytes, std::memory_order_relaxed);
    position.kind.store(Kind::reading, std::memory_order_relaxed);
}

void note_step(std::size_t step, double change)
{
    position.step.store(step, std::memory_order_relaxed);
    position.change.store(change, std::memory_order_relaxed);
    position.kind.store(Kind::step, std::memory_order_relaxed);
}

}  // namespace quorl
