// Personalised link ranking over the adjacency matrix am (row = link source,
// column = link target) and the ranking report.
//
// Each step sends alpha times a resource's score along its out-links in
// proportion to their weights, and spreads the rest, (1 - alpha) plus alpha
// times the scores of the dangling resources (those without out-weight), in
// proportion to the teleport vector. Steps repeat from the uniform scores
// until the L1 change of a step falls below the convergence threshold.
//
// The link flow is a gather over am's own columns: once each column's entries
// stand in ascending source order, every target receives the contributions of
// its sources in ascending source order, which is the order of a scatter over
// the out-links; so no transposed copy of am is needed and the sums round
// exactly as that scatter's would.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "core/idouble.h"
#include "core/limits.h"
#include "core/smat.h"

namespace quorl {

// n entries of 1/n.
std::vector<double> make_uniform_vector(std::size_t n);

// Steps a run may take without lowering the L1 change before it is declared
// not to converge. A run with non-negative weights and alpha below 1 lowers
// the change at every step until it meets rounding noise.
inline constexpr std::size_t stall_limit = small_limits ? 50 : 1000;

// Steps a run may take in all. The change falls by about alpha each step, so
// only an alpha within a few millionths of 1 needs this many; such a run
// would take days on a large collection, and is refused instead.
inline constexpr std::size_t step_limit = small_limits ? 5000 : 1000000;

// The converged scores. Uses am up: its entries are rearranged in place, their
// values become the flow coefficients, and for large collections they move
// into the link blocks (am keeps its shape and column starts). Refuses, with
// exit status 1, a run whose change stops being a finite number, stops
// falling or runs out of steps before it meets the threshold, and one whose
// out-weights sum beyond the double range. Sets *steps, when given, to the
// number of steps taken.
std::vector<double> rank_scores(SMat& am, std::span<const double> teleport, double alpha,
                                double convergence_threshold, std::size_t* steps = nullptr);

// Report lines, "%s %f\n" of a name and a score, gathered in a buffer and
// written in large pieces. Fixed notation with six decimals from to_chars
// rounds exactly as printf does, at a fraction of its cost per line.
class ScoreLineWriter {
public:
    explicit ScoreLineWriter(std::FILE* out) : out_(out) {}
    ~ScoreLineWriter();
    ScoreLineWriter(const ScoreLineWriter&) = delete;
    ScoreLineWriter& operator=(const ScoreLineWriter&) = delete;

    void line(std::string_view name, double score);
    void flush();

private:
    std::FILE* out_;
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

struct ReportSettings {
    double alpha;
    double convergence_threshold;
    int clock;                // print the clock line when not 0
    std::clock_t start_clock; // processor time at the start of the run
};

// The resources in report order: ascending score, equal scores in ascending
// resource index.
std::vector<idouble> ranking_order(std::span<const double> scores);

// One report line per record of `order`.
void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names);

// Ranks, prints the clock line when asked, then every resource name with its
// score, lowest first.
void rank_and_report(SMat& am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names);

}  // namespace quorl
