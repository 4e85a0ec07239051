// A team of threads for work whose every sum stays whole on one thread: each
// member takes its own share (a range of targets, of lines, of rows), so the
// results are the same bits on every team size.
//
// The caller is member 0; the others wait, without spinning, until run()
// hands them a task, and end with the team.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/limits.h"

namespace quorl {

class ThreadTeam {
public:
    // A team of `size` members, at least 1. Where threads cannot be had, the
    // team is smaller.
    explicit ThreadTeam(unsigned size);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

    // The team of more than one member that the calling thread made, and is
    // not running a task of; null where there is none. The first team a
    // thread makes is its team until it ends.
    static ThreadTeam* idle_team_of_this_thread();

    // Runs task(member) on every member and returns when all are done. The
    // task must not throw. Nothing is allocated, so a team of one is a plain
    // call.
    template <class Task>
    void run(Task&& task)
    {
        if (helpers_.empty()) {
            task(0u);
            return;
        }
        start(task);
        task(0u);
        end_round();
    }

    // Runs task(member) on every member as run() does, and on the caller,
    // once its own task is done, then(member) for members 0, 1, 2, ... in
    // turn, each as soon as that member's task has ended. Work that must
    // follow the members' in member order (a sum over their results, their
    // output) so goes on while the last members are still at their tasks.
    // Neither may throw.
    template <class Task, class Then>
    void run_then_in_order(Task&& task, Then&& then)
    {
        if (helpers_.empty()) {
            task(0u);
            then(0u);
            return;
        }
        start(task);
        task(0u);
        then(0u);
        for (unsigned member = 1; member < size(); ++member) {
            wait_for(member);
            then(member);
        }
        end_round();
    }

private:
    using Call = void (*)(void* task, unsigned member);
    template <class Task>
    void start(Task& task)
    {
        at_work_ = true;
        void* context = const_cast<void*>(static_cast<const void*>(&task));
        start_helpers(context, [](void* called, unsigned member) { (*static_cast<Task*>(called))(member); });
    }
    void start_helpers(void* task, Call call);
    void wait_for(unsigned member);
    void end_round();
    void serve(unsigned member);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable finished_;
    void* task_ = nullptr;
    Call call_ = nullptr;
    std::size_t round_ = 0;     // counts the tasks handed out
    unsigned running_ = 0;      // helpers still at the current task
    std::vector<std::size_t> ended_round_;  // per member, the last round whose task it ended
    unsigned awaited_ = 0;      // the member the caller waits for, 0 for none
    bool ending_ = false;
    bool at_work_ = false;      // a task is running
    bool thread_team_ = false;  // the team of the thread that made it
};

// Runs task(member) for each of `members` members: on the team, which has
// that many, or where there is none, one member after another on the calling
// thread. Work split by member gives the same results either way, which the
// tests use to try large teams without their threads.
template <class Task>
void run_members(ThreadTeam* team, unsigned members, Task&& task)
{
    if (team != nullptr) {
        team->run(task);
        return;
    }
    for (unsigned member = 0; member < members; ++member) task(member);
}

// The threads that `-j asked` means: 0 is every processor the process may
// run on.
unsigned threads_for(unsigned asked);

// The members that work of `entries` stored entries, walked again and again
// with a wait for the team each time (a ranking step, a Gram product), is
// shared among, at most `threads`: threads pay only with enough entries for
// each to outweigh the cost of waking it. The fuzz build shares even the
// smallest input, so that the fuzzer compares the team's bits with one
// thread's.
inline unsigned members_for(std::size_t entries, unsigned threads)
{
    constexpr std::size_t entries_per_member = small_limits ? 2 : std::size_t{1} << 16;
    return static_cast<unsigned>(std::clamp<std::size_t>(entries / entries_per_member, 1, threads));
}

// The share [first, end) of member `member` of `members` when `count` items
// are split into contiguous, nearly equal parts.
inline std::size_t share_start(std::size_t count, unsigned member, unsigned members)
{
    return count / members * member + std::min<std::size_t>(member, count % members);
}

struct Share {
    std::size_t first;
    std::size_t end;
};
inline Share share_of(std::size_t count, unsigned member, unsigned members)
{
    return {share_start(count, member, members), share_start(count, member + 1, members)};
}

// Splits the items whose entries begin at starts[i] (ascending, the end of
// the last item last) among `members`, about as many entries each: member m
// takes the items [split[m], split[m + 1]), and split[members] is the count
// of items.
std::vector<std::size_t> split_by_entries(std::span<const std::int64_t> starts, unsigned members);

}  // namespace quorl
