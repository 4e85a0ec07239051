#include "core/ranking.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/failure.h"
#include "core/idouble.h"
#include "core/link_flow.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// The sum of the weights leaving each resource. For one source the entries
// come in ascending target order and, within a target, in stored order: the
// order in which its out-links are listed. A sum beyond the double range is
// refused: its links would carry nothing without the resource being dangling,
// and its score would leak away.
std::vector<double> out_weight_sums(const SMat& am)
{
    auto sums = allocate_array<double>(index(am.rows));
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        auto s = index(am.rowind[e]);
        sums[s] = sums[s] + am.value[e];
    }
    for (std::size_t s = 0; s < sums.size(); ++s)
        if (!std::isfinite(sums[s]))
            fail("quorl: the out-weights of resource %zu in am sum beyond the double range\n", s);
    return sums;
}

// A resource whose out-weights sum to 0 (including one without out-links) is
// dangling: its links carry nothing, where dividing by the sum would make every
// score NaN.
bool is_dangling(double out_weight_sum) { return out_weight_sum == 0.0; }

// Each stored weight becomes alpha times its share of its source's out-weight.
void make_flow_coefficients(SMat& am, const std::vector<double>& sums, double alpha)
{
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        double sum = sums[index(am.rowind[e])];
        am.value[e] = is_dangling(sum) ? 0.0 : alpha * (am.value[e] / sum);
    }
}

std::vector<std::int64_t> dangling_resources(const std::vector<double>& sums)
{
    auto count = static_cast<std::size_t>(std::count_if(sums.begin(), sums.end(), is_dangling));
    auto dangling = allocate_array<std::int64_t>(count);
    std::size_t next = 0;
    for (std::size_t s = 0; s < sums.size(); ++s)
        if (is_dangling(sums[s])) dangling[next++] = static_cast<std::int64_t>(s);
    return dangling;
}

// Ends runs that cannot meet their threshold: a change that is no longer a
// finite number, one that has not reached a new low for stall_limit steps,
// and one still above the threshold after step_limit steps.
class ConvergenceGuard {
public:
    explicit ConvergenceGuard(double threshold) : threshold_(threshold) {}

    void check(double change)
    {
        ++steps_;
        if (!std::isfinite(change))
            fail("quorl: the ranking diverges: its change is no longer a finite number after %zu steps\n", steps_);
        if (change < lowest_) {
            lowest_ = change;
            stalled_ = 0;
        } else if (++stalled_ == stall_limit) {
            fail("quorl: the ranking does not converge: its change has stayed at or above %g for %zu steps, "
                 "and the threshold is %g\n",
                 lowest_, stall_limit, threshold_);
        }
        if (steps_ == step_limit)
            fail("quorl: the ranking does not converge: its change is still %g after %zu steps, and the threshold "
                 "is %g\n",
                 change, steps_, threshold_);
    }

private:
    double threshold_;
    double lowest_ = std::numeric_limits<double>::infinity();
    std::size_t stalled_ = 0;
    std::size_t steps_ = 0;
};


}  // namespace

ScoreLineWriter::~ScoreLineWriter() { flush(); }

void ScoreLineWriter::line(std::string_view name, double score)
{
    // A finite double takes at most 309 digits before the point.
    constexpr std::size_t longest_number = 330;
    if (name.size() + longest_number > sizeof buffer_ || !std::isfinite(score)) {
        flush();
        std::fwrite(name.data(), 1, name.size(), out_);
        std::fprintf(out_, " %f\n", score);
        return;
    }
    if (used_ + name.size() + longest_number > sizeof buffer_) flush();
    char* p = buffer_ + used_;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ' ';
    p = std::to_chars(p, buffer_ + sizeof buffer_, score, std::chars_format::fixed, 6).ptr;
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_);
}

void ScoreLineWriter::flush()
{
    std::fwrite(buffer_, 1, used_, out_);
    used_ = 0;
}

std::vector<double> make_uniform_vector(std::size_t n)
{
    auto uniform = allocate_array<double>(n);
    const double share = 1.0 / static_cast<double>(n);
    std::fill(uniform.begin(), uniform.end(), share);
    return uniform;
}

std::vector<double> rank_scores(SMat& am, std::span<const double> teleport, double alpha,
                                double convergence_threshold, std::size_t* steps)
{
    // No column need be sorted first: the sums take each source's links in
    // the same order either way, and the link flow sorts what it needs.
    const auto n = index(am.rows);
    auto sums = out_weight_sums(am);
    make_flow_coefficients(am, sums, alpha);
    auto dangling = dangling_resources(sums);
    sums = {};

    const LinkFlow link_flow(am);
    auto current = allocate_array<double>(n);
    std::fill(current.begin(), current.end(), 1.0 / static_cast<double>(n));
    auto next = allocate_array<double>(n);
    ConvergenceGuard guard(convergence_threshold);
    std::size_t step = 0;
    while (true) {
        ++step;
        double dangling_mass = 0.0;
        for (std::int64_t d : dangling) dangling_mass = dangling_mass + alpha * current[index(d)];
        const double factor = (1.0 - alpha) + dangling_mass;

        link_flow.flow_into(current.data(), next.data());
        double change = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            const double score = teleport[t] * factor + next[t];
            next[t] = score;
            change = change + std::fabs(score - current[t]);
        }
        current.swap(next);
        if (convergence_threshold > change) break;
        guard.check(change);
    }
    if (steps != nullptr) *steps = step;
    return current;
}

std::vector<idouble> ranking_order(std::span<const double> scores)
{
    auto records = allocate_array<idouble>(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) records[i] = {static_cast<std::int64_t>(i), scores[i]};
    idouble_sort(records.data(), records.size());
    return records;
}

void write_ranking(std::FILE* out, std::span<const idouble> order, std::span<const std::string_view> names)
{
    // The names are visited in score order, all over memory: each name's
    // view is asked for two distances ahead and its text one distance ahead,
    // once the view has arrived.
    constexpr std::size_t ahead = 16;
    ScoreLineWriter writer(out);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 2 * ahead < order.size()) __builtin_prefetch(&names[index(order[i + 2 * ahead].index)]);
        if (i + ahead < order.size()) __builtin_prefetch(names[index(order[i + ahead].index)].data());
        writer.line(names[index(order[i].index)], order[i].value);
    }
}

void rank_and_report(SMat& am, std::span<const double> teleport, const ReportSettings& settings,
                     std::span<const std::string_view> names)
{
    auto scores = rank_scores(am, teleport, settings.alpha, settings.convergence_threshold);
    const std::clock_t ranked = std::clock();
    // Everything is allocated before the first byte is printed, so that a run
    // that runs out of memory prints nothing on standard output; the clock
    // line still tells the time up to the end of the ranking.
    auto order = ranking_order(scores);
    if (settings.clock != 0) std::printf("%lu\n", static_cast<unsigned long>(ranked - settings.start_clock));
    write_ranking(stdout, order, names);
}

}  // namespace quorl
