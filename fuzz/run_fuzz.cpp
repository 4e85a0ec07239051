// Fuzz target: any bytes as a query bundle, ranked by each of the seven
// tools' teleport recipes at their default alpha. Every run must end with a
// report or a Failure: a crash, a hang, a sanitizer report or scores that do
// not sum to 1 are faults. The fuzz build keeps the loop bounds small
// (core/limits.h), so that a runaway input is refused at once.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/bundle.h"
#include "core/driver.h"
#include "core/failure.h"
#include "core/ranking.h"

namespace {

using quorl::Base;

constexpr Base uniform[] = {Base::uniform};
constexpr Base hits[] = {Base::hits};
constexpr Base shift[] = {Base::shift};
constexpr Base uniform_hits[] = {Base::uniform, Base::hits};
constexpr Base uniform_shift[] = {Base::uniform, Base::shift};
constexpr Base shift_hits[] = {Base::shift, Base::hits};
constexpr Base all_three[] = {Base::uniform, Base::shift, Base::hits};

// The seven tools' recipes and default alphas.
const quorl::Recipe recipes[] = {
    {uniform, 0.8},       {hits, 0.8},       {shift, 0.8},     {uniform_hits, 0.8},
    {uniform_shift, 0.8}, {shift_hits, 0.8}, {all_three, 0.4},
};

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

void run(std::FILE* bundle_file, const quorl::Recipe& recipe, std::FILE* report)
{
    try {
        quorl::Bundle bundle = quorl::read_bundle(bundle_file, quorl::read_options_for(recipe));
        std::vector<double> teleport = quorl::build_teleport(recipe, bundle);
        auto scores = quorl::rank_scores(bundle.am, teleport, recipe.default_alpha, 1e-10);
        expect_whole_mass(scores);
        quorl::write_ranking(report, quorl::ranking_order(scores), bundle.names);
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
    for (const quorl::Recipe& recipe : recipes) {
        std::rewind(file);
        run(file, recipe, report);
    }
    std::fclose(file);
    return 0;
}
