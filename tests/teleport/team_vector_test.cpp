#include "teleport/team_vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace quorl {
namespace {

std::vector<double> random_vector(std::size_t size, std::mt19937_64& random)
{
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> v(size);
    for (double& x : v) x = value(random);
    return v;
}

// A sum is the same bits on every team, from an empty vector to lengths
// that end inside a chunk, one member's worth and several; it stays within
// rounding of the sum taken in long double; and a fused update writes each
// entry once. Several sums in one pass are each the bits of their own, and
// the later ones see what the first one's terms wrote.
TEST(TeamVectors, SumsAreTheBitsOfOneMember)
{
    std::mt19937_64 random(7);
    const std::size_t chunk = TeamVectors::chunk_entries, member = TeamVectors::entries_per_member;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, chunk, chunk + 3, 5 * member + 1,
                             17 * member}) {
        const std::vector<double> x = random_vector(size, random), y = random_vector(size, random);
        ThreadTeam one(1);
        const double expected = TeamVectors(one, size).dot(x.data(), y.data());
        const double squares = TeamVectors(one, size).dot(y.data(), y.data());
        long double exact = 0.0L;
        for (std::size_t i = 0; i < size; ++i) exact += static_cast<long double>(x[i]) * y[i];
        EXPECT_NEAR(expected, static_cast<double>(exact), 1e-13 * static_cast<double>(size + 1)) << size;
        for (unsigned members : {2u, 3u, 8u}) {
            ThreadTeam team(members);
            const TeamVectors vectors(team, size);
            const std::string what = std::to_string(size) + " entries, " + std::to_string(members) + " members";
            EXPECT_EQ(vectors.dot(x.data(), y.data()), expected) << what;
            std::vector<double> z(size, 0.0);
            const double fused = vectors.sum([&](std::size_t i) {
                z[i] += x[i];
                return z[i] * y[i];
            });
            EXPECT_EQ(fused, expected) << what;
            EXPECT_EQ(z, x) << what;
            const TeamVectors many(team, size, 3);
            std::vector<double> copy(size, 0.0);
            double totals[3];
            many.sums(
                3,
                [&](std::size_t s, std::size_t i) {
                    if (s == 0) copy[i] = x[i];
                    return (s == 2 ? y[i] : copy[i]) * y[i];
                },
                totals);
            EXPECT_EQ(totals[0], expected) << what;
            EXPECT_EQ(totals[1], expected) << what;
            EXPECT_EQ(totals[2], squares) << what;
            vectors.each([&](std::size_t i) { z[i] += 1.0; });
            for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(z[i], x[i] + 1.0) << what << ", entry " << i;
        }
    }
}

}  // namespace
}  // namespace quorl
