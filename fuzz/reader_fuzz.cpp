// Fuzz target: any bytes as a query bundle. The reader must either return a
// bundle whose arrays are filled and checked, or refuse it with a Failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/bundle.h"
#include "core/failure.h"
#include "teleport/hitscore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (file == nullptr) return 0;
    quorl::ThreadTeam team(1);
    for (bool hitscores : {false, true}) {
        std::rewind(file);
        try {
            quorl::HitscoreScan scan(true, true);
            quorl::ReadOptions options;
            if (hitscores) options.binary_vectors = &scan;
            quorl::Bundle bundle = quorl::read_bundle(file, options, team);
            (void)bundle;
        } catch (const quorl::Failure&) {
        }
    }
    std::fclose(file);
    return 0;
}
