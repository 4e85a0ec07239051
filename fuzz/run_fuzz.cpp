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
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "app/recipes.h"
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

// The link flow cut into blocks of sources, and with short target steps,
// must add exactly what the plain columns add, in the same order: any
// difference in a bit is a fault. Small bundles are cut into blocks of a few
// sources, which the shipped block size would never cut.
void expect_blocks_flow_as_columns(const quorl::SMat& am, quorl::ThreadTeam& team)
{
    std::vector<double> score(static_cast<std::size_t>(am.cols));
    for (std::size_t i = 0; i < score.size(); ++i) score[i] = 1.0 / static_cast<double>(i + 1);
    std::vector<double> expected(score.size());
    quorl::LinkFlow(am, team, 1, 0).flow_into(score.data(), expected.data());
    for (int step_bits : {32, 2}) {
        std::vector<double> flow(score.size());
        quorl::LinkFlow(am, team, 1, 1, step_bits).flow_into(score.data(), flow.data());
        if (std::memcmp(flow.data(), expected.data(), flow.size() * sizeof(double)) != 0) {
            std::fprintf(stderr, "the blocked link flow differs from the plain one\n");
            std::abort();
        }
    }
}

bool same_or_both_nan(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// rm'rm summed over rm's rows (its row copy) and over the stored columns of
// its transpose are the same dots and the same sums in the same order, and
// so are rm rm' the other way round, wherever rm's columns list their rows in
// ascending order; any difference but a NaN's payload is a fault.
void expect_gram_rows_as_transpose_columns(const quorl::SMat& rm)
{
    if (rm.rows == rm.cols || !quorl::ScaledRows::suit(rm)) return;
    const auto transpose = quorl::svdTransposeS(rm);
    quorl::ThreadTeam one(1);
    const auto over_rm = quorl::gram_operator(rm, 1.0, nullptr, one);
    const auto over_transpose = quorl::gram_operator(*transpose, 1.0, nullptr, one);
    const auto size = static_cast<std::size_t>(over_rm->size());
    std::vector<double> x(size), expected(size), product(size);
    for (std::size_t i = 0; i < size; ++i) x[i] = (i % 3 == 0 ? -1.0 : 1.0) / static_cast<double>(i + 1);
    over_rm->perform_op(x.data(), expected.data());
    over_transpose->perform_op(x.data(), product.data());
    for (std::size_t i = 0; i < size; ++i) {
        if (!same_or_both_nan(product[i], expected[i])) {
            std::fprintf(stderr, "the Gram product over rm's rows differs from that over its transpose\n");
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

// sigma_1 from the SVD layer, or NaN where it refuses.
template <class Svd>
double sigma_or_refusal(Svd svd)
{
    try {
        return svd().S[0];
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

// The two SVDs of the latent shift, as make_shift_vector takes them (the
// second over the Gram operator made from the first's), each against Eigen's
// dense SVD, where rm is small enough to form.
void expect_svds_as_dense(const quorl::RecipeInput& input)
{
    const quorl::Bundle& bundle = input.bundle;
    const quorl::SMat& rm = bundle.rm;
    if (rm.rows == 0 || rm.cols == 0 || rm.rows > dense_check_limit || rm.cols > dense_check_limit) return;
    quorl::ThreadTeam one(1);
    std::unique_ptr<quorl::GramOperator> gram = quorl::gram_operator(rm, one);
    const double plain = sigma_or_refusal([&] { return quorl::svdLAS2A(*gram, 1); });
    expect_sigma_as_dense(*dense_form(rm, nullptr), plain, "rm");
    const std::vector<char> boosted =
        quorl::boosted_resources(bundle.n(), bundle.close_resources, input.hitscores.order);
    const std::optional<DenseForm> boosted_form = dense_form(rm, &boosted);
    if (!boosted_form) return;
    const double after = sigma_or_refusal([&] {
        gram = quorl::boosted_gram(std::move(gram), rm, boosted, one);
        return quorl::svdLAS2A(*gram, 1);
    });
    expect_sigma_as_dense(*boosted_form, after, "the boosted rm");
}

struct Checks {
    bool blocks = false;  // the link flow in blocks
    bool gram = false;    // the Gram product over rm's rows, and the SVDs of rm
};

// What a run ends with: the scores, or the message it is refused with.
struct Outcome {
    std::vector<double> scores;
    std::string refusal;
    bool out_of_memory = false;
};

Outcome run(std::FILE* bundle_file, const quorl::Recipe& recipe, std::FILE* report, Checks checks,
            unsigned threads)
{
    Outcome outcome;
    std::rewind(bundle_file);
    quorl::ThreadTeam team(threads);
    try {
        quorl::RecipeInput input = quorl::read_for(recipe, bundle_file, team);
        if (checks.blocks) expect_blocks_flow_as_columns(input.bundle.am, team);
        if (checks.gram) {
            expect_gram_rows_as_transpose_columns(input.bundle.rm);
            expect_svds_as_dense(input);
        }
        std::vector<double> teleport = quorl::build_teleport(recipe, input, team);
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
    CPU_SET(processor, &one);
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
    for (const quorl::Recipe& recipe : quorl::recipes) {
        // Once per input each: uniform reads am alone, shift rm's values too.
        const Checks checks{recipe.name == "quorl-uniform", recipe.name == "quorl-shift"};
        const Outcome one = run(file, recipe, report, checks, 1);
        // Only the fuzz build shares inputs this small among threads; the
        // replays of the other builds would run the same code three times.
        // Two recipes take every shared path (reading, the shift's SVDs, the
        // blend's input, the ranking), and starting threads is slow under
        // the sanitizers.
        const bool shared_paths = recipe.name == "quorl-uniform" || recipe.name == "quorl";
        if (quorl::small_limits && shared_paths)
            for (unsigned threads : {2u, 3u})
                expect_as_one_thread(one, run(file, recipe, nullptr, {}, threads), recipe, threads);
    }
    std::fclose(file);
    return 0;
}
