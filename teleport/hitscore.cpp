/*
 * Scores each binary vector in one left-to-right pass over the line, then divides the scores by
 * their total. prepare must run before scan, because it sizes the arrays and scan takes n from
 * them. Sorting works on index-score records, so the scores themselves stay in resource order.
 */
#include "teleport/hitscore.h"

#include "core/failure.h"

namespace quorl {

std::int64_t compute_hitscores(std::string_view line, std::size_t n, double* h)
{
    const auto length = static_cast<std::int64_t>(line.find(' '));  // L; npos is caught below
    std::int64_t total = 0;  // exact: 64-bit, where 32 bits could overflow
    std::size_t p = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The n-th vector needs its closing space too; a line that ends without it is refused.
        std::size_t space = line.find(' ', p);
        if (space == std::string_view::npos)
            fail("quorl: line 2 (the binary vectors) holds %zu binary vectors followed by a space where %zu are "
                 "expected\n",
                 k, n);
        std::int64_t raw = 0;
        for (std::size_t j = 0; p + j < space; ++j) {
            // With L = 3, "101" scores 3 + 1 = 4 and "010" scores 2.
            if (line[p + j] == '1') raw += length - static_cast<std::int64_t>(j);
        }
        h[k] = static_cast<double>(raw);
        total += raw;
        // Two adjacent spaces therefore make an empty vector, which scores 0.
        p = space + 1;
    }
    if (total == 0) return 0;
    const auto divisor = static_cast<double>(total);
    // Raw scores 4 and 2 become 4/6 and 2/6.
    for (std::size_t k = 0; k < n; ++k) h[k] = h[k] / divisor;
    return total;
}

void order_hitscores(const double* h, std::size_t n, idouble* order, ThreadTeam& team)
{
    // The index travels with its score, so the resource is still known after sorting.
    for (std::size_t k = 0; k < n; ++k) order[k] = {static_cast<std::int64_t>(k), h[k]};
    idouble_sort(order, n, team);
}

void HitscoreScan::prepare(std::size_t n)
{
    hitscores = allocate_array<double>(n);
    if (ordered_) order = allocate_array<idouble>(n);
}

void HitscoreScan::scan(std::string_view line, ThreadTeam& team)
{
    const std::size_t n = hitscores.size();
    std::int64_t total = compute_hitscores(line, n, hitscores.data());
    // Without a total the hitscores are 0/0. A teleport vector cannot be made
    // of them, but their raw values still order the resources.
    if (total == 0 && teleport_)
        fail("quorl: the hitscores of the binary vectors sum to 0, so they cannot be normalised\n");
    if (ordered_) order_hitscores(hitscores.data(), n, order.data(), team);
}

}  // namespace quorl
