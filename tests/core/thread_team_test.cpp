#include "core/thread_team.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorl {
namespace {

// The threads of this process, as the system counts them.
std::size_t threads_of_this_process()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// What the members of one job did: the shares each was given, and the
// thread each ran on.
struct Calls {
    std::mutex mutex;
    std::vector<Share> shares;
    std::vector<std::thread::id> threads;

    void note(Share share)
    {
        std::lock_guard lock(mutex);
        if (shares.size() <= share.member) {
            shares.resize(share.member + 1, Share{~0u, 0, 0});
            threads.resize(share.member + 1);
        }
        shares[share.member] = share;
        threads[share.member] = std::this_thread::get_id();
    }
};

// Every member gets one share, the shares run from 0 to the count in member
// order, and no two differ by more than one item: also with no items, one,
// and more members than items, and with more members than the team has.
TEST(ThreadTeam, SharesCoverTheRangeInMemberOrder)
{
    struct Case {
        std::size_t count;
        unsigned members;
    };
    const Case cases[] = {{0, 1}, {0, 3}, {1, 1}, {1, 4}, {2, 2}, {7, 3}, {8, 8}, {5, 8}, {1000, 7}, {3, 12}};
    for (unsigned size : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(size);
        for (const Case& c : cases) {
            const std::string what = "team of " + std::to_string(size) + ", " + std::to_string(c.count) +
                                     " items, " + std::to_string(c.members) + " members";
            Calls calls;
            team.for_each_share(c.count, c.members, [&](Share share) { calls.note(share); });
            ASSERT_EQ(calls.shares.size(), c.members) << what;
            std::size_t next = 0;
            for (unsigned m = 0; m < c.members; ++m) {
                const Share& share = calls.shares[m];
                EXPECT_EQ(share.member, m) << what;
                EXPECT_EQ(share.first, next) << what << ", member " << m;
                const std::size_t items = share.end - share.first;
                EXPECT_TRUE(items == c.count / c.members || items == c.count / c.members + 1) << what;
                next = share.end;
            }
            EXPECT_EQ(next, c.count) << what;
        }
    }
}

// A split of one's own: member m takes [split[m], split[m + 1]), empty
// shares included; a split by entries gives each member about as many.
TEST(ThreadTeam, SharesOfASplit)
{
    const std::vector<std::int64_t> starts = {0, 10, 10, 10, 11, 50, 51, 52, 100};
    struct Case {
        unsigned members;
        std::vector<std::size_t> split;
    };
    const Case cases[] = {
        {1, {0, 8}},
        // Member 1 starts at the first item that starts at or past entry 50.
        {2, {0, 5, 8}},
        // Past entry 66 no item starts: member 2 takes nothing.
        {3, {0, 5, 8, 8}},
        // More members than items with entries: several take nothing.
        {9, {0, 4, 5, 5, 5, 8, 8, 8, 8, 8}},
    };
    ThreadTeam team(4);
    for (const Case& c : cases) {
        const std::vector<std::size_t> split = split_by_entries(starts, c.members);
        EXPECT_EQ(split, c.split) << c.members << " members";
        Calls calls;
        team.for_each_share(split, [&](Share share) { calls.note(share); });
        ASSERT_EQ(calls.shares.size(), c.members);
        for (unsigned m = 0; m < c.members; ++m) {
            EXPECT_EQ(calls.shares[m].first, split[m]);
            EXPECT_EQ(calls.shares[m].end, split[m + 1]);
        }
    }
}

// The later members end first, so a then() that ran before its member's
// task had ended would find the member's result missing. Fewer members than
// the team has, and more, which the caller runs itself.
TEST(ThreadTeam, ThenFollowsEachMemberInMemberOrder)
{
    for (unsigned size : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(size);
        for (unsigned members : {1u, 2u, size, size + 3}) {
            const std::string what = "team of " + std::to_string(size) + ", " + std::to_string(members) + " members";
            std::vector<int> result(members);
            for (int round = 1; round <= 3; ++round) {
                std::vector<unsigned> order;
                std::vector<bool> found(members);
                team.run_then_in_order(
                    members,
                    [&](unsigned member) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (members - member)));
                        result[member] = round;
                    },
                    [&](unsigned member) {
                        order.push_back(member);
                        found[member] = result[member] == round;
                    });
                std::vector<unsigned> expected;
                for (unsigned member = 0; member < members; ++member) expected.push_back(member);
                EXPECT_EQ(order, expected) << what << ", round " << round;
                EXPECT_EQ(found, std::vector<bool>(members, true)) << what << ", round " << round;
            }
        }
    }
}

// The members a job pays for: one per entries_per_member entries, at least
// one and at most the team.
TEST(ThreadTeam, MembersForTheWork)
{
    constexpr std::size_t per_member = ThreadTeam::entries_per_member;
    struct Case {
        unsigned size;
        std::size_t entries;
        unsigned members;
    };
    const Case cases[] = {
        {1, 0, 1},
        {1, 100 * per_member, 1},
        {8, 0, 1},
        {8, per_member - 1, 1},
        {8, 2 * per_member - 1, 1},
        {8, 2 * per_member, 2},
        {8, 5 * per_member + 3, 5},
        {8, 1000 * per_member, 8},
        {1024, 3 * per_member, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThreadTeam(c.size).members_for(c.entries), c.members) << c.size << ", " << c.entries;
}

// A team starts no thread of its own: the members of a job start as it
// needs them, and stay for the next, and a team of one runs every member on
// the caller.
TEST(ThreadTeam, StartsOnlyTheMembersAJobHas)
{
    const std::size_t alone = threads_of_this_process();
    {
        ThreadTeam team(1024);
        EXPECT_EQ(threads_of_this_process(), alone);
        team.run(team.members_for(1000), [](unsigned) {});
        EXPECT_EQ(threads_of_this_process(), alone);
        team.run(3, [](unsigned) {});
        EXPECT_EQ(threads_of_this_process(), alone + 2);
        team.run(2, [](unsigned) {});
        EXPECT_EQ(threads_of_this_process(), alone + 2);
        team.run(5, [](unsigned) {});
        EXPECT_EQ(threads_of_this_process(), alone + 4);
    }
    // A joined thread may linger in the count for a moment.
    for (int wait = 0; wait < 100 && threads_of_this_process() != alone; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threads_of_this_process(), alone);

    ThreadTeam one(1);
    Calls calls;
    one.for_each_share(10, 4, [&](Share share) { calls.note(share); });
    EXPECT_EQ(threads_of_this_process(), alone);
    EXPECT_EQ(calls.threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
}

}  // namespace
}  // namespace quorl
