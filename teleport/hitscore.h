// Hitscores: how well the query hit each resource, from the binary-vector line
// of the bundle. Vector k of that line marks with a '1' each position where the
// query hit resource k; position j of a vector weighs L - j, where L is the
// length of the first vector, so early hits count most. A vector ends at its
// space and only there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bundle.h"
#include "core/idouble.h"

namespace quorl {

// Fills h (n zero-filled entries) with the hitscores of the n binary vectors of
// `line`, normalised to sum to 1, and returns the total of the raw scores. When
// that total is 0 the scores cannot be normalised and h keeps the raw ones.
// Refuses (exit status 1) a line that does not hold n vectors each followed by
// a space; what follows the n-th space is never read.
std::int64_t compute_hitscores(std::string_view line, std::size_t n, double* h);

// Fills order with the records (k, h[k]) sorted ascending by score, by the
// team's members.
void order_hitscores(const double* h, std::size_t n, idouble* order, ThreadTeam& team);

// The hitscores a teleport recipe needs, made from line 2 while the bundle is
// read (pass it as ReadOptions::binary_vectors).
class HitscoreScan final : public BinaryVectorScan {
public:
    // `teleport`: the hitscores make a teleport vector, so a total of 0, which
    // leaves them unnormalised, is refused (exit status 1). `ordered`: the
    // hitscore order is made too; without a total it orders the raw scores.
    HitscoreScan(bool teleport, bool ordered) : teleport_(teleport), ordered_(ordered) {}

    void prepare(std::size_t n) override;
    void scan(std::string_view line, ThreadTeam& team) override;

    std::vector<double> hitscores;  // n entries
    std::vector<idouble> order;     // n records, when asked for

private:
    bool teleport_;
    bool ordered_;
};

}  // namespace quorl
