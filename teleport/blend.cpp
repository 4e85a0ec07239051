/*
 * Copies the inputs end to end into one block, then averages its slots in place until they agree.
 * Each pass of blend_counting_sweeps runs update_slot on every slot in order and then disagreement
 * for the stop test, so the block carries all state from sweep to sweep and the inputs stay
 * unchanged. blend_vectors runs the same loop and drops the sweep count.
 */
#include "teleport/blend.h"

#include <algorithm>
#include <cmath>

#include "core/failure.h"
#include "core/progress.h"

namespace quorl {
namespace {

constexpr double rms_offset = 0.001;
constexpr double agreement = 0.001;

double weight_of(double squared_distance, double n)
{
    // The offset keeps the weight finite at distance 0. With n = 4 and a squared distance of 0.04,
    // the RMS is 0.1 and the weight 1 / 0.101, about 9.9.
    return 1.0 / (std::sqrt(squared_distance / n) + rms_offset);
}

// Replaces slot c by the weighted average of all k slots.
void update_slot(std::vector<double>& block, std::size_t k, std::size_t n, std::size_t c)
{
    // Room for three slots: k must be 2 or 3, and with two the last pointer stays null, hence the
    // k == 3 tests below.
    const double* v[3] = {};
    for (std::size_t j = 0; j < k; ++j) v[j] = block.data() + j * n;
    const double* own = v[c];

    double weight[3] = {};
    for (std::size_t j = 0; j < k; ++j) {
        double squared = 0.0;  // the distance to itself is 0 without a pass
        if (j != c) {
            for (std::size_t i = 0; i < n; ++i) {
                double difference = own[i] - v[j][i];
                squared = squared + difference * difference;
            }
        }
        weight[j] = weight_of(squared, static_cast<double>(n));
    }
    double total = 0.0 + weight[0] + weight[1];
    if (k == 3) total = total + weight[2];
    // Shares sum to 1 up to rounding: weights 1000 and 500 give 2/3 and 1/3.
    const double reciprocal = 1.0 / total;
    double share[3] = {};
    for (std::size_t j = 0; j < k; ++j) share[j] = reciprocal * weight[j];

    double* slot = block.data() + c * n;
    for (std::size_t i = 0; i < n; ++i) {
        // Writing in place works because the shares are already fixed and entry i reads only entry
        // i of each slot.
        double average = (share[0] * v[0][i] + 0.0) + share[1] * v[1][i];
        if (k == 3) average = average + share[2] * v[2][i];
        slot[i] = average;
    }
}

// The L1 distance of slots 1 and 2 from slot 0, entry by entry.
double disagreement(const std::vector<double>& block, std::size_t k, std::size_t n)
{
    const double* first = block.data();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum = sum + std::fabs(first[i] - first[n + i]);
        if (k == 3) sum = sum + std::fabs(first[i] - first[2 * n + i]);
    }
    return sum;
}

}  // namespace

Blend blend_counting_sweeps(std::span<const std::span<const double>> inputs, std::size_t n,
                            std::size_t max_sweeps)
{
    const std::size_t k = inputs.size();
    auto block = allocate_array<double>(k * n);
    for (std::size_t s = 0; s < k; ++s) std::copy_n(inputs[s].begin(), n, block.begin() + static_cast<std::ptrdiff_t>(s * n));

    std::size_t sweeps = 0;
    while (true) {
        checkpoint();
        for (std::size_t c = 0; c < k; ++c) update_slot(block, k, n, c);
        ++sweeps;
        double apart = disagreement(block, k, n);
        // A NaN fails this comparison and so reaches the finite test below.
        if (apart < agreement) break;
        if (!std::isfinite(apart))
            fail("quorl: the teleport blending diverges: its vectors are no longer finite after %zu sweeps\n",
                 sweeps);
        if (sweeps == max_sweeps)
            fail("quorl: the teleport blending does not settle: its vectors are still %g apart after %zu sweeps\n",
                 apart, sweeps);
    }
    auto teleport = allocate_array<double>(n);
    std::copy_n(block.begin(), n, teleport.begin());
    return {std::move(teleport), sweeps};
}

std::vector<double> blend_vectors(std::span<const std::span<const double>> inputs, std::size_t n)
{
    note_phase("blending the teleport vector");
    return blend_counting_sweeps(inputs, n).teleport;
}

}  // namespace quorl
