// Ranks with the uniform teleport vector.
#include "core/driver.h"

int main(int argc, char** argv)
{
    static constexpr quorl::Base bases[] = {quorl::Base::uniform};
    return quorl::run(argc, argv, {bases, 0.8});
}
