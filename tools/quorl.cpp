// Ranks with the blend of the uniform, shift and hitscore vectors.
#include "core/driver.h"

int main(int argc, char** argv)
{
    static constexpr quorl::Base bases[] = {quorl::Base::uniform, quorl::Base::shift, quorl::Base::hits};
    return quorl::run(argc, argv, {bases, 0.4});
}
