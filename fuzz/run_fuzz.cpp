// Fuzz target: any bytes as a query bundle, ranked by each of the seven
// tools' teleport recipes at their default alpha. Every run must end with a
// report or a Failure: a crash, a hang, a sanitizer report, scores that do
// not sum to 1, a link flow whose blocks add otherwise than its columns, a
// Gram product over rm's rows that differs from the same product over its
// transpose's columns, a rank-1 SVD of a small rm, or of the boosted rm,
// that Eigen's dense SVD contradicts and a run on 2 or 3 threads that ends
// otherwise than on one are faults. The fuzz build keeps the loop bounds
// small (core/limits.h), so that a runaway input is refused at once.
#include <Eigen/Dense>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "app/recipes.h"
#include "core/column_flow.h"
#include "core/failure.h"
#include "core/limits.h"
#include "core/link_flow.h"
#include "core/ranking.h"
#include "core/report.h"
#include "teleport/gram.h"
#include "teleport/shift.h"
#include "teleport/svd.h"

namespace {

// Every step hands on the whole score mass: what the links do not carry goes
// to the teleport vector, which sums to 1. A ranking that lost or made mass
// is a wrong answer, which the fuzzer must see as a fault.
void expect_whole_mass(const std::vector<double>& scores)
{
    double total = 0.0;
    for (double score : scores) total = total + score;
    if (!(std::fabs(total - 1.0) <= 1e-6)) {
        std::fprintf(stderr, "the scores sum to %.17g\n", total);
        std::abort();
    }
}

// The link flow in lanes and cut into blocks of sources, with short target
// steps, must add exactly what the plain columns add, in the same order: any
// difference in a bit is a fault. Small bundles are cut into blocks of a few
// sources, which the shipped block size would never cut.
void expect_routes_flow_as_columns(const quorl::SMat& am, quorl::ThreadTeam& team)
{
    std::vector<double> score(static_cast<std::size_t>(am.cols));
    for (std::size_t i = 0; i < score.size(); ++i) score[i] = 1.0 / static_cast<double>(i + 1);
    std::vector<double> expected(score.size());
    quorl::ColumnFlow(am, team, 1).flow_into(score.data(), expected.data());
    for (auto [shift, step_bits] : {std::pair{0, 32}, std::pair{1, 32}, std::pair{1, 2}}) {
        std::vector<double> flow(score.size());
        quorl::link_flow(am, team, team.size(), shift, step_bits)->flow_into(score.data(), flow.data());
        if (std::memcmp(flow.data(), expected.data(), flow.size() * sizeof(double)) != 0) {
            std::fprintf(stderr, "the link flow of shift %d differs from the plain one\n", shift);
            std::abort();
        }
    }
}

bool same_or_both_nan(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The runs' teams of 1, 2 and 3 members, kept from input to input: a
// member's thread starts at its first job and serves every input after,
// where a team of each run started its threads again, which under the
// sanitizers took about a third of an input's time.
quorl::ThreadTeam& team_of(unsigned size)
{
    static quorl::ThreadTeam one(1), two(2), three(3);
    quorl::ThreadTeam* const teams[] = {&one, &two, &three};
    return *teams[size - 1];
}

// The Gram products of rm and of its transpose (the two sides, one over a
// copy in blocks, the other over the columns) on a team of three give the
// bits of one thread: G x and the product with the other side. Only the
// fuzz build shares matrices this small; any difference but a NaN's payload
// is a fault.
void expect_gram_products_alike_on_a_team(const quorl::SMat& rm)
{
    const auto transpose = quorl::svdTransposeS(rm);
    for (const quorl::SMat* a : {&rm, static_cast<const quorl::SMat*>(transpose.get())}) {
        const double scale = quorl::gram_scale(*a, team_of(3));
        const auto alone = quorl::gram_operator(*a, scale, nullptr, team_of(1));
        const auto shared = quorl::gram_operator(*a, scale, nullptr, team_of(3));
        const auto size = static_cast<std::size_t>(alone->size());
        const auto other_size = static_cast<std::size_t>(alone->of_columns() ? a->rows : a->cols);
        std::vector<double> x(size), expected(size), product(size), other(other_size), other_expected(other_size);
        for (std::size_t i = 0; i < size; ++i) x[i] = (i % 3 == 0 ? -1.0 : 1.0) / static_cast<double>(i + 1);
        alone->perform_op(x.data(), expected.data());
        shared->perform_op(x.data(), product.data());
        alone->other_side(x.data(), other_expected.data());
        shared->other_side(x.data(), other.data());
        for (std::size_t i = 0; i < size; ++i)
            if (!same_or_both_nan(product[i], expected[i])) {
                std::fprintf(stderr, "a team's Gram product differs from one thread's\n");
                std::abort();
            }
        for (std::size_t i = 0; i < other_size; ++i)
            if (!same_or_both_nan(other[i], other_expected[i])) {
                std::fprintf(stderr, "a team's product with the other side differs from one thread's\n");
                std::abort();
            }
    }
}

// rm formed densely, its repeated entries added up in stored order, as the
// SVD layer sees it: scaled by the power of two that brings its largest
// stored magnitude into [0.5, 1), and with the boosted rows' stored values
// multiplied first.
struct DenseForm {
    Eigen::MatrixXd matrix;
    // The sums of the stored magnitudes, at which the Gram products round:
    // they take the repeats of an entry one by one.
    Eigen::MatrixXd magnitudes;
    double scale;
};

constexpr std::int64_t dense_check_limit = 64;
constexpr double boost_factor = 1000.0;  // as the latent shift boosts (teleport/shift.h)

// No form where a boosted value leaves the double range, which the shift
// refuses before any SVD.
std::optional<DenseForm> dense_form(const quorl::SMat& rm, const std::vector<char>* boosted)
{
    auto stored = [&](std::size_t e) {
        const bool up = boosted != nullptr && (*boosted)[static_cast<std::size_t>(rm.rowind[e])];
        return up ? rm.value[e] * boost_factor : rm.value[e];
    };
    double largest = 0.0;
    for (std::size_t e = 0; e < rm.value.size(); ++e) largest = std::max(largest, std::fabs(stored(e)));
    if (!std::isfinite(largest)) return std::nullopt;
    DenseForm form{Eigen::MatrixXd::Zero(rm.rows, rm.cols), Eigen::MatrixXd::Zero(rm.rows, rm.cols), 1.0};
    if (largest > 0.0) {
        int exponent;
        std::frexp(largest, &exponent);
        form.scale = std::ldexp(1.0, std::min(-exponent, 1023));
    }
    for (std::int64_t j = 0; j < rm.cols; ++j) {
        for (auto e = static_cast<std::size_t>(rm.pointr[static_cast<std::size_t>(j)]);
             e < static_cast<std::size_t>(rm.pointr[static_cast<std::size_t>(j) + 1]); ++e) {
            const double b = form.scale * stored(e);
            form.matrix(rm.rowind[e], j) += b;
            form.magnitudes(rm.rowind[e], j) += std::fabs(b);
        }
    }
    return form;
}

// sigma_1 as `svd` gives it from the SVD layer, or NaN where it refuses.
template <class Svd>
double sigma_or_refusal(Svd svd)
{
    try {
        return svd();
    } catch (const quorl::Failure&) {
        return std::numeric_limits<double>::quiet_NaN();
    }
}

[[noreturn]] void svd_fault(const char* what, const char* fault, double sigma, double expected)
{
    std::fprintf(stderr, "the rank-1 SVD of %s %s: sigma_1 %.17g, Eigen's %.17g\n", what, fault, sigma, expected);
    std::abort();
}

// The layer's sigma_1 against Eigen's. Where the stored values cancel to
// less than a tenth of their magnitudes, the products' rounding may fail the
// layer's residual check, and nothing is asked of it; elsewhere it must give
// Eigen's sigma_1 to 1e-9 (and a rounding of a subnormal result), and must
// not refuse a top singular value that stands apart from the next. A matrix
// whose entries all cancel exactly has sigma_1 0.
//
// The bounds are taken on the scaled sigma_1, which is finite, and scaled
// back: a sigma_1 beyond the double range is infinite in both, and a bound
// that overflows admits the infinity the layer rounds such a sigma_1 to.
void expect_sigma_as_dense(const DenseForm& form, double sigma, const char* what)
{
    const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXd>(form.matrix).singularValues();
    const double top = singular[0], next = singular.size() > 1 ? singular[1] : 0.0;
    const bool zero = (form.matrix.array() == 0.0).all();
    if (!zero && !(top >= 0.1 * form.magnitudes.norm())) return;
    const double expected = top / form.scale;
    if (std::isnan(sigma)) {
        if (next <= 0.9 * top) svd_fault(what, "refuses a top singular value that stands apart", sigma, expected);
        return;
    }
    const double subnormal_slack = 2 * std::numeric_limits<double>::denorm_min();
    const double low = top * (1 - 1e-9) / form.scale - subnormal_slack;
    const double high = top * (1 + 1e-9) / form.scale + subnormal_slack;
    if (!(low <= sigma && sigma <= high)) svd_fault(what, "is not Eigen's", sigma, expected);
}

// How the boosted SVDs of the dense checks ended, counted over a campaign:
// by the solver, the guided search's exit, and whose answer the check took.
// QUORL_FUZZ_ROUTES=1 writes the counts to standard error at exit.
struct RouteCounts {
    std::size_t dense = 0, lanczos = 0, guided = 0;
    std::size_t exits[5] = {};
    std::size_t guided_answers = 0, lanczos_answers = 0, power_iterations = 0;

    ~RouteCounts()
    {
        const char* asked = std::getenv("QUORL_FUZZ_ROUTES");
        if (asked == nullptr || *asked != '1') return;
        std::fprintf(stderr, "boosted SVDs: dense %zu, lanczos %zu, guided %zu (", dense, lanczos, guided);
        for (auto exit : {quorl::GuidedExit::settled, quorl::GuidedExit::stopped_halving,
                          quorl::GuidedExit::out_of_steps, quorl::GuidedExit::no_direction,
                          quorl::GuidedExit::no_start})
            std::fprintf(stderr, "%s %zu, ", quorl::exit_name(exit), exits[static_cast<int>(exit)]);
        std::fprintf(stderr, "its answer taken %zu, lanczos's %zu); power iteration %zu\n", guided_answers,
                     lanczos_answers, power_iterations);
    }

    void note(const quorl::BoostedRoute& route, const quorl::SvdTrace& trace)
    {
        if (trace.power_iteration) ++power_iterations;
        const quorl::GuidedSolver* solver = route.guided();
        if (solver == nullptr) {
            ++(dynamic_cast<const quorl::DenseSolver*>(&route.solver()) != nullptr ? dense : lanczos);
            return;
        }
        ++guided;
        ++exits[static_cast<int>(solver->last_exit())];
        if (trace.accepted == solver) ++guided_answers;
        else if (trace.accepted != nullptr) ++lanczos_answers;
    }
};

RouteCounts route_counts;

// The two SVDs of the latent shift, as make_shift_vector takes them (the
// second over the Gram operator made from the first's), each against Eigen's
// dense SVD, where rm is small enough to form.
void expect_svds_as_dense(const quorl::RecipeInput& input)
{
    const quorl::Bundle& bundle = input.bundle;
    const quorl::SMat& rm = bundle.rm;
    if (rm.rows == 0 || rm.cols == 0 || rm.rows > dense_check_limit || rm.cols > dense_check_limit) return;
    quorl::ThreadTeam& one = team_of(1);
    std::unique_ptr<quorl::GramOperator> gram = quorl::gram_operator(rm, one);
    quorl::SVDRec plain_svd;
    const double plain = sigma_or_refusal([&] {
        plain_svd = quorl::rank1_svd(*gram, *quorl::plain_solver(*gram));
        return plain_svd.S[0];
    });
    expect_sigma_as_dense(*dense_form(rm, nullptr), plain, "rm");
    const std::vector<char> boosted =
        quorl::boosted_resources(bundle.n(), bundle.close_resources, input.hitscores.order);
    const std::optional<DenseForm> boosted_form = dense_form(rm, &boosted);
    if (!boosted_form) return;
    const double after = sigma_or_refusal([&] {
        gram = quorl::boosted_gram(std::move(gram), rm, boosted, one);
        const quorl::BoostedRoute route(rm, boosted, plain_svd, *gram, one);
        quorl::SvdTrace trace;
        const double sigma = route.svd(*gram, &trace).S[0];
        route_counts.note(route, trace);
        return sigma;
    });
    expect_sigma_as_dense(*boosted_form, after, "the boosted rm");
}

struct Checks {
    bool blocks = false;  // the link flow in blocks
    bool gram = false;    // the Gram products of rm on a team, and the SVDs of rm
};

// The shift vector depends on rm, the resources close to the query and the
// hitscore order alone, which every recipe with the shift reads alike: the
// runs on one thread make it once an input, in the first recipe that gets
// that far, and hand it, or its refusal, to the others, instead of running
// the same two SVDs four times. A recipe whose read gives another hitscore
// order is a fault, as the tools would then shift otherwise.
class SharedShift {
public:
    std::vector<double> for_input(const quorl::RecipeInput& input)
    {
        if (!made_) make(input);
        else if (!same_order(input.hitscores.order)) {
            std::fputs("the recipes with the shift read other hitscore orders\n", stderr);
            std::abort();
        }
        if (refusal_) std::rethrow_exception(refusal_);
        return shift_;
    }

private:
    bool same_order(const std::vector<quorl::idouble>& order) const
    {
        return order.size() == order_.size() &&
               (order.empty() || std::memcmp(order.data(), order_.data(), order.size() * sizeof order[0]) == 0);
    }

    void make(const quorl::RecipeInput& input)
    {
        made_ = true;
        order_ = input.hitscores.order;
        try {
            quorl::ThreadTeam one(1);
            const quorl::Bundle& bundle = input.bundle;
            shift_ = quorl::make_shift_vector(bundle.rm, bundle.n(), bundle.close_resources, order_, one);
        } catch (...) {
            refusal_ = std::current_exception();
        }
    }

    bool made_ = false;
    std::vector<quorl::idouble> order_;
    std::vector<double> shift_;
    std::exception_ptr refusal_;
};

// What a run ends with: the scores, or the message it is refused with.
struct Outcome {
    std::vector<double> scores;
    std::string refusal;
    bool out_of_memory = false;
};

std::vector<double> teleport_by(const quorl::Recipe& recipe, quorl::RecipeInput& input, quorl::ThreadTeam& team,
                                SharedShift* shared)
{
    if (shared == nullptr) return quorl::build_teleport(recipe, input, team);
    std::vector<double> shift;
    if (recipe.uses(quorl::Base::shift)) shift = shared->for_input(input);
    return quorl::teleport_from_shift(recipe, input.bundle.n(), std::move(shift), input.hitscores);
}

// A run of the recipe on the team, or on one thread with the input's
// `shared` shift.
Outcome run(std::FILE* bundle_file, const quorl::Recipe& recipe, std::FILE* report, Checks checks,
            quorl::ThreadTeam& team, SharedShift* shared = nullptr)
{
    Outcome outcome;
    std::rewind(bundle_file);
    try {
        quorl::RecipeInput input = quorl::read_for(recipe, bundle_file, team);
        if (checks.blocks) expect_routes_flow_as_columns(input.bundle.am, team);
        if (checks.gram) {
            expect_gram_products_alike_on_a_team(input.bundle.rm);
            expect_svds_as_dense(input);
        }
        std::vector<double> teleport = teleport_by(recipe, input, team, shared);
        outcome.scores = quorl::rank_scores(std::move(input.bundle.am), teleport, recipe.default_alpha, 1e-10, team);
        expect_whole_mass(outcome.scores);
        if (report != nullptr)
            quorl::write_ranking(report, quorl::ranking_order(outcome.scores, team), input.bundle.names, 0, team);
    } catch (const quorl::Failure& failure) {
        outcome.refusal = failure.message();
    } catch (const std::bad_alloc&) {
        outcome.out_of_memory = true;
    }
    return outcome;
}

// A team must end as one thread does, to the bit: the same scores or the
// same refusal. The fuzz build shares even the smallest input (core/limits.h).
void expect_as_one_thread(const Outcome& one, const Outcome& team, const quorl::Recipe& recipe, unsigned threads)
{
    if (one.out_of_memory || team.out_of_memory) return;
    const std::size_t bytes = one.scores.size() * sizeof(double);
    const bool same = one.refusal == team.refusal && one.scores.size() == team.scores.size() &&
                      (bytes == 0 || std::memcmp(one.scores.data(), team.scores.data(), bytes) == 0);
    if (same) return;
    std::fprintf(stderr, "%.*s on %u threads ends otherwise than on one: \"%s\" against \"%s\"\n",
                 static_cast<int>(recipe.name.size()), recipe.name.data(), threads, team.refusal.c_str(),
                 one.refusal.c_str());
    std::abort();
}

// Keeps the process, and the team members it starts from now on, on the
// processor it runs on. The team runs wake their members dozens of times an
// input; a member woken on the waker's own processor runs within about 10
// microseconds, one woken on an idle processor in 70 to 100, which was most
// of an input's time. The members still interleave as the scheduler
// preempts them, and end with the same bits.
bool confine_to_this_processor()
{
    const int processor = sched_getcpu();
    if (processor < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(processor), &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if constexpr (quorl::small_limits) {
        [[maybe_unused]] static const bool confined = confine_to_this_processor();
    }
    static std::FILE* report = std::fopen("/dev/null", "w");
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (file == nullptr || report == nullptr) return 0;
    SharedShift shift;
    for (const quorl::Recipe& recipe : quorl::recipes) {
        // Once per input each: uniform reads am alone, shift rm's values too.
        const Checks checks{recipe.name == "quorl-uniform", recipe.name == "quorl-shift"};
        const Outcome one = run(file, recipe, report, checks, team_of(1), &shift);
        // Only the fuzz build shares inputs this small among threads; the
        // replays of the other builds would run the same code three times.
        // Two recipes take every shared path (reading, the shift's SVDs, the
        // blend's input, the ranking), and a team's run is slow under the
        // sanitizers.
        const bool shared_paths = recipe.name == "quorl-uniform" || recipe.name == "quorl";
        if (quorl::small_limits && shared_paths)
            for (unsigned threads : {2u, 3u})
                expect_as_one_thread(one, run(file, recipe, nullptr, {}, team_of(threads)), recipe, threads);
    }
    std::fclose(file);
    return 0;
}
