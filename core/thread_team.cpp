#include "core/thread_team.h"

#include <sched.h>

#include <exception>
#include <semaphore>
#include <thread>

#include "core/failure.h"

namespace quorl {

// A helper thread and the two signals it shares with the caller: `go` when
// a job's task is there for it, `done` when it has ended the task.
struct ThreadTeam::Helper {
    std::binary_semaphore go{0};
    std::binary_semaphore done{0};
    std::thread thread;
};

ThreadTeam::ThreadTeam(unsigned size) : size_(std::max(size, 1u)) {}

ThreadTeam::~ThreadTeam()
{
    ending_ = true;
    for (const auto& helper : helpers_) {
        helper->go.release();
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
    for (unsigned h = 0; h < on_helpers; ++h) helpers_[h]->go.release();
    return on_helpers + 1;
}

void ThreadTeam::wait_for(unsigned member) { helpers_[member - 1]->done.acquire(); }

// The task and the end are written before `go` is released, which orders
// them before the helper's reads.
void ThreadTeam::serve(Helper& helper, unsigned member)
{
    while (true) {
        helper.go.acquire();
        if (ending_) return;
        call_(task_, member);
        helper.done.release();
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
