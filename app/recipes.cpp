/*
 * Turns a recipe's list of base vectors into what has to be read from a bundle and then into one
 * teleport vector. Reading fills the hitscore scan as a side effect, and the build takes its order
 * and scores from that same scan, so reading must come first. Bases the recipe lacks are neither
 * computed nor requested from the reader.
 */
#include "app/recipes.h"

#include <array>
#include <utility>

#include "core/thread_team.h"
#include "teleport/blend.h"
#include "teleport/shift.h"
#include "teleport/uniform.h"

namespace quorl {

// The hitscore vector is needed where it is a base vector, the order where
// the latent shift boosts by it.
HitscoreScan hitscore_scan_for(const Recipe& recipe)
{
    return HitscoreScan(recipe.uses(Base::hits), recipe.uses(Base::shift));
}

namespace {

RecipeInput input_for(const Recipe& recipe) { return {Bundle{}, hitscore_scan_for(recipe)}; }

// rm's stored values are kept for the shift alone.
ReadOptions options_for(const Recipe& recipe, RecipeInput& input)
{
    // The options hold a pointer into `input`, so `input` must stay alive and in place until the
    // read returns.
    ReadOptions options;
    if (scans_binary_vectors(recipe)) options.binary_vectors = &input.hitscores;
    options.rm_entries = recipe.uses(Base::shift);
    return options;
}

}  // namespace

RecipeInput read_for(const Recipe& recipe, std::FILE* file, ThreadTeam& team)
{
    RecipeInput input = input_for(recipe);
    input.bundle = read_bundle(file, options_for(recipe, input), team);
    return input;
}

RecipeInput read_file_for(const Recipe& recipe, const char* path, ThreadTeam& team)
{
    RecipeInput input = input_for(recipe);
    input.bundle = read_bundle_file(path, options_for(recipe, input), team);
    return input;
}

std::vector<double> build_teleport(const Recipe& recipe, std::size_t n, const SMat& rm,
                                   std::span<const std::size_t> close_resources, HitscoreScan& hitscores,
                                   ThreadTeam& team, const PlainLatent* plain)
{
    std::vector<double> shift;
    if (recipe.uses(Base::shift)) shift = make_shift_vector(rm, n, close_resources, hitscores.order, team, plain);
    return teleport_from_shift(recipe, n, std::move(shift), hitscores);
}

std::vector<double> teleport_from_shift(const Recipe& recipe, std::size_t n, std::vector<double> shift,
                                        HitscoreScan& hitscores)
{
    std::vector<double> uniform;
    if (recipe.uses(Base::uniform)) uniform = make_uniform_vector(n);

    // Returns references, so the caller can move a vector out or view it without a copy.
    auto vector_of = [&](Base base) -> std::vector<double>& {
        switch (base) {
        case Base::uniform:
            return uniform;
        case Base::shift:
            return shift;
        case Base::hits:
            break;
        }
        return hitscores.hitscores;
    };
    // For hits alone this empties the scan's scores, so the same scan cannot serve a second build
    // that needs them.
    if (recipe.bases.size() == 1) return std::move(vector_of(recipe.bases[0]));
    std::array<std::span<const double>, 3> inputs;
    // For bases {shift, hits}, slots 0 and 1 are filled and first(2) drops the empty third; a
    // fourth base would overrun the array.
    for (std::size_t i = 0; i < recipe.bases.size(); ++i) inputs[i] = vector_of(recipe.bases[i]);
    return blend_vectors(std::span(inputs).first(recipe.bases.size()), n);
}

}  // namespace quorl
