#include "core/thread_team.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quorl {
namespace {

// The later members end first, so a then() that ran before its member's
// task had ended would find the member's result missing.
TEST(ThreadTeam, ThenFollowsEachMemberInMemberOrder)
{
    for (unsigned size : {1u, 2u, 3u, 8u}) {
        ThreadTeam team(size);
        ASSERT_EQ(team.size(), size);
        std::vector<int> result(size);
        for (int round = 1; round <= 3; ++round) {
            std::vector<unsigned> order;
            std::vector<bool> found(size);
            team.run_then_in_order(
                [&](unsigned member) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (size - member)));
                    result[member] = round;
                },
                [&](unsigned member) {
                    order.push_back(member);
                    found[member] = result[member] == round;
                });
            std::vector<unsigned> expected;
            for (unsigned member = 0; member < size; ++member) expected.push_back(member);
            EXPECT_EQ(order, expected) << size << " members, round " << round;
            EXPECT_EQ(found, std::vector<bool>(size, true)) << size << " members, round " << round;
        }
        // The team still serves plain runs after ordered ones.
        std::vector<unsigned> ran(size);
        team.run([&](unsigned member) { ran[member] = member + 1; });
        for (unsigned member = 0; member < size; ++member) EXPECT_EQ(ran[member], member + 1);
    }
}

}  // namespace
}  // namespace quorl
