#include "teleport/scaled_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/failure.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// The scattered writes of the copy are asked for this many entries ahead,
// which hides most of the wait for memory.
constexpr std::size_t build_prefetch_distance = 32;

}  // namespace

bool ScaledRows::fit(const SMat& a)
{
    constexpr auto limit = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
    return a.cols < limit && a.vals < limit;
}

bool ScaledRows::suit(const SMat& a)
{
    if (!fit(a)) return false;
    for (std::int64_t j = 0; j < a.cols; ++j) {
        const auto* row = a.rowind.data();
        if (!std::is_sorted(row + a.pointr[index(j)], row + a.pointr[index(j) + 1])) return false;
    }
    return true;
}

ScaledRows::ScaledRows(const SMat& a, double scaling, const RowBoost* boost) : cols(a.cols), scale(scaling)
{
    constexpr std::size_t ahead = build_prefetch_distance;
    const std::size_t entries = a.value.size();
    const std::int64_t* row = a.rowind.data();
    start = allocate_array<std::int64_t>(index(a.rows) + 1);
    for (std::size_t e = 0; e < entries; ++e) {
        if (e + ahead < entries) __builtin_prefetch(&start[index(row[e + ahead]) + 1], 1);
        ++start[index(row[e]) + 1];
    }
    for (std::size_t r = 0; r < index(a.rows); ++r) start[r + 1] += start[r];
    col = allocate_array<std::uint32_t>(entries);
    value = allocate_array<double>(entries);
    // Each row's next place, as an offset that fits 32 bits (suit checked).
    auto next = allocate_array<std::uint32_t>(index(a.rows));
    std::transform(start.begin(), start.end() - 1, next.begin(),
                   [](std::int64_t place) { return static_cast<std::uint32_t>(place); });
    // The entries land at scattered places: the next place of a row further
    // ahead is fetched first, then the place itself.
    for (std::int64_t j = 0; j < a.cols; ++j) {
        for (auto e = index(a.pointr[index(j)]); e < index(a.pointr[index(j) + 1]); ++e) {
            if (e + 2 * ahead < entries) __builtin_prefetch(&next[index(row[e + 2 * ahead])], 1);
            if (e + ahead < entries) {
                const std::size_t later = next[index(row[e + ahead])];
                __builtin_prefetch(&col[later], 1);
                __builtin_prefetch(&value[later], 1);
            }
            const std::size_t place = next[index(row[e])]++;
            col[place] = static_cast<std::uint32_t>(j);
            value[place] = scaled_value(a.value[e], index(row[e]), scale, boost);
        }
    }
}

bool ScaledRows::reversible(const SMat& a, double scaling)
{
    if (scaling >= 1.0) return true;
    for (double v : a.value)
        if (v != 0.0 && std::fabs(scaling * v) < std::numeric_limits<double>::min()) return false;
    return true;
}

void ScaledRows::rescale(double new_scale, const RowBoost& boost)
{
    for (std::size_t r = 0; r + 1 < start.size(); ++r)
        for (auto e = index(start[r]); e < index(start[r + 1]); ++e)
            value[e] = scaled_value(value[e] / scale, r, new_scale, &boost);
    scale = new_scale;
}

}  // namespace quorl
