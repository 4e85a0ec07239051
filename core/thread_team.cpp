#include "core/thread_team.h"

#include <sched.h>

#include <algorithm>
#include <exception>

namespace quorl {

ThreadTeam::ThreadTeam(unsigned size)
{
    try {
        for (unsigned member = 1; member < size; ++member)
            helpers_.emplace_back([this, member] { serve(member); });
    } catch (const std::exception&) {
        // Fewer threads than asked for: the work is shared among those there are.
    }
}

ThreadTeam::~ThreadTeam()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    started_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void ThreadTeam::run(const std::function<void(unsigned member)>& task)
{
    if (helpers_.empty()) {
        task(0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        running_ = static_cast<unsigned>(helpers_.size());
        ++round_;
    }
    started_.notify_all();
    task(0);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
}

void ThreadTeam::serve(unsigned member)
{
    std::size_t done = 0;
    while (true) {
        const std::function<void(unsigned)>* task;
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return ending_ || round_ != done; });
            if (ending_) return;
            done = round_;
            task = task_;
        }
        (*task)(member);
        bool last;
        {
            std::lock_guard lock(mutex_);
            last = --running_ == 0;
        }
        if (last) finished_.notify_one();
    }
}

unsigned threads_for(unsigned asked)
{
    if (asked != 0) return asked;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
}

}  // namespace quorl
