// Link fixtures for the ranking tests: am built from a list of links, and
// random graphs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "support/csc.h"

namespace quorl::test {

struct Link {
    std::int64_t source, target;
    double weight;
};

// am in compressed columns, the links of a column in the order given.
inline SMat adjacency(std::int64_t n, const std::vector<Link>& links)
{
    std::vector<Entry> entries;
    for (const Link& link : links) entries.push_back({link.source, link.target, link.weight});
    return csc(n, n, entries);
}

// Random graphs with dangling resources, self-loops, repeated links and
// columns stored out of source order.
inline std::vector<Link> random_links(std::int64_t n, std::size_t count, std::mt19937_64& random)
{
    std::uniform_int_distribution<std::int64_t> node(0, n - 1);
    std::uniform_real_distribution<double> weight(0.1, 5.0);
    std::vector<Link> links;
    while (links.size() < count) {
        std::int64_t s = node(random);
        if (s % 7 == 3) continue;  // dangling
        links.push_back({s, node(random), weight(random)});
        if (links.size() % 11 == 0) links.push_back(links.back());
    }
    std::shuffle(links.begin(), links.end(), random);
    return links;
}

}  // namespace quorl::test
