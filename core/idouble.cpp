#include "core/idouble.h"

#include <algorithm>
#include <cmath>

namespace quorl {

int compare_idouble_value(const void* a, const void* b)
{
    double x = static_cast<const idouble*>(a)->value;
    double y = static_cast<const idouble*>(b)->value;
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

void idouble_sort(idouble* records, std::size_t count)
{
    // A strict total order (NaN last, then value, then index): the sort needs
    // one, and compare_idouble_value alone is none once NaN appears.
    std::sort(records, records + count, [](const idouble& a, const idouble& b) {
        bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.value != b.value) return a.value < b.value;
        return a.index < b.index;
    });
}

}  // namespace quorl
