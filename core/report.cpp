#include "core/report.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/failure.h"
#include "core/progress.h"
#include "core/ranking.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

ScoreLineWriter::~ScoreLineWriter() { flush(); }

void ScoreLineWriter::line(std::string_view name, double score)
{
    // A finite double takes at most 309 digits before the point.
    constexpr std::size_t longest_number = 330;
    if (name.size() + longest_number > sizeof buffer_ || !std::isfinite(score)) {
        flush();
        std::fwrite(name.data(), 1, name.size(), out_);
        if (precision_ == 0) std::fprintf(out_, " %f\n", score);
        else std::fprintf(out_, " %.*g\n", precision_, score);
        return;
    }
    if (used_ + name.size() + longest_number > sizeof buffer_) flush();
    char* p = buffer_ + used_;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ' ';
    p = write_score(p, score);
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_);
}

char* ScoreLineWriter::write_score(char* p, double score)
{
    char* end = buffer_ + sizeof buffer_;
    if (precision_ == 0) return std::to_chars(p, end, score, std::chars_format::fixed, 6).ptr;
    return std::to_chars(p, end, score, std::chars_format::general, precision_).ptr;
}

void ScoreLineWriter::flush()
{
    std::fwrite(buffer_, 1, used_, out_);
    used_ = 0;
}

std::vector<idouble> ranking_order(std::span<const double> scores)
{
    auto records = allocate_array<idouble>(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) records[i] = {static_cast<std::int64_t>(i), scores[i]};
    idouble_sort(records.data(), records.size());
    return records;
}

void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names,
                   int precision)
{
    // The names are visited in score order, all over memory: each name's
    // view is asked for two distances ahead and its text one distance ahead,
    // once the view has arrived.
    constexpr std::size_t ahead = 16;
    ScoreLineWriter writer(out, precision);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 2 * ahead < order.size()) __builtin_prefetch(&names[index(order[i + 2 * ahead].index)]);
        if (i + ahead < order.size()) __builtin_prefetch(names[index(order[i + ahead].index)].data());
        writer.line(names[index(order[i].index)], order[i].value);
    }
}

void rank_and_report(SMat am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names)
{
    auto scores = rank_scores(std::move(am), teleport, settings.alpha, settings.convergence_threshold, nullptr,
                              settings.threads);
    const std::clock_t ranked = std::clock();
    // Everything is allocated before the first byte is printed, so that a run
    // that runs out of memory prints nothing on standard output; the clock
    // line still tells the time up to the end of the ranking.
    note_phase("ordering the ranking");
    auto order = ranking_order(scores);
    clear_progress();
    if (settings.clock != 0) std::printf("%lu\n", static_cast<unsigned long>(ranked - settings.start_clock));
    write_ranking(stdout, order, names, settings.precision);
}

}  // namespace quorl
