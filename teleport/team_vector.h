// The solvers' work on vectors of G's order (teleport/gram_guide.h), shared
// on the run's team: elementwise updates, which need no order, and sums in
// fixed chunks. A chunk is `chunk_entries` entries, so the chunks follow
// from the vector's length alone; each chunk's sum is taken in four
// interleaved parts in index order, added as (s0 + s1) + (s2 + s3), and the
// chunks' sums are added in chunk order. Members take whole chunks, so a
// sum is the same bits on every team.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/limits.h"
#include "core/thread_team.h"

namespace quorl {

class TeamVectors {
public:
    // The chunks of a sum; the fuzz build cuts even short vectors into several.
    static constexpr std::size_t chunk_entries = small_limits ? 4 : 4096;
    // A member for each this many entries: the loops of a solver come one
    // right after another, so they meet the team's members awake.
    static constexpr std::size_t entries_per_member = small_limits ? 2 : std::size_t{1} << 13;
    // The members that a solver's loop over `entries` entries pays for.
    static unsigned members_for(const ThreadTeam& team, std::size_t entries)
    {
        return static_cast<unsigned>(std::clamp<std::size_t>(entries / entries_per_member, 1, team.size()));
    }

    // Vectors of `size` entries, shared among the members of `team` that
    // they pay for, with room for `most_sums` sums in one pass; `team` must
    // outlive this.
    TeamVectors(ThreadTeam& team, std::size_t size, std::size_t most_sums = 1);

    std::size_t size() const { return size_; }

    // body(i) for every i of [0, size).
    template <class Body>
    void each(Body body) const;

    // body(first, end) for ranges that cover [0, size) once.
    template <class Body>
    void each_range(Body body) const
    {
        team_.for_each_share(size_, members_, [&](Share share) { body(share.first, share.end); });
    }

    // The sum of term(i) over [0, size), by chunks as above; term(i) may
    // also write the entries i of its vectors.
    template <class Term>
    double sum(Term term) const;

    // totals[s] = the sum of term(s, i) over [0, size) for each s of
    // [0, count), count at most `most_sums`: each the bits that sum() gives
    // it, all in one pass over the chunks. term(0, i) comes before term(s, i)
    // of every other s, so it may also write the entries i of its vectors.
    template <class Term>
    void sums(std::size_t count, Term term, double* totals) const;

    double dot(const double* x, const double* y) const
    {
        return sum([&](std::size_t i) { return x[i] * y[i]; });
    }
    double norm(const double* x) const { return std::sqrt(dot(x, x)); }

private:
    template <class Term>
    static double chunk_sum(std::size_t first, std::size_t end, Term& term);

    ThreadTeam& team_;
    std::size_t size_;
    std::size_t chunks_;
    unsigned members_;
    std::size_t most_sums_;
    mutable std::vector<double> chunk_sums_;  // per chunk, its sum of each of most_sums_ terms
};

template <class Body>
void TeamVectors::each(Body body) const
{
    team_.for_each_share(size_, members_, [&](Share share) {
        for (std::size_t i = share.first; i < share.end; ++i) body(i);
    });
}

template <class Term>
double TeamVectors::chunk_sum(std::size_t first, std::size_t end, Term& term)
{
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = first;
    for (; i + 4 <= end; i += 4)
        for (std::size_t k = 0; k < 4; ++k) part[k] = part[k] + term(i + k);
    for (std::size_t k = 0; i < end; ++i, ++k) part[k] = part[k] + term(i);
    return (part[0] + part[1]) + (part[2] + part[3]);
}

template <class Term>
double TeamVectors::sum(Term term) const
{
    double total = 0.0;
    sums(1, [&](std::size_t, std::size_t i) { return term(i); }, &total);
    return total;
}

template <class Term>
void TeamVectors::sums(std::size_t count, Term term, double* totals) const
{
    team_.for_each_share(chunks_, members_, [&](Share share) {
        for (std::size_t c = share.first; c < share.end; ++c)
            for (std::size_t s = 0; s < count; ++s) {
                auto term_of_s = [&](std::size_t i) { return term(s, i); };
                chunk_sums_[c * most_sums_ + s] =
                    chunk_sum(c * chunk_entries, std::min(size_, (c + 1) * chunk_entries), term_of_s);
            }
    });
    for (std::size_t s = 0; s < count; ++s) {
        double total = 0.0;
        for (std::size_t c = 0; c < chunks_; ++c) total = total + chunk_sums_[c * most_sums_ + s];
        totals[s] = total;
    }
}

}  // namespace quorl
