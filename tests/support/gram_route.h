// The tests' name for the route a Gram operator takes.
#pragma once

#include "teleport/gram.h"

namespace quorl::test {

inline const char* route_of(const GramOperator& gram)
{
    if (dynamic_cast<const ColumnGramOverBlocks*>(&gram) != nullptr) return "over blocks";
    return "over columns";
}

}  // namespace quorl::test
