#include "core/thread_team.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>

#include "core/failure.h"

namespace quorl {

namespace {

// How long a thread spins on a signal before it sleeps. A ranking step on a
// mid-size collection takes a tenth of a millisecond or two, about what a
// sleeping thread takes to wake, and a member that ends its part early waits
// for the slowest before the next step's signal; a thread that spins that
// long meets the signal awake, and one that waits longer sleeps without
// using its core. The spin yields the core now and then, so that on a busy
// machine it does not keep the team's own members from running.
constexpr auto spin_time = std::chrono::microseconds(200);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until `signal` holds another value than `seen` and returns it: a
// spin of spin_time, then asleep.
std::uint32_t wait_for_change(const std::atomic<std::uint32_t>& signal, std::uint32_t seen)
{
    std::uint32_t now = signal.load(std::memory_order_acquire);
    if (now != seen) return now;
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned spins = 1;; ++spins) {
        if (spins % 16 == 0) std::this_thread::yield();
        else relax();
        now = signal.load(std::memory_order_acquire);
        if (now != seen) return now;
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    while ((now = signal.load(std::memory_order_acquire)) == seen) signal.wait(seen, std::memory_order_acquire);
    return now;
}

void raise(std::atomic<std::uint32_t>& signal, std::uint32_t value)
{
    signal.store(value, std::memory_order_release);
    signal.notify_one();
}

}  // namespace

// A helper thread and the two signals it shares with the caller, each the
// count of rounds: `go` the rounds handed to it, `done` those it has ended.
struct ThreadTeam::Helper {
    std::atomic<std::uint32_t> go{0};
    std::atomic<std::uint32_t> done{0};
    std::uint32_t rounds = 0;  // the caller's count of the rounds handed out
    std::thread thread;
};

ThreadTeam::ThreadTeam(unsigned size) : size_(std::max(size, 1u)) {}

ThreadTeam::~ThreadTeam()
{
    ending_ = true;
    for (const auto& helper : helpers_) {
        raise(helper->go, ++helper->rounds);
        helper->thread.join();
    }
}

// Where a thread cannot be had, the members from that one on run on the
// caller; the results are the same.
unsigned ThreadTeam::start_helpers(unsigned members, void* task, Call call)
{
    const unsigned wanted = std::min(members, size_) - 1;
    try {
        // Room first: a started thread must not be lost to a failed push_back.
        helpers_.reserve(wanted);
        while (helpers_.size() < wanted) {
            auto helper = std::make_unique<Helper>();
            const auto member = static_cast<unsigned>(helpers_.size()) + 1;
            helper->thread = std::thread([this, serving = helper.get(), member] { serve(*serving, member); });
            helpers_.push_back(std::move(helper));
        }
    } catch (const std::exception&) {
    }
    const auto on_helpers = static_cast<unsigned>(std::min<std::size_t>(wanted, helpers_.size()));
    task_ = task;
    call_ = call;
    for (unsigned h = 0; h < on_helpers; ++h) raise(helpers_[h]->go, ++helpers_[h]->rounds);
    return on_helpers + 1;
}

void ThreadTeam::wait_for(unsigned member)
{
    Helper& helper = *helpers_[member - 1];
    std::uint32_t ended = helper.done.load(std::memory_order_acquire);
    while (ended != helper.rounds) ended = wait_for_change(helper.done, ended);
}

// The task and the end are written before `go` is raised, which orders
// them before the helper's reads.
void ThreadTeam::serve(Helper& helper, unsigned member)
{
    std::uint32_t round = 0;
    while (true) {
        round = wait_for_change(helper.go, round);
        if (ending_) return;
        call_(task_, member);
        raise(helper.done, round);
    }
}

// Member m starts at the first item whose entries begin at or past m / M of
// all entries.
std::vector<std::size_t> split_by_entries(std::span<const std::int64_t> starts, unsigned members)
{
    const std::size_t items = starts.size() - 1;
    const auto entries = static_cast<std::size_t>(starts[items] - starts[0]);
    auto split = allocate_array<std::size_t>(members + 1);
    for (unsigned m = 1; m < members; ++m) {
        const auto share =
            starts[0] + static_cast<std::int64_t>(entries / members * m + entries % members * m / members);
        const auto found = std::lower_bound(starts.begin(), starts.end() - 1, share);
        const auto first = static_cast<std::size_t>(found - starts.begin());
        split[m] = std::max(split[m - 1], first);
    }
    split[members] = items;
    return split;
}

unsigned threads_for(unsigned asked)
{
    if (asked != 0) return asked;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

}  // namespace quorl
