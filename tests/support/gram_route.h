// The tests' name for the route a Gram operator takes.
#pragma once

#include "teleport/gram.h"

namespace quorl::test {

inline const char* route_of(const GramOperator& gram)
{
    if (dynamic_cast<const ColumnGramOverRows*>(&gram) != nullptr) return "over rows";
    if (dynamic_cast<const ColumnGramOverBlocks*>(&gram) != nullptr) return "over blocks";
    if (dynamic_cast<const ColumnGramByProducts*>(&gram) != nullptr) return "two products";
    return "over columns";
}

}  // namespace quorl::test
