#include "app/library.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "app/driver.h"
#include "core/failure.h"
#include "core/ranking.h"
#include "core/thread_team.h"

namespace quorl {
namespace {

// Keeps line 2 for the recipes that scan it later.
class KeptBinaryVectors final : public BinaryVectorScan {
public:
    explicit KeptBinaryVectors(std::string& text) : text_(text) {}

    void prepare(std::size_t) override {}
    void scan(std::string_view line, ThreadTeam&) override
    {
        // Drops a single newline at most, so a line that ends without one is kept whole.
        if (line.ends_with('\n')) line.remove_suffix(1);
        with_memory_report([&] { text_.assign(line); });
    }

private:
    std::string& text_;
};

// Runs a step that starts from an input past its checks: its failures,
// other than running out of memory or a stop by the call's watch, are
// results that cannot be had.
template <class Step>
decltype(auto) computing(Step&& step)
{
    try {
        return std::forward<Step>(step)();
    } catch (Failure& failure) {
        if (failure.kind() == Failure::Kind::input) failure.in_computation();
        throw;
    }
}

void refuse_settings(double alpha, double convergence_threshold)
{
    const char* alpha_message = alpha_fault(alpha);
    const char* threshold_message = threshold_fault(convergence_threshold);
    // Both faults travel in one Failure: alpha 0 with threshold -1 gives two message lines,
    // alpha's first.
    if (alpha_message != nullptr || threshold_message != nullptr)
        throw Failure(exit_usage, "%s%s", alpha_message != nullptr ? alpha_message : "",
                      threshold_message != nullptr ? threshold_message : "");
}

// The hitscores of the recipe, from line 2 as a tool scans it while reading.
HitscoreScan scan_binary_vectors(const Recipe& recipe, const CallBundle& bundle, ThreadTeam& team)
{
    HitscoreScan hitscores = hitscore_scan_for(recipe);
    if (scans_binary_vectors(recipe)) {
        hitscores.prepare(bundle.n);
        hitscores.scan(bundle.binary_vectors, team);
    }
    return hitscores;
}

// The teleport vector of the recipe for the bundle. Where the recipe has the
// shift and `plain` is given, rm's own SVD is made there the first time and
// then taken as it is: the queries of one rm share it.
std::vector<double> teleport_on(const Recipe& recipe, const CallBundle& bundle, ThreadTeam& team,
                                std::optional<PlainLatent>* plain = nullptr)
{
    HitscoreScan hitscores = scan_binary_vectors(recipe, bundle, team);
    return computing([&] {
        if (plain != nullptr && recipe.uses(Base::shift) && !plain->has_value()) *plain = plain_latent(bundle.rm, team);
        const PlainLatent* made = plain != nullptr && plain->has_value() ? &**plain : nullptr;
        return build_teleport(recipe, bundle.n, bundle.rm, bundle.close_resources, hitscores, team, made);
    });
}

}  // namespace

HeldBundle read_held_bundle(const char* path, ThreadTeam& team)
{
    HeldBundle held;
    KeptBinaryVectors line_2(held.binary_vectors);
    ReadOptions options;
    options.binary_vectors = &line_2;
    held.bundle = read_bundle_file(path, options, team);
    return held;
}

std::vector<double> held_teleport(const Recipe& recipe, const CallBundle& bundle, ThreadTeam& team)
{
    return teleport_on(recipe, bundle, team);
}

std::vector<double> held_scores(const Recipe& recipe, const CallBundle& bundle, SMat am, double alpha,
                                double convergence_threshold, ThreadTeam& team)
{
    // Comes first, so that refused settings cost no scan or shift.
    refuse_settings(alpha, convergence_threshold);
    const std::vector<double> teleport = teleport_on(recipe, bundle, team);
    return computing([&] { return rank_scores(std::move(am), teleport, alpha, convergence_threshold, team); });
}

std::vector<double> held_scores_of_queries(const Recipe& recipe, std::span<const CallBundle> queries, SMat am,
                                           double alpha, double convergence_threshold, ThreadTeam& team)
{
    refuse_settings(alpha, convergence_threshold);
    const auto n = static_cast<std::size_t>(am.rows);
    auto teleports = allocate_array<double>(queries.size() * n);
    std::optional<PlainLatent> plain;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const std::vector<double> teleport = teleport_on(recipe, queries[q], team, &plain);
        std::copy(teleport.begin(), teleport.end(), teleports.begin() + static_cast<std::ptrdiff_t>(q * n));
    }
    return held_scores_of_teleports(std::move(am), teleports, alpha, convergence_threshold, team);
}

std::vector<double> held_scores_of_teleports(SMat am, std::span<const double> teleports, double alpha,
                                             double convergence_threshold, ThreadTeam& team)
{
    refuse_settings(alpha, convergence_threshold);
    return computing(
        [&] { return rank_scores_of_many(std::move(am), teleports, alpha, convergence_threshold, team); });
}

}  // namespace quorl
