#include "app/recipes.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace quorl {
namespace {

// The build makes one executable per recipe of the table, under its name.
TEST(Recipes, TheBuildMakesOneToolPerRecipe)
{
    std::set<std::string> built;
    std::istringstream list(QUORL_TOOL_NAMES);
    for (std::string name; list >> name;) built.insert(name);
    std::set<std::string> named;
    for (const Recipe& recipe : recipes) named.insert(std::string(recipe.name));
    EXPECT_EQ(built, named);
    EXPECT_EQ(named.size(), std::size(recipes));
}

// The seven tools cover the seven non-empty sets of base vectors, each once,
// and a blend has no base vector twice.
TEST(Recipes, EverySetOfBaseVectorsOnce)
{
    std::set<unsigned> sets;
    for (const Recipe& recipe : recipes) {
        unsigned set = 0;
        for (Base base : recipe.bases) {
            const unsigned bit = 1u << static_cast<unsigned>(base);
            EXPECT_EQ(set & bit, 0u) << recipe.name;
            set |= bit;
        }
        sets.insert(set);
    }
    EXPECT_EQ(sets, (std::set<unsigned>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(find_recipe("quorl-unknown"), nullptr);
    EXPECT_EQ(&recipe_named("quorl-hits"), find_recipe("quorl-hits"));
}

}  // namespace
}  // namespace quorl
