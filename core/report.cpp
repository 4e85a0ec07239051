#include "core/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/failure.h"
#include "core/limits.h"
#include "core/progress.h"
#include "core/ranking.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// A finite double takes at most 309 digits before the point.
constexpr std::size_t longest_number = 330;

// Whether the line of this name and score can be formatted here, into `room`
// bytes: printf formats the scores that are not finite numbers.
bool fits(std::string_view name, double score, std::size_t room)
{
    return name.size() + longest_number <= room && std::isfinite(score);
}

// Formats one report line at p, which has room for it, and returns its end.
char* format_line(char* p, char* end, std::string_view name, double score, int precision)
{
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ' ';
    if (precision == 0) p = std::to_chars(p, end, score, std::chars_format::fixed, 6).ptr;
    else p = std::to_chars(p, end, score, std::chars_format::general, precision).ptr;
    *p++ = '\n';
    return p;
}

}  // namespace

ScoreLineWriter::~ScoreLineWriter() { flush(); }

void ScoreLineWriter::line(std::string_view name, double score)
{
    if (!fits(name, score, sizeof buffer_)) {
        flush();
        std::fwrite(name.data(), 1, name.size(), out_);
        if (precision_ == 0) std::fprintf(out_, " %f\n", score);
        else std::fprintf(out_, " %.*g\n", precision_, score);
        return;
    }
    if (!fits(name, score, sizeof buffer_ - used_)) flush();
    char* end = format_line(buffer_ + used_, buffer_ + sizeof buffer_, name, score, precision_);
    used_ = static_cast<std::size_t>(end - buffer_);
}

void ScoreLineWriter::flush()
{
    std::fwrite(buffer_, 1, used_, out_);
    used_ = 0;
}

std::vector<idouble> ranking_order(std::span<const double> scores, ThreadTeam& team)
{
    auto records = allocate_array<idouble>(scores.size());
    team.for_each_share(scores.size(), team.members_for(scores.size()), [&](Share share) {
        for (std::size_t i = share.first; i < share.end; ++i) records[i] = {static_cast<std::int64_t>(i), scores[i]};
    });
    idouble_sort(records.data(), records.size(), team);
    return records;
}

namespace {

// The names are visited in score order, all over memory: each name's view is
// asked for two distances ahead and its text one distance ahead, once the
// view has arrived.
constexpr std::size_t ahead = 16;

void prefetch_name(std::span<const idouble> order, std::span<const std::string_view> names, std::size_t i)
{
    if (i + 2 * ahead < order.size()) __builtin_prefetch(&names[index(order[i + 2 * ahead].index)]);
    if (i + ahead < order.size()) __builtin_prefetch(names[index(order[i + ahead].index)].data());
}

constexpr std::size_t share_lines = 4096;
// The fuzz build's shares hold a kilobyte, so that its lines that do not fit
// take the caller's route as long lines do, and a writer maps no fresh
// quarter megabyte under the sanitizers.
constexpr std::size_t share_bytes = small_limits ? 1024 : std::size_t{1} << 18;

}  // namespace

RankingWriter::RankingWriter(std::FILE* out, int precision, ThreadTeam& team, unsigned members)
    : out_(out), precision_(precision), team_(team), shares_(with_memory_report([&] {
          std::vector<FormattedShare> made(members);
          for (FormattedShare& share : made) share.text.resize(share_bytes);
          return made;
      })),
      rest_(out, precision)
{
}

void RankingWriter::write(std::span<const idouble> order, std::span<const std::string_view> names)
{
    const auto members = static_cast<unsigned>(shares_.size());
    for (std::size_t round = 0; round < order.size(); round += share_lines * members) {
        const auto lines_of = [&](unsigned member) {
            const std::size_t first = std::min(order.size(), round + member * share_lines);
            return std::pair(first, std::min(order.size(), first + share_lines));
        };
        const auto format_share = [&](unsigned member) {
            FormattedShare& share = shares_[member];
            const auto [first, end] = lines_of(member);
            char* text = share.text.data();
            char* p = text;
            std::size_t i = first;
            for (; i < end; ++i) {
                prefetch_name(order, names, i);
                const std::string_view name = names[index(order[i].index)];
                if (!fits(name, order[i].value, share_bytes - static_cast<std::size_t>(p - text))) break;
                p = format_line(p, text + share_bytes, name, order[i].value, precision_);
            }
            share.used = static_cast<std::size_t>(p - text);
            share.lines = i - first;
        };
        const auto write_share = [&](unsigned member) {
            const auto [first, end] = lines_of(member);
            std::fwrite(shares_[member].text.data(), 1, shares_[member].used, out_);
            for (std::size_t i = first + shares_[member].lines; i < end; ++i)
                rest_.line(names[index(order[i].index)], order[i].value);
            rest_.flush();
        };
        team_.run_then_in_order(members, format_share, write_share);
    }
}

void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names,
                   int precision, ThreadTeam& team)
{
    RankingWriter(out, precision, team, team.members_for(order.size())).write(order, names);
}

void rank_and_report(SMat am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names, ThreadTeam& team)
{
    auto scores = rank_scores(std::move(am), teleport, settings.alpha, settings.convergence_threshold, team);
    const std::clock_t ranked = std::clock();
    // Everything is allocated before the first byte is printed, so that a run
    // that runs out of memory prints nothing on standard output; the clock
    // line still tells the time up to the end of the ranking.
    note_phase("ordering the ranking");
    auto order = ranking_order(scores, team);
    RankingWriter writer(stdout, settings.precision, team, team.members_for(order.size()));
    clear_progress();
    if (settings.clock != 0) std::printf("%lu\n", static_cast<unsigned long>(ranked - settings.start_clock));
    writer.write(order, names);
}

}  // namespace quorl
