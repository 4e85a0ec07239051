// Times the phases of one tool's run on a bundle, without printing the
// ranking:
//
//   quorl-phases [-j N] TOOL BUNDLE [SCORES]
//                                        one line: tool read teleport rank steps step (seconds),
//                                        reading, the shift and ranking on N threads (default 1)
//   quorl-phases [-j N] --svd BUNDLE     the two rank-1 SVDs of the shift: time, sigma_1 and Gram products
//                                        of each, and for the second those of its guide and its route
//   quorl-phases [-j N] --gram BUNDLE    the Gram product of rm: its order, the time of one product and the
//                                        time to read as many bytes as its matrix arrays, and the bytes
//   quorl-phases [-j N] --memory         the machine's memory read: seconds to read 1 GiB with N threads, and its bytes
//   quorl-phases --pull BUNDLE           the yardstick of a step: a plain pull loop's step with quorl-uniform's
//                                        rule, alpha 0.8, the median of its steps, and its steps (one thread)
//   quorl-phases [-j N] --traffic BUNDLE the floor of a step shared by N members: each reads every score and
//                                        writes its share, the caller sums the change; the fastest round
//   quorl-phases --rows BUNDLE K         the floor of a pass of K rankings (a multiple of 8): each link reads
//                                        its source's row of K scores; seconds, and ns a link and ranking
//   quorl-phases --recipes               every tool and its default alpha
//
// SCORES receives the final scores as raw doubles, for comparison with peers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/recipes.h"
#include "core/failure.h"
#include "core/ranking.h"
#include "core/thread_team.h"
#include "teleport/gram.h"
#include "teleport/hitscore.h"
#include "teleport/shift.h"
#include "teleport/svd.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int time_tool(const quorl::Recipe& recipe, const char* path, const char* scores_path, unsigned threads)
{
    quorl::ThreadTeam team(threads);
    auto start = std::chrono::steady_clock::now();
    quorl::RecipeInput input = quorl::read_file_for(recipe, path, team);
    double read = seconds_since(start);
    start = std::chrono::steady_clock::now();
    std::vector<double> teleport = quorl::build_teleport(recipe, input, team);
    double teleport_time = seconds_since(start);
    // A run of one step (any change meets an infinite threshold) costs the
    // setup and one step; the full run's extra time over it is its steps.
    // The copy of am is made before the clock starts.
    quorl::SMat copy = input.bundle.am;
    start = std::chrono::steady_clock::now();
    quorl::rank_scores(std::move(copy), teleport, recipe.default_alpha, std::numeric_limits<double>::infinity(),
                       team);
    double one_step = seconds_since(start);
    start = std::chrono::steady_clock::now();
    std::size_t steps = 0;
    std::vector<double> scores =
        quorl::rank_scores(std::move(input.bundle.am), teleport, recipe.default_alpha, 1e-10, team, &steps);
    double rank = seconds_since(start);
    double per_step = steps > 1 ? (rank - one_step) / static_cast<double>(steps - 1) : rank;
    std::printf("%.*s %.6f %.6f %.6f %zu %.6f\n", static_cast<int>(recipe.name.size()), recipe.name.data(), read,
                teleport_time, rank, steps, per_step);
    if (scores_path != nullptr) {
        std::FILE* out = std::fopen(scores_path, "wb");
        if (out == nullptr) return 1;
        std::fwrite(scores.data(), sizeof(double), scores.size(), out);
        std::fclose(out);
    }
    return 0;
}

// The shift's two SVDs as the tools run them: of rm, then of rm with the
// boosted resources' weights multiplied by 1000, each with the making of its
// Gram operator (the second from the first's), the second by the route the
// boosted rows show. A line each: seconds, sigma_1 and Gram products; the
// second line adds the products of the route's guide (or of its look at the
// boosted rows) and the route, "lanczos" or "guided, " and how its search
// ended, with ", refused" where the check refused its answer.
int time_svds(const char* path, unsigned threads)
{
    quorl::HitscoreScan hitscores(false, true);
    quorl::ReadOptions options;
    options.binary_vectors = &hitscores;
    quorl::ThreadTeam team(threads);
    quorl::Bundle bundle = quorl::read_bundle_file(path, options, team);
    const std::vector<char> boosted =
        quorl::boosted_resources(bundle.n(), bundle.close_resources, hitscores.order);

    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<quorl::GramOperator> gram = quorl::gram_operator(bundle.rm, team);
    const quorl::SVDRec plain = quorl::rank1_svd(*gram, *quorl::plain_solver(*gram));
    const std::size_t plain_products = gram->products();
    std::printf("svd %.6f %.17g %zu\n", seconds_since(start), plain.S[0], plain_products);
    start = std::chrono::steady_clock::now();
    gram = quorl::boosted_gram(std::move(gram), bundle.rm, boosted, team);
    const std::size_t before = gram->products();
    const quorl::BoostedRoute route(bundle.rm, boosted, plain, *gram, team);
    quorl::SvdTrace trace;
    const quorl::SVDRec svd = route.svd(*gram, &trace);
    const quorl::GuidedSolver* guided = route.guided();
    std::printf("svd %.6f %.17g %zu %zu %s%s%s\n", seconds_since(start), svd.S[0], gram->products() - before,
                route.cheap_products(), guided != nullptr ? "guided, " : "lanczos",
                guided != nullptr ? quorl::exit_name(guided->last_exit()) : "",
                guided != nullptr && trace.accepted != guided ? ", refused" : "");
    return 0;
}

// Reads `bytes` as the members of a product stream their shares: each member
// first touches its own share, then sums it with four sums, the fastest of
// a few rounds. The total is returned so that the reads cannot be left out.
double read_seconds(quorl::ThreadTeam& team, unsigned members, std::size_t bytes, std::uint64_t& total)
{
    constexpr int rounds = 5;
    const std::size_t words = bytes / sizeof(std::uint64_t);
    // Left unset here, so that each member touches its own pages first.
    const std::unique_ptr<std::uint64_t[]> data(new std::uint64_t[words]);
    std::uint64_t* word = data.get();
    team.for_each_share(words, members, [&](quorl::Share share) {
        std::fill(word + share.first, word + share.end, std::uint64_t{share.member} + 1);
    });
    std::vector<std::uint64_t> sums(members);
    double fastest = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        team.for_each_share(words, members, [&](quorl::Share share) {
            // Four sums, so that the adds keep up with the reads.
            std::uint64_t sum[4] = {0, 0, 0, 0};
            std::size_t w = share.first;
            for (; w + 4 <= share.end; w += 4)
                for (std::size_t k = 0; k < 4; ++k) sum[k] += word[w + k];
            for (; w < share.end; ++w) sum[0] += word[w];
            sums[share.member] = sum[0] + sum[1] + sum[2] + sum[3];
        });
        fastest = std::min(fastest, seconds_since(start));
    }
    total = 0;
    for (std::uint64_t sum : sums) total += sum;
    return fastest;
}

// The time of one Gram product of rm, the fastest of 20 after a first one
// that warms the caches, beside the time its members take to read as many
// bytes as the product's matrix arrays hold: its order, the two times, the
// bytes and the members.
int time_gram(const char* path, unsigned threads)
{
    quorl::ThreadTeam team(threads);
    quorl::Bundle bundle = quorl::read_bundle_file(path, quorl::ReadOptions{}, team);
    const auto gram = quorl::gram_operator(bundle.rm, 1.0, nullptr, team);
    std::vector<double> x(static_cast<std::size_t>(gram->size()), 1.0), y(x.size());
    gram->perform_op(x.data(), y.data());
    double fastest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 20; ++k) {
        const auto start = std::chrono::steady_clock::now();
        gram->perform_op(x.data(), y.data());
        fastest = std::min(fastest, seconds_since(start));
    }
    const unsigned members = team.members_for(bundle.rm.value.size());
    std::uint64_t total;
    const double read = read_seconds(team, members, gram->walked_bytes(), total);
    std::printf("gram %td %.6f %.6f %zu %u %llu\n", gram->size(), fastest, read, gram->walked_bytes(), members,
                static_cast<unsigned long long>(total));
    return 0;
}

// How fast the team reads memory: each member sums its own share of 1 GiB,
// whose pages it touched first, as the tools' members stream their own
// shares.
int time_memory(unsigned threads)
{
    constexpr std::size_t bytes = std::size_t{1} << 30;
    quorl::ThreadTeam team(threads);
    std::uint64_t total;
    const double seconds = read_seconds(team, team.size(), bytes, total);
    std::printf("memory %.6f %zu %u %llu\n", seconds, bytes, team.size(), static_cast<unsigned long long>(total));
    return 0;
}

// The plain pull loop a user would write in C for quorl-uniform's problem,
// the yardstick of a ranking step: one in-link list per resource with 32-bit
// sources, in am's column order sorted by source; each step multiplies each
// source's score once by its coefficient (alpha over its out-weight sum,
// where every link of the source has the same weight; else each link keeps
// its own), then adds each resource's in-links in their order, then the
// teleport share and the change. Prints the median step's seconds and the
// steps until the change falls below 1e-10.
int time_pull_loop(const char* path)
{
    quorl::ThreadTeam team(1);
    quorl::Bundle bundle = quorl::read_bundle_file(path, quorl::ReadOptions{}, team);
    quorl::SMat& am = bundle.am;
    quorl::sort_columns_by_row(am);
    const auto n = static_cast<std::size_t>(am.rows);
    const double alpha = 0.8;
    std::vector<double> sums(n, 0.0), first_weight(n, std::numeric_limits<double>::quiet_NaN());
    bool one_weight = true;
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        const auto s = static_cast<std::size_t>(am.rowind[e]);
        sums[s] = sums[s] + am.value[e];
        if (std::isnan(first_weight[s])) first_weight[s] = am.value[e];
        else if (first_weight[s] != am.value[e]) one_weight = false;
    }
    std::vector<std::uint32_t> source(am.value.size());
    std::vector<double> coefficient(one_weight ? 0 : am.value.size()), per_source(n);
    for (std::size_t e = 0; e < am.value.size(); ++e) {
        const auto s = static_cast<std::size_t>(am.rowind[e]);
        source[e] = static_cast<std::uint32_t>(s);
        if (!one_weight) coefficient[e] = sums[s] == 0.0 ? 0.0 : alpha * (am.value[e] / sums[s]);
    }
    std::vector<std::size_t> dangling;
    for (std::size_t s = 0; s < n; ++s) {
        per_source[s] = sums[s] == 0.0 ? 0.0 : alpha * (first_weight[s] / sums[s]);
        if (sums[s] == 0.0) dangling.push_back(s);
    }
    std::vector<double> score(n, 1.0 / static_cast<double>(n)), next(n), product(n);
    std::vector<double> times;
    const auto start = [&](std::size_t t) { return static_cast<std::size_t>(am.pointr[t]); };
    for (double change = 1.0; !(1e-10 > change);) {
        const auto begin = std::chrono::steady_clock::now();
        double factor = 1.0 - alpha;
        for (std::size_t d : dangling) factor = factor + alpha * score[d];
        if (one_weight)
            for (std::size_t s = 0; s < n; ++s) product[s] = per_source[s] * score[s];
        change = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            double sum = 0.0;
            if (one_weight)
                for (std::size_t e = start(t); e < start(t + 1); ++e) sum = product[source[e]] + sum;
            else
                for (std::size_t e = start(t); e < start(t + 1); ++e) sum = coefficient[e] * score[source[e]] + sum;
            next[t] = factor / static_cast<double>(n) + sum;
            change = change + std::fabs(next[t] - score[t]);
        }
        score.swap(next);
        times.push_back(seconds_since(begin));
    }
    std::sort(times.begin(), times.end());
    std::printf("pull %.6f %zu\n", times[times.size() / 2], times.size());
    return 0;
}

// The floor of a step shared by a team, on the bundle's n resources: what
// moves between the members and nothing else. Each member reads every score
// (which all the members wrote in the step before) into its own copy, as
// the lanes route does, and writes its share of the next scores; then the
// caller adds up the change in order. Prints the fastest round's seconds.
int time_traffic(const char* path, unsigned threads)
{
    quorl::ThreadTeam team(threads);
    const quorl::Bundle bundle = quorl::read_bundle_file(path, quorl::ReadOptions{}, team);
    const auto n = static_cast<std::size_t>(bundle.am.rows);
    std::vector<double> score(n, 1.0 / static_cast<double>(n)), next(n);
    std::vector<std::vector<double>> copies(threads, std::vector<double>(n));
    double fastest = std::numeric_limits<double>::infinity(), total = 0.0;
    for (int round = 0; round < 200; ++round) {
        const auto start = std::chrono::steady_clock::now();
        team.run(threads, [&](unsigned member) {
            std::vector<double>& own = copies[member];
            std::copy(score.begin(), score.end(), own.begin());
            const quorl::Share share = quorl::share_of(n, member, threads);
            for (std::size_t t = share.first; t < share.end; ++t) next[t] = 0.5 * own[t] + 1e-9;
        });
        double change = 0.0;
        for (std::size_t t = 0; t < n; ++t) change = change + std::fabs(next[t] - score[t]);
        score.swap(next);
        fastest = std::min(fastest, seconds_since(start));
        total = total + change;
    }
    std::printf("traffic %.6f %zu %u%s\n", fastest, n, threads, total >= 0.0 ? "" : " ?");
    return 0;
}

// The floor of a pass of k rankings over the bundle's links, one thread: for
// each link, in am's column order, the k scores of its source read from a
// row of k doubles per resource (k rounded up to a multiple of eight), as
// the flows of many rankings read them, eight sums at a time; nothing else.
// Prints the fastest pass's seconds, its nanoseconds per link and ranking,
// and k as rounded.
int time_rows(const char* path, std::size_t k)
{
    quorl::ThreadTeam team(1);
    const quorl::Bundle bundle = quorl::read_bundle_file(path, quorl::ReadOptions{}, team);
    const auto n = static_cast<std::size_t>(bundle.am.rows);
    const std::size_t links = bundle.am.value.size();
    const std::size_t width = (k + 7) / 8 * 8;
    std::vector<double> rows(n * width, 1.0);
    double fastest = std::numeric_limits<double>::infinity(), total = 0.0;
    for (int pass = 0; pass < 10; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        double sum[8] = {};
        for (std::size_t e = 0; e < links; ++e) {
            const double* row = rows.data() + static_cast<std::size_t>(bundle.am.rowind[e]) * width;
            for (std::size_t first = 0; first < width; first += 8)
                for (std::size_t q = 0; q < 8; ++q) sum[q] = 0.5 * row[first + q] + sum[q];
        }
        fastest = std::min(fastest, seconds_since(start));
        for (double v : sum) total = total + v;
    }
    std::printf("rows %.6f %.3f %zu%s\n", fastest, fastest * 1e9 / static_cast<double>(links * width), width,
                total >= 0.0 ? "" : " ?");
    return 0;
}

// The tools, one line each: name and default alpha.
int list_recipes()
{
    for (const quorl::Recipe& recipe : quorl::recipes)
        std::printf("%.*s %g\n", static_cast<int>(recipe.name.size()), recipe.name.data(), recipe.default_alpha);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        unsigned threads = 1;
        if (argc >= 3 && std::strcmp(argv[1], "-j") == 0) {
            threads = quorl::threads_for(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
            argc -= 2;
            argv += 2;
        }
        if (argc == 3 && std::strcmp(argv[1], "--svd") == 0) return time_svds(argv[2], threads);
        if (argc == 3 && std::strcmp(argv[1], "--gram") == 0) return time_gram(argv[2], threads);
        if (argc == 2 && std::strcmp(argv[1], "--recipes") == 0) return list_recipes();
        if (argc == 2 && std::strcmp(argv[1], "--memory") == 0) return time_memory(threads);
        if (argc == 3 && std::strcmp(argv[1], "--pull") == 0) return time_pull_loop(argv[2]);
        if (argc == 3 && std::strcmp(argv[1], "--traffic") == 0) return time_traffic(argv[2], threads);
        if (argc == 4 && std::strcmp(argv[1], "--rows") == 0)
            return time_rows(argv[2], std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10)));
        if (argc == 3 || argc == 4)
            if (const quorl::Recipe* recipe = quorl::find_recipe(argv[1]))
                return time_tool(*recipe, argv[2], argc == 4 ? argv[3] : nullptr, threads);
    } catch (const quorl::Failure& failure) {
        std::fputs(failure.message(), stderr);
        return failure.status();
    }
    std::fputs("usage: quorl-phases [-j N] TOOL BUNDLE [SCORES] | quorl-phases [-j N] --svd|--gram BUNDLE | "
               "quorl-phases [-j N] --memory | quorl-phases --pull BUNDLE | quorl-phases [-j N] --traffic BUNDLE | "
               "quorl-phases --rows BUNDLE K | quorl-phases --recipes\n",
               stderr);
    return 2;
}
