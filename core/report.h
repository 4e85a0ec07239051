// The end of every run: the ranking, the clock line and the ranking report,
// one line "%s %f\n" per resource, lowest score first.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "core/idouble.h"
#include "core/smat.h"

namespace quorl {

class ThreadTeam;

// Report lines of a name and a score, gathered in a buffer and written in
// large pieces: "%s %f\n", or "%s %.*g\n" with `precision` significant
// digits where it is not 0. to_chars rounds exactly as printf does, at a
// fraction of its cost per line.
class ScoreLineWriter {
public:
    explicit ScoreLineWriter(std::FILE* out, int precision = 0) : out_(out), precision_(precision) {}
    ~ScoreLineWriter();
    ScoreLineWriter(const ScoreLineWriter&) = delete;
    ScoreLineWriter& operator=(const ScoreLineWriter&) = delete;

    void line(std::string_view name, double score);
    void flush();

private:
    std::FILE* out_;
    int precision_;
    std::size_t used_ = 0;
    char buffer_[1 << 16];
};

// The resources in report order: ascending score, equal scores in ascending
// resource index. Shared among the team, where one is given.
std::vector<idouble> ranking_order(std::span<const double> scores, ThreadTeam* team = nullptr);

// One report line per record of `order`, with the writer's precision. With a
// team, its members format the lines and the caller writes them, in order.
void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names,
                   int precision = 0, ThreadTeam* team = nullptr);

struct ReportSettings {
    double alpha;
    double convergence_threshold;
    int clock;                 // print the clock line when not 0
    std::clock_t start_clock;  // processor time at the start of the run
    int precision = 0;         // significant digits of a score; 0 for six decimals
    unsigned threads = 1;      // for the ranking's steps
};

// Ranks (rank_scores, which takes am), prints the clock line when asked, then
// every resource name with its score, lowest first, on standard output.
void rank_and_report(SMat am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names);

}  // namespace quorl
