// The seven tools. Each is a teleport recipe (the base vectors it makes, in
// blending order) and a default alpha; the table below is the one place that
// names them, and the tools, the fuzz target, the benchmarks and the tests
// all take their recipes from it.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "core/bundle.h"
#include "core/thread_team.h"
#include "teleport/hitscore.h"
#include "teleport/shift.h"

namespace quorl {

// The base vectors a teleport vector is made of.
enum class Base { uniform, shift, hits };

struct Recipe {
    std::string_view name;
    // One base vector is the teleport vector itself; two or three are blended
    // in this order.
    std::span<const Base> bases;
    double default_alpha;

    constexpr bool uses(Base base) const
    {
        for (Base b : bases)
            if (b == base) return true;
        return false;
    }
};

namespace blend_order {
inline constexpr Base uniform_shift_hits[] = {Base::uniform, Base::shift, Base::hits};
inline constexpr Base uniform_shift[] = {Base::uniform, Base::shift};
inline constexpr Base shift_hits[] = {Base::shift, Base::hits};
inline constexpr Base shift[] = {Base::shift};
inline constexpr Base uniform_hits[] = {Base::uniform, Base::hits};
inline constexpr Base hits[] = {Base::hits};
inline constexpr Base uniform[] = {Base::uniform};
}  // namespace blend_order

inline constexpr Recipe recipes[] = {
    {"quorl", blend_order::uniform_shift_hits, 0.4},
    {"quorl-uniform-shift", blend_order::uniform_shift, 0.8},
    {"quorl-hits-shift", blend_order::shift_hits, 0.8},
    {"quorl-shift", blend_order::shift, 0.8},
    {"quorl-uniform-hits", blend_order::uniform_hits, 0.8},
    {"quorl-hits", blend_order::hits, 0.8},
    {"quorl-uniform", blend_order::uniform, 0.8},
};

// The recipe of the named tool, or null.
constexpr const Recipe* find_recipe(std::string_view name)
{
    for (const Recipe& recipe : recipes)
        if (recipe.name == name) return &recipe;
    return nullptr;
}

// The recipe of the named tool, for the tools' entry points: a name that is
// not in the table does not compile.
consteval const Recipe& recipe_named(std::string_view name)
{
    for (const Recipe& recipe : recipes)
        if (recipe.name == name) return recipe;
    throw "no tool of that name";
}

// A bundle read for a recipe, with the hitscores the recipe needs, made while
// line 2 was read.
struct RecipeInput {
    Bundle bundle;
    HitscoreScan hitscores;
};

// Whether the recipe scans line 2: for the hitscore vector, or for the
// hitscore order that the latent shift boosts by.
constexpr bool scans_binary_vectors(const Recipe& recipe)
{
    return recipe.uses(Base::hits) || recipe.uses(Base::shift);
}

// The scan of line 2 that makes what the recipe needs of it.
HitscoreScan hitscore_scan_for(const Recipe& recipe);

// Reads the bundle from an open file, which stays open, or from `path`, as
// the recipe needs it, sharing the long lines among the team's members.
RecipeInput read_for(const Recipe& recipe, std::FILE* file, ThreadTeam& team);
RecipeInput read_file_for(const Recipe& recipe, const char* path, ThreadTeam& team);

// The teleport vector by the recipe over n resources: the shift vector first,
// where the recipe has it (from rm, the resources close to the query and
// the hitscore order), then the uniform vector, then the blend of two or
// three. A single base vector is handed over as it is (the hitscores move
// out of `hitscores`). The shift's SVDs share their products among the
// team's members; rm's own SVD is `plain`, where it is made already.
std::vector<double> build_teleport(const Recipe& recipe, std::size_t n, const SMat& rm,
                                   std::span<const std::size_t> close_resources, HitscoreScan& hitscores,
                                   ThreadTeam& team, const PlainLatent* plain = nullptr);
inline std::vector<double> build_teleport(const Recipe& recipe, RecipeInput& input, ThreadTeam& team)
{
    const Bundle& bundle = input.bundle;
    return build_teleport(recipe, bundle.n(), bundle.rm, bundle.close_resources, input.hitscores, team);
}

// The teleport vector by the recipe from a shift vector made already (by
// make_shift_vector, empty where the recipe has none): what build_teleport
// does once it has the shift. The fuzz target, which ranks one bundle by
// every recipe, makes the shift once for all of them.
std::vector<double> teleport_from_shift(const Recipe& recipe, std::size_t n, std::vector<double> shift,
                                        HitscoreScan& hitscores);

}  // namespace quorl
