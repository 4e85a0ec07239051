// Fuzz target: any bytes as a query bundle, ranked by each of the seven
// tools' teleport recipes at their default alpha. Every run must end with a
// report or a Failure: a crash, a hang, a sanitizer report, scores that do
// not sum to 1, a link flow whose blocks add otherwise than its columns and
// a Gram product over rm's rows that differs from the same product over its
// transpose's columns are faults. The fuzz build keeps the loop bounds small
// (core/limits.h), so that a runaway input is refused at once.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "app/recipes.h"
#include "core/failure.h"
#include "core/link_flow.h"
#include "core/ranking.h"
#include "core/report.h"
#include "teleport/gram.h"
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
void expect_blocks_flow_as_columns(const quorl::SMat& am)
{
    std::vector<double> score(static_cast<std::size_t>(am.cols));
    for (std::size_t i = 0; i < score.size(); ++i) score[i] = 1.0 / static_cast<double>(i + 1);
    std::vector<double> expected(score.size());
    quorl::LinkFlow(am, 0).flow_into(score.data(), expected.data());
    for (int step_bits : {32, 2}) {
        std::vector<double> flow(score.size());
        quorl::LinkFlow(am, 1, step_bits).flow_into(score.data(), flow.data());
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
    const auto over_rm = quorl::gram_operator(rm, 1.0), over_transpose = quorl::gram_operator(*transpose, 1.0);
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

struct Checks {
    bool blocks = false;  // the link flow in blocks
    bool gram = false;    // the Gram product over rm's rows
};

void run(std::FILE* bundle_file, const quorl::Recipe& recipe, std::FILE* report, Checks checks)
{
    try {
        quorl::RecipeInput input = quorl::read_for(recipe, bundle_file);
        if (checks.blocks) expect_blocks_flow_as_columns(input.bundle.am);
        if (checks.gram) expect_gram_rows_as_transpose_columns(input.bundle.rm);
        std::vector<double> teleport = quorl::build_teleport(recipe, input);
        auto scores = quorl::rank_scores(std::move(input.bundle.am), teleport, recipe.default_alpha, 1e-10);
        expect_whole_mass(scores);
        quorl::write_ranking(report, quorl::ranking_order(scores), input.bundle.names);
    } catch (const quorl::Failure&) {
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::FILE* report = std::fopen("/dev/null", "w");
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (file == nullptr || report == nullptr) return 0;
    for (const quorl::Recipe& recipe : quorl::recipes) {
        std::rewind(file);
        // Once per input each: uniform reads am alone, shift rm's values too.
        run(file, recipe, report, {recipe.name == "quorl-uniform", recipe.name == "quorl-shift"});
    }
    std::fclose(file);
    return 0;
}
