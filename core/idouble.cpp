#include "core/idouble.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

// The strict total order of the sort: NaN last, then value, then index.
bool comes_before(const idouble& a, const idouble& b)
{
    bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.value != b.value) return a.value < b.value;
    return a.index < b.index;
}

// An unsigned key that orders as the values do: both zeros share one key,
// negative values come below positive ones and every NaN takes the top key.
std::uint64_t sort_key(double value)
{
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    if (std::isnan(value)) return ~std::uint64_t{0};
    if (value == 0.0) return sign;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits & sign) != 0 ? ~bits : bits | sign;
}

bool in_index_order(const idouble* records, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i)
        if (records[i].index <= records[i - 1].index) return false;
    return true;
}

constexpr std::size_t digit_bits = 8;
constexpr std::size_t digits = 64 / digit_bits;
constexpr std::size_t buckets = std::size_t{1} << digit_bits;

std::size_t digit_of(std::uint64_t key, std::size_t d) { return (key >> (d * digit_bits)) & (buckets - 1); }

using Counts = std::array<std::size_t, buckets>;

// Stable, digit by digit from the lowest, so records whose values are equal
// keep the order they came in. A digit that all keys share needs no pass.
// In each pass every member counts the digits of its own part of the
// records, then moves its part to the places the counts of the parts before
// it leave, so the order is one thread's on any team.
void radix_sort(idouble* records, std::size_t count, ThreadTeam& team)
{
    const unsigned members = team.members_for(count);
    auto counts = allocate_array<std::array<Counts, digits>>(members);
    team.for_each_share(count, members, [&](Share part) {
        for (std::size_t i = part.first; i < part.end; ++i) {
            const std::uint64_t key = sort_key(records[i].value);
            for (std::size_t d = 0; d < digits; ++d) ++counts[part.member][d][digit_of(key, d)];
        }
    });
    std::array<bool, digits> shared_by_all{};
    for (std::size_t d = 0; d < digits; ++d) {
        for (std::size_t b = 0; b < buckets; ++b) {
            std::size_t total = 0;
            for (unsigned m = 0; m < members; ++m) total += counts[m][d][b];
            if (total == count) shared_by_all[d] = true;
        }
    }
    auto spare = allocate_array<idouble>(count);
    idouble* from = records;
    idouble* to = spare.data();
    bool moved = false;
    for (std::size_t d = 0; d < digits; ++d) {
        if (shared_by_all[d]) continue;
        // Once records have moved, each part holds other records; a single
        // part is all of them, whose counts stay.
        if (moved && members > 1) {
            team.for_each_share(count, members, [&](Share part) {
                Counts& own = counts[part.member][d];
                own.fill(0);
                for (std::size_t i = part.first; i < part.end; ++i) ++own[digit_of(sort_key(from[i].value), d)];
            });
        }
        std::size_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b)
            for (unsigned m = 0; m < members; ++m) start += std::exchange(counts[m][d][b], start);
        team.for_each_share(count, members, [&](Share part) {
            Counts& place = counts[part.member][d];
            for (std::size_t i = part.first; i < part.end; ++i)
                to[place[digit_of(sort_key(from[i].value), d)]++] = from[i];
        });
        std::swap(from, to);
        moved = true;
    }
    if (from != records) {
        team.for_each_share(count, members, [&](Share part) {
            std::copy(from + part.first, from + part.end, records + part.first);
        });
    }
}

}  // namespace

int compare_idouble_value(const void* a, const void* b)
{
    double x = static_cast<const idouble*>(a)->value;
    double y = static_cast<const idouble*>(b)->value;
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

void idouble_sort(idouble* records, std::size_t count, ThreadTeam& team)
{
    // A radix sort keeps ties in the order they came in, which is the order
    // by index when the records arrive that way, as they do from an array.
    constexpr std::size_t radix_from = 1024;
    if (count >= radix_from && in_index_order(records, count)) radix_sort(records, count, team);
    else std::sort(records, records + count, comes_before);
}

}  // namespace quorl
