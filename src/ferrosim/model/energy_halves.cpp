/*
 * Reduces 32 block sums of the energy to two half means and an error bar for the second. The
 * constructor sets the block length, add() fills the sums in step order, and compared() gives a
 * judgement only once the last block is full. A resumed run carries on from the saved sums and
 * position.
 */
#include "ferrosim/model/energy_halves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace ferrosim {

namespace {

// Largest lag-1 correlation of the block means that widens an error: beyond it the
// estimate is too noisy to trust more, and the widening stays below a factor of 6.3.
constexpr double max_block_correlation = 0.95;

struct HalfEstimate {
    double mean;
    double error;
};

HalfEstimate estimate_of(const double* block_means, int count) {
    double mean = 0.0;
    for (int j = 0; j < count; ++j) mean += block_means[j];
    mean /= count;
    double squares = 0.0;
    double lagged = 0.0;
    for (int j = 0; j < count; ++j) {
        const double d = block_means[j] - mean;
        squares += d * d;
        if (j + 1 < count) lagged += d * (block_means[j + 1] - mean);
    }
    // Dividing by count - 1 gives the sample variance of one block mean, dividing by count that of
    // their average; count must be at least 2.
    double variance_of_mean = squares / (count - 1) / count;
    if (squares > 0.0) {
        // A negative correlation counts as 0, so the error is never narrowed. With r = 0.5 the
        // variance triples and the error grows by 1.73.
        const double r = std::clamp(lagged / squares, 0.0, max_block_correlation);
        // The variance of the mean of a first-order autoregressive series.
        variance_of_mean *= (1.0 + r) / (1.0 - r);
    }
    return {mean, std::sqrt(variance_of_mean)};
}

}  // namespace

double HalvesComparison::separation() const {
    const double difference = std::fabs(first_mean - second_mean);
    if (difference == 0.0) return 0.0;
    const double error = std::sqrt(2.0) * second_error;
    if (error == 0.0) return std::numeric_limits<double>::infinity();
    return difference / error;
}

EnergyHalves::EnergyHalves(int N_steps) {
    // block_ stays at block_count here, so add() drops every step and compared() returns judged ==
    // false.
    if (N_steps < min_steps) return;
    // For 100 steps the blocks hold 3 each, and the last 4 steps are ignored.
    block_length_ = N_steps / block_count;
    block_ = 0;
}

HalvesComparison EnergyHalves::compared() const {
    HalvesComparison c;
    if (block_length_ == 0 || block_ < block_count) return c;  // too short, or cut off
    std::array<double, block_count> means{};
    for (int j = 0; j < block_count; ++j) means[j] = sums_[j] / static_cast<double>(block_length_);
    double first_sum = 0.0;
    for (int j = 0; j < blocks_per_half; ++j) first_sum += means[j];
    const HalfEstimate second = estimate_of(means.data() + blocks_per_half, blocks_per_half);
    c.judged = true;
    c.first_mean = first_sum / blocks_per_half;
    c.second_mean = second.mean;
    c.second_error = second.error;
    return c;
}

void EnergyHalves::save_into(MeasurementSums& sums) const {
    static_assert(std::tuple_size_v<decltype(sums.halves_sums)> == block_count);
    sums.halves_sums = sums_;
    sums.halves_in_block = in_block_;
    sums.halves_block = block_;
}

// The block length is not restored: it comes from the constructor's N_steps.
void EnergyHalves::restore_from(const MeasurementSums& sums) {
    sums_ = sums.halves_sums;
    in_block_ = sums.halves_in_block;
    block_ = sums.halves_block;
}

}  // namespace ferrosim
