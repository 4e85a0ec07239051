#include "core/thread_team.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/failure.h"

namespace quorl {
namespace {

thread_local ThreadTeam* team_of_this_thread = nullptr;

// Below this a block's pages cost less than waking the team.
constexpr std::size_t least_shared_zeroing = std::size_t{1} << 20;

}  // namespace

ThreadTeam::ThreadTeam(unsigned size)
{
    try {
        if (size > 1) ended_round_.resize(size);
        for (unsigned member = 1; member < size; ++member)
            helpers_.emplace_back([this, member] { serve(member); });
    } catch (const std::exception&) {
        // Fewer threads than asked for: the work is shared among those there are.
    }
    if (!helpers_.empty() && team_of_this_thread == nullptr) {
        team_of_this_thread = this;
        thread_team_ = true;
    }
}

ThreadTeam* ThreadTeam::idle_team_of_this_thread()
{
    ThreadTeam* team = team_of_this_thread;
    return team != nullptr && !team->at_work_ ? team : nullptr;
}

void zero_with_team(void* block, std::size_t bytes)
{
    if (bytes < least_shared_zeroing) return;
    ThreadTeam* team = ThreadTeam::idle_team_of_this_thread();
    if (team == nullptr) return;
    auto* first = static_cast<unsigned char*>(block);
    team->run([&](unsigned member) {
        const auto [begin, end] = share_of(bytes, member, team->size());
        std::memset(first + begin, 0, end - begin);
    });
}

ThreadTeam::~ThreadTeam()
{
    if (thread_team_) team_of_this_thread = nullptr;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    started_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void ThreadTeam::start_helpers(void* task, Call call)
{
    {
        std::lock_guard lock(mutex_);
        task_ = task;
        call_ = call;
        running_ = static_cast<unsigned>(helpers_.size());
        ++round_;
    }
    started_.notify_all();
}

void ThreadTeam::wait_for(unsigned member)
{
    std::unique_lock lock(mutex_);
    awaited_ = member;
    finished_.wait(lock, [&] { return ended_round_[member] == round_; });
    awaited_ = 0;
}

void ThreadTeam::end_round()
{
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
    at_work_ = false;
}

void ThreadTeam::serve(unsigned member)
{
    std::size_t done = 0;
    while (true) {
        void* task;
        Call call;
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return ending_ || round_ != done; });
            if (ending_) return;
            done = round_;
            task = task_;
            call = call_;
        }
        call(task, member);
        bool awaited;
        {
            std::lock_guard lock(mutex_);
            ended_round_[member] = done;
            awaited = --running_ == 0 || awaited_ == member;
        }
        if (awaited) finished_.notify_one();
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
