// Ranks with the blend of the uniform and shift vectors.
#include "core/driver.h"

int main(int argc, char** argv)
{
    static constexpr quorl::Base bases[] = {quorl::Base::uniform, quorl::Base::shift};
    return quorl::run(argc, argv, {bases, 0.8});
}
