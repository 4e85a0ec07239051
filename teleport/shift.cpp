#include "teleport/shift.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "core/failure.h"
#include "core/progress.h"
#include "teleport/dense.h"
#include "teleport/gram_guide.h"
#include "teleport/svd.h"
#include "teleport/top_look.h"

namespace quorl {
namespace {

constexpr double boost_factor = 1000.0;
constexpr double boost_share = 0.01;

// The SVD's eigenpairs are accepted at a relative residual of 1e-11, so a
// magnitude may move by about that much of the largest one from rounding
// alone; a total change below 1e-9 of all the magnitudes (a hundredfold
// margin) is no change.
constexpr double rounding_share = 1e-9;

// The boosted rows are looked at where their products cost at most this
// share of rm's: a look at a wide rm's makes a few dozen, to this
// tolerance.
constexpr std::size_t own_share = 8;
constexpr double rough_tolerance = 1e-3;

// Where the second eigenvalue of the boosted rows' matrix of a wide rm comes
// within this share of the first, Spectra's solver keeps this many vectors.
constexpr double close_share = 0.9;
constexpr int wide_subspace = 16;

std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }

std::vector<double> magnitudes_of(const SVDRec& svd)
{
    auto scaled = scale_rows(*svd.Ut, svd.S.data());
    return eucl_norm_cols(*scaled);
}

// A weight beyond a thousandth of the largest double becomes infinite when
// boosted, and no SVD can be had of that matrix. The full check runs only when
// the largest weight of rm is that large.
void refuse_boosts_beyond_range(const SMat& rm, const std::vector<char>& boosted, ThreadTeam& team)
{
    if (std::isfinite(largest_magnitude(rm, team) * boost_factor)) return;
    for (std::size_t e = 0; e < rm.value.size(); ++e)
        if (boosted[index(rm.rowind[e])] && !std::isfinite(rm.value[e] * boost_factor))
            fail("quorl: the weight %g of resource %" PRId64 " in rm is beyond the double range once boosted, "
                 "so there is no shift vector\n",
                 rm.value[e], rm.rowind[e]);
}

// What a member's share of rm's columns holds of the boosted rows: their
// entries, and the columns that hold a value.
struct BoostedShare {
    std::size_t entries = 0;
    std::size_t columns = 0;
};

// The boosted rows of rm alone, in their order, on the columns of rm that
// hold a value (the order of rm's Gram matrix), where they hold a stored
// value and at most an own_share-th of rm's; none otherwise. The members of
// `team` that rm pays for count, then copy, the entries of their shares of
// the columns, each share into its own place.
std::unique_ptr<SMat> boosted_rows(const SMat& rm, const std::vector<char>& boosted, ThreadTeam& team)
{
    const std::vector<std::size_t> split = split_by_entries(rm.pointr, team.members_for(rm.value.size()));
    auto first = allocate_array<BoostedShare>(split.size());  // per member, and the end: sums of those before
    team.for_each_share(split, [&](Share share) {
        BoostedShare& counted = first[share.member + 1];
        for (std::size_t j = share.first; j < share.end; ++j) {
            if (rm.pointr[j] == rm.pointr[j + 1]) continue;
            ++counted.columns;
            for (auto e = index(rm.pointr[j]); e < index(rm.pointr[j + 1]); ++e)
                if (boosted[index(rm.rowind[e])]) ++counted.entries;
        }
    });
    for (std::size_t m = 1; m < first.size(); ++m) {
        first[m].entries += first[m - 1].entries;
        first[m].columns += first[m - 1].columns;
    }
    const std::size_t entries = first.back().entries;
    if (entries == 0 || entries > rm.value.size() / own_share) return nullptr;
    auto sub_row = allocate_array<std::int64_t>(index(rm.rows));
    std::int64_t rows = 0;
    for (std::size_t r = 0; r < sub_row.size(); ++r)
        if (boosted[r]) sub_row[r] = rows++;
    auto sub = svdNewSMat(rows, static_cast<std::int64_t>(first.back().columns), static_cast<std::int64_t>(entries));
    if (!sub) out_of_memory(__LINE__);
    team.for_each_share(split, [&](Share share) {
        std::size_t place = first[share.member].entries, column = first[share.member].columns;
        for (std::size_t j = share.first; j < share.end; ++j) {
            if (rm.pointr[j] == rm.pointr[j + 1]) continue;
            for (auto e = index(rm.pointr[j]); e < index(rm.pointr[j + 1]); ++e) {
                if (!boosted[index(rm.rowind[e])]) continue;
                sub->rowind[place] = sub_row[index(rm.rowind[e])];
                sub->value[place++] = rm.value[e];
            }
            sub->pointr[++column] = static_cast<std::int64_t>(place);
        }
    });
    return sub;
}

double sum_of(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values) sum = sum + v;
    return sum;
}

}  // namespace

std::size_t boost_count(std::size_t n)
{
    auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * boost_share));
    return std::clamp<std::size_t>(count, 1, n);
}

std::vector<char> boosted_resources(std::size_t n, std::span<const std::size_t> close_resources,
                                    std::span<const idouble> hitscore_order)
{
    auto boosted = allocate_array<char>(n);
    for (std::size_t resource : close_resources)
        if (resource < n) boosted[resource] = 1;
    const std::size_t count = boost_count(n);
    for (std::size_t r = n - count; r < n; ++r) boosted[index(hitscore_order[r].index)] = 1;
    return boosted;
}

std::unique_ptr<GramOperator> boosted_gram(std::unique_ptr<GramOperator> plain, const SMat& rm,
                                           const std::vector<char>& boosted, ThreadTeam& team)
{
    refuse_boosts_beyond_range(rm, boosted, team);
    return boosted_gram_operator(std::move(plain), rm, RowBoost{boosted, boost_factor}, team);
}

BoostedRoute::BoostedRoute(const SMat& rm, const std::vector<char>& boosted, const SVDRec& plain,
                           const GramOperator& gram, ThreadTeam& team)
{
    const std::unique_ptr<SMat> rows = gram.size() <= dense_gram_limit ? nullptr : boosted_rows(rm, boosted, team);
    if (rows != nullptr && gram.of_columns() && plain.Vt != nullptr && plain.Vt->cols == rm.cols && !plain.S.empty()) {
        std::unique_ptr<GramGuide> guide =
            boosted_rows_guide(*rows, boost_factor, plain.S[0], plain.Vt->value[0], gram, team);
        auto guided = with_memory_report([&] { return std::make_unique<GuidedSolver>(std::move(guide), team); });
        guided_ = guided.get();
        solver_ = std::move(guided);
        return;
    }
    if (rows != nullptr) {
        const std::unique_ptr<GramOperator> rows_gram = gram_operator(*rows, team);
        if (top_look(*rows_gram, team, rough_tolerance, most_look_products, 2).second_share() >= close_share)
            subspace_ = wide_subspace;
        look_products_ = rows_gram->products();
    }
    solver_ = plain_solver(gram, subspace_);
}

PlainLatent plain_latent(const GramOperator& gram)
{
    note_phase("latent shift: the rank-1 SVD of rm");
    PlainLatent plain{rank1_svd(gram, *plain_solver(gram)), {}};
    plain.magnitudes = magnitudes_of(plain.svd);
    return plain;
}

PlainLatent plain_latent(const SMat& rm, ThreadTeam& team) { return plain_latent(*gram_operator(rm, team)); }

namespace {

// The boosted half, over `gram`, rm's own operator where the plain SVD was
// made with it (turned into the boosted one), else none.
LatentMagnitudes boosted_magnitudes(const SMat& rm, const std::vector<char>& boosted, const PlainLatent& plain,
                                    std::unique_ptr<GramOperator> gram, ThreadTeam& team)
{
    note_phase("latent shift: the rank-1 SVD of the boosted rm");
    LatentMagnitudes magnitudes;
    magnitudes.before = allocate_array<double>(plain.magnitudes.size());
    std::copy(plain.magnitudes.begin(), plain.magnitudes.end(), magnitudes.before.begin());
    gram = boosted_gram(std::move(gram), rm, boosted, team);
    const std::size_t before = gram->products();
    const BoostedRoute route(rm, boosted, plain.svd, *gram, team);
    SvdTrace trace;
    magnitudes.after = magnitudes_of(route.svd(*gram, &trace));
    magnitudes.boosted_products = gram->products() - before;
    magnitudes.cheap_products = route.cheap_products();
    magnitudes.subspace = route.subspace();
    if (const GuidedSolver* guided = route.guided()) {
        magnitudes.guided = true;
        magnitudes.guided_answer = trace.accepted == guided;
    }
    return magnitudes;
}

}  // namespace

// One Gram operator serves both SVDs: made for rm, then turned into the
// boosted rm's.
LatentMagnitudes latent_magnitudes(const SMat& rm, const std::vector<char>& boosted, ThreadTeam& team)
{
    std::unique_ptr<GramOperator> gram = gram_operator(rm, team);
    const PlainLatent plain = plain_latent(*gram);
    return boosted_magnitudes(rm, boosted, plain, std::move(gram), team);
}

// The boosted operator is built afresh: the bits of the one turned from rm's.
LatentMagnitudes latent_magnitudes(const SMat& rm, const std::vector<char>& boosted, const PlainLatent& plain,
                                   ThreadTeam& team)
{
    return boosted_magnitudes(rm, boosted, plain, nullptr, team);
}

std::vector<double> make_shift_vector(const SMat& rm, std::size_t n, std::span<const std::size_t> close_resources,
                                      std::span<const idouble> hitscore_order, ThreadTeam& team,
                                      const PlainLatent* plain)
{
    const std::vector<char> boosted = boosted_resources(n, close_resources, hitscore_order);
    LatentMagnitudes magnitudes =
        plain != nullptr ? latent_magnitudes(rm, boosted, *plain, team) : latent_magnitudes(rm, boosted, team);
    const std::vector<double>& before = magnitudes.before;
    const std::vector<double>& after = magnitudes.after;

    auto shift = allocate_array<double>(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        shift[i] = std::fabs(after[i] - before[i]);
        total = total + shift[i];
    }
    const double all = sum_of(before) + sum_of(after);
    if (!std::isfinite(total) || !std::isfinite(all))
        fail("quorl: the latent magnitudes sum beyond the double range, so there is no shift vector\n");
    if (total <= rounding_share * all)
        fail("quorl: the boost moves no latent magnitude beyond rounding, so there is no shift vector\n");
    for (std::size_t i = 0; i < n; ++i) shift[i] = shift[i] / total;
    return shift;
}

}  // namespace quorl
