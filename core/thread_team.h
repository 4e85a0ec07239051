// The one thread team of a run, and the one way to share a loop on it.
//
// The driver makes one ThreadTeam of the -j size and hands it down by
// reference. A job (a ranking step, a line's numbers, the report's lines)
// asks the team how many members its work pays for, members_for(entries),
// and runs on that many: member m takes its own share of the work and adds
// up every sum of its share whole, in the data's order, so the results are
// the same bits on every team size. The caller is member 0; member m > 0 is
// a helper thread, started the first time a job has a member m, and waiting
// for the next job that does: spinning (and yielding) for a fifth of a
// millisecond, so that the jobs of a loop (the steps of a ranking) meet it
// awake, then asleep. A team of one starts no thread, and every job on it is
// a plain loop on the caller.
//
//   team.run(members, task)                  task(m) for every member
//   team.run_then_in_order(members, task, then)
//                                            and then(m) on the caller, in
//                                            member order, as each ends
//   team.for_each_share(count, members, body)
//                                            body(share) for every member's
//                                            share of [0, count)
//   team.for_each_share(split, body)         the same for a split of one's own
//
// A task must not throw, nor run another job on the team.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/limits.h"

namespace quorl {

// Member `member`'s part [first, end) of a range.
struct Share {
    unsigned member;
    std::size_t first;
    std::size_t end;
};

// The share of member `member` of `members` when `count` items are split
// into contiguous, nearly equal parts.
inline std::size_t share_start(std::size_t count, unsigned member, unsigned members)
{
    return count / members * member + std::min<std::size_t>(member, count % members);
}
inline Share share_of(std::size_t count, unsigned member, unsigned members)
{
    return {member, share_start(count, member, members), share_start(count, member + 1, members)};
}

// Splits the items whose entries begin at starts[i] (ascending, the end of
// the last item last) among `members`, about as many entries each: member m
// takes the items [split[m], split[m + 1]), and split[members] is the count
// of items.
std::vector<std::size_t> split_by_entries(std::span<const std::int64_t> starts, unsigned members);

class ThreadTeam {
public:
    // A team of up to `size` members, at least 1. No thread starts here.
    explicit ThreadTeam(unsigned size);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    // The most members a job may have: the -j of the run.
    unsigned size() const { return size_; }

    // The members that a job of `entries` entries pays for, from 1 to size():
    // one for each `entries_per_member`, enough for its work to outweigh the
    // cost of waking it. An entry is one item of the job's walk (a link, a
    // stored value, a line of the report); text counts as text_entries. The
    // fuzz build shares even the smallest job, so that the fuzzer compares
    // the team's bits with one thread's.
    static constexpr std::size_t entries_per_member = small_limits ? 2 : std::size_t{1} << 16;
    unsigned members_for(std::size_t entries) const
    {
        return static_cast<unsigned>(std::clamp<std::size_t>(entries / entries_per_member, 1, size_));
    }

    // Runs task(member) for members 0 to members - 1 and returns when all
    // are done; nothing for no member. Members beyond the threads that can be had run on the
    // caller, after its own.
    template <class Task>
    void run(unsigned members, Task&& task)
    {
        run_then_in_order(members, task, [](unsigned) {});
    }

    // Runs task(member) as run() does, and on the caller, once its own task
    // is done, then(member) for members 0, 1, 2, ... in turn, each as soon as
    // that member's task has ended. Work that must follow the members' in
    // member order (a sum over their results, their output) so goes on while
    // the last members are still at their tasks.
    template <class Task, class Then>
    void run_then_in_order(unsigned members, Task&& task, Then&& then)
    {
        if (members == 0) return;
        const unsigned on_threads = start_round(members, task);
        task(0u);
        then(0u);
        for (unsigned member = 1; member < members; ++member) {
            if (member < on_threads) wait_for(member);
            else task(member);
            then(member);
        }
    }

    // Runs body(share) for each member's share of [0, count), split into
    // `members` nearly equal parts.
    template <class Body>
    void for_each_share(std::size_t count, unsigned members, Body&& body)
    {
        run(members, [&](unsigned member) { body(share_of(count, member, members)); });
    }

    // Runs body(share) for each member's share [split[m], split[m + 1]) of a
    // split made for the data (split_by_entries, say): split.size() - 1
    // members.
    template <class Body>
    void for_each_share(std::span<const std::size_t> split, Body&& body)
    {
        run(static_cast<unsigned>(split.size() - 1),
            [&](unsigned member) { body(Share{member, split[member], split[member + 1]}); });
    }

private:
    using Call = void (*)(void* task, unsigned member);
    struct Helper;

    // Hands the task to the helpers of members 1 to members - 1, starting
    // those not yet started, and returns how many members run on threads,
    // the caller's included.
    template <class Task>
    unsigned start_round(unsigned members, Task& task)
    {
        if (members < 2) return 1;
        void* context = const_cast<void*>(static_cast<const void*>(&task));
        return start_helpers(members, context,
                             [](void* called, unsigned member) { (*static_cast<Task*>(called))(member); });
    }
    unsigned start_helpers(unsigned members, void* task, Call call);
    void wait_for(unsigned member);
    void serve(Helper& helper, unsigned member);

    unsigned size_;
    std::vector<std::unique_ptr<Helper>> helpers_;  // helpers_[i] is member i + 1
    void* task_ = nullptr;
    Call call_ = nullptr;
    bool ending_ = false;
};

// The threads that `-j asked` means: 0 is every processor the process may
// run on.
unsigned threads_for(unsigned asked);

// A text's work in entries: about the bytes that a number and its separator
// take on a bundle's line.
inline std::size_t text_entries(std::size_t bytes)
{
    constexpr std::size_t bytes_per_entry = small_limits ? 2 : 16;
    return bytes / bytes_per_entry;
}

}  // namespace quorl
