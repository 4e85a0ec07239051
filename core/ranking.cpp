#include "core/ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/failure.h"
#include "core/link_flow.h"
#include "core/progress.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

// A sum of out-weights beyond the double range is refused: its links would
// carry nothing without the resource being dangling, and its score would
// leak away.
void check_out_weight_sums(const std::vector<double>& sums)
{
    for (std::size_t s = 0; s < sums.size(); ++s)
        if (!std::isfinite(sums[s]))
            fail("quorl: the out-weights of resource %zu in am sum beyond the double range\n", s);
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
            fail("quorl: the ranking diverges: its change is no longer a finite number after %zu steps; "
                 "try a smaller -a, between 0 and 1\n",
                 steps_);
        if (change < lowest_) {
            lowest_ = change;
            stalled_ = 0;
        } else if (++stalled_ == stall_limit) {
            fail("quorl: the ranking does not converge: its change has stayed at or above %g for %zu steps, "
                 "and the threshold is %g; try a smaller -a, or a larger -t\n",
                 lowest_, stall_limit, threshold_);
        }
        if (steps_ == step_limit)
            fail("quorl: the ranking does not converge: its change is still %g after %zu steps, and the threshold "
                 "is %g; try a smaller -a, or a larger -t\n",
                 change, steps_, threshold_);
    }

private:
    double threshold_;
    double lowest_ = std::numeric_limits<double>::infinity();
    std::size_t stalled_ = 0;
    std::size_t steps_ = 0;
};

// The share of the teleport vector in a step: 1 - alpha, and alpha times the
// scores of the dangling resources, added in index order; resource r's score
// is current[r * stride].
double teleport_factor(double alpha, std::span<const std::int64_t> dangling, const double* current,
                       std::size_t stride = 1)
{
    double dangling_mass = 0.0;
    for (std::int64_t d : dangling) dangling_mass = dangling_mass + alpha * current[index(d) * stride];
    return (1.0 - alpha) + dangling_mass;
}

// Turns the flow's weights into its coefficients, refusing out-weights that
// sum beyond the double range; returns the dangling resources.
std::vector<std::int64_t> make_flow_coefficients(LinkFlow& flow, double alpha)
{
    auto sums = flow.out_weight_sums();
    check_out_weight_sums(sums);
    flow.make_coefficients(sums, alpha);
    return dangling_resources(sums);
}

// from + term(t) for each t of the share, added in ascending order.
template <class Term>
double sum_over(Share share, double from, Term term)
{
    double sum = from;
    for (std::size_t t = share.first; t < share.end; ++t) sum = sum + term(t);
    return sum;
}

// The steps from the uniform scores until the change of a step falls below
// the threshold, under the guard; step(current, next) makes the next scores
// and returns the change. Returns the scores and sets the steps taken.
template <class Step>
std::vector<double> iterate(std::size_t n, double convergence_threshold, std::size_t& steps, Step step)
{
    auto current = allocate_array<double>(n);
    std::fill(current.begin(), current.end(), 1.0 / static_cast<double>(n));
    auto next = allocate_array<double>(n);
    ConvergenceGuard guard(convergence_threshold);
    for (steps = 1;; ++steps) {
        const double change = step(current, next);
        current.swap(next);
        note_step(steps, change);
        if (convergence_threshold > change) return current;
        guard.check(change);
    }
}

}  // namespace

std::vector<double> rank_scores(SMat am, std::span<const double> teleport, double alpha,
                                double convergence_threshold, ThreadTeam& team, std::size_t* steps)
{
    const auto n = index(am.rows);
    note_phase("ranking: laying out the links");
    // The weights move into the flow's layout first, where each member can
    // add up the out-weights of whole blocks of sources.
    const unsigned members = team.members_for(am.value.size());
    const std::unique_ptr<LinkFlow> made = link_flow(std::move(am), team, members);
    LinkFlow& flow = *made;
    const auto dangling = make_flow_coefficients(flow, alpha);

    // Each member makes the flow into its own targets, then their new
    // scores, which no other member reads or writes. The change is one sum
    // in target order: the caller, member 0, starts it as it makes its own
    // scores, then adds each other member's changes as soon as that member
    // is done.
    auto step = [&](const std::vector<double>& current, std::vector<double>& next) {
        const double factor = teleport_factor(alpha, dangling, current.data());
        const auto new_score = [&](std::size_t t) { return next[t] = teleport[t] * factor + next[t]; };
        const auto change_at = [&](std::size_t t) { return std::fabs(next[t] - current[t]); };
        double change = 0.0;
        flow.prepare(current.data());
        team.run_then_in_order(
            flow.members(),
            [&](unsigned member) {
                flow.flow_into(member, current.data(), next.data());
                const Share targets = flow.targets(member);
                if (member == 0)
                    change = sum_over(targets, 0.0, [&](std::size_t t) { return std::fabs(new_score(t) - current[t]); });
                else
                    for (std::size_t t = targets.first; t < targets.end; ++t) new_score(t);
            },
            [&](unsigned member) {
                if (member != 0) change = sum_over(flow.targets(member), change, change_at);
            });
        return change;
    };
    std::size_t taken = 0;
    auto scores = iterate(n, convergence_threshold, taken, step);
    if (steps != nullptr) *steps = taken;
    return scores;
}

// The scores of the rankings still iterating lie side by side, `live` per
// resource: ranking active[j]'s score of resource r at r * live + j. A step
// makes every live ranking's flow, new scores and change as rank_scores makes
// its one, in the same order; then each ranking that meets its threshold
// keeps the step's scores, and the others close up.
std::vector<double> rank_scores_of_many(SMat am, std::span<const double> teleports, double alpha,
                                        double convergence_threshold, ThreadTeam& team,
                                        std::vector<std::size_t>* steps)
{
    const auto n = index(am.rows);
    const std::size_t k = teleports.size() / n;
    auto result = allocate_array<double>(k * n);
    if (steps != nullptr) *steps = allocate_array<std::size_t>(k);
    if (k == 0) return result;
    note_phase("ranking: laying out the links");
    // Each step's work grows with the rankings it serves.
    const unsigned members = team.members_for(am.value.size() * k);
    const std::unique_ptr<LinkFlow> made = link_flow(std::move(am), team, members);
    LinkFlow& flow = *made;
    const auto dangling = make_flow_coefficients(flow, alpha);

    auto active = allocate_array<std::size_t>(k);
    for (std::size_t q = 0; q < k; ++q) active[q] = q;
    auto guards = with_memory_report(
        [&] { return std::vector<ConvergenceGuard>(k, ConvergenceGuard(convergence_threshold)); });
    auto kept_at = allocate_array<char>(k);
    auto current = allocate_array<double>(n * k);
    std::fill(current.begin(), current.end(), 1.0 / static_cast<double>(n));
    auto next = allocate_array<double>(n * k);
    auto factor = allocate_array<double>(k);
    auto change = allocate_array<double>(k);
    for (std::size_t step = 1;; ++step) {
        const std::size_t live = active.size();
        for (std::size_t j = 0; j < live; ++j) factor[j] = teleport_factor(alpha, dangling, current.data() + j, live);
        const auto new_scores = [&](std::size_t t) {
            double* score = next.data() + t * live;
            for (std::size_t j = 0; j < live; ++j) score[j] = teleports[active[j] * n + t] * factor[j] + score[j];
        };
        const auto add_changes = [&](Share targets) {
            for (std::size_t t = targets.first; t < targets.end; ++t)
                for (std::size_t j = 0; j < live; ++j)
                    change[j] = change[j] + std::fabs(next[t * live + j] - current[t * live + j]);
        };
        std::fill(change.begin(), change.end(), 0.0);
        team.run_then_in_order(
            flow.members(),
            [&](unsigned member) {
                flow.flow_into(member, current.data(), live, next.data());
                const Share targets = flow.targets(member);
                for (std::size_t t = targets.first; t < targets.end; ++t) new_scores(t);
                if (member == 0) add_changes(targets);
            },
            [&](unsigned member) {
                if (member != 0) add_changes(flow.targets(member));
            });
        current.swap(next);
        note_step(step, *std::max_element(change.begin(), change.begin() + static_cast<std::ptrdiff_t>(live)));

        std::size_t kept = 0;
        for (std::size_t j = 0; j < live; ++j) {
            const std::size_t q = active[j];
            kept_at[j] = !(convergence_threshold > change[j]);
            if (!kept_at[j]) {
                for (std::size_t t = 0; t < n; ++t) result[q * n + t] = current[t * live + j];
                if (steps != nullptr) (*steps)[q] = step;
                continue;
            }
            guards[q].check(change[j]);
            active[kept++] = q;
        }
        if (kept == 0) return result;
        if (kept == live) continue;
        // Close up: each kept score moves to a place at or before its own.
        std::size_t into = 0;
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t j = 0; j < live; ++j)
                if (kept_at[j]) current[into++] = current[t * live + j];
        active.resize(kept);
    }
}

}  // namespace quorl
