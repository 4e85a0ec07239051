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
#include "core/thread_team.h"

namespace quorl {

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
// resource index, by the members of the team that they pay for.
std::vector<idouble> ranking_order(std::span<const double> scores, ThreadTeam& team);

// The report's lines, formatted by the members of a team and written in
// order by the caller: round after round, each member formats the next
// share of lines into a buffer of its own and the caller writes the buffers
// in member order, each as soon as it is full. A line that may not fit its
// member's buffer, or whose score is not a finite number, ends the member's
// part of the round; the caller writes the rest of the share itself, before
// the next member's buffer. Everything the writing needs is allocated when
// the writer is made, so that a run that runs out of memory for it has
// printed nothing.
class RankingWriter {
public:
    RankingWriter(std::FILE* out, int precision, ThreadTeam& team, unsigned members);

    // One line per record of `order`, with the writer's precision.
    void write(std::span<const idouble> order, std::span<const std::string_view> names);

private:
    struct FormattedShare {
        std::vector<char> text;
        std::size_t used = 0;   // bytes formatted
        std::size_t lines = 0;  // lines formatted, from the share's first
    };

    std::FILE* out_;
    int precision_;
    ThreadTeam& team_;
    std::vector<FormattedShare> shares_;  // per member
    ScoreLineWriter rest_;
};

// One report line per record of `order`, by a RankingWriter of the members
// that the lines pay for.
void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names,
                   int precision, ThreadTeam& team);

struct ReportSettings {
    double alpha;
    double convergence_threshold;
    int clock;                 // print the clock line when not 0
    std::clock_t start_clock;  // processor time at the start of the run
    int precision = 0;         // significant digits of a score; 0 for six decimals
};

// Ranks (rank_scores, which takes am), prints the clock line when asked, then
// every resource name with its score, lowest first, on standard output; on
// the team's members.
void rank_and_report(SMat am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names, ThreadTeam& team);

}  // namespace quorl
