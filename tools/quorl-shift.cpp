// Ranks with the shift vector as the teleport vector.
#include "core/driver.h"

int main(int argc, char** argv)
{
    static constexpr quorl::Base bases[] = {quorl::Base::shift};
    return quorl::run(argc, argv, {bases, 0.8});
}
