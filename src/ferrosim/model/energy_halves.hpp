#pragma once

#include <array>
#include <cstdint>

#include "ferrosim/model/run_state.hpp"

namespace ferrosim {

// Whether the two halves of a run's measurements agree on the mean energy. A run that began
// to measure while the lattice was still relaxing from its start shows it as a first half
// whose mean lies far from the second half's, beyond what the second half's own spread
// allows. The yardstick is the second half's: the relaxation, confined to the first
// half, would widen the first half's spread as much as it shifts its mean (one block of
// the transient among 16 shifts the mean by about one of its own standard errors).
struct HalvesComparison {
    // Differences beyond this many standard errors of a difference are a disagreement.
    // Runs of at least 32 autocorrelation times from an equilibrated start stay below it
    // (docs/results.md gives the simulated rates).
    static constexpr double disagreement_threshold = 10.0;

    bool judged = false;        // false: too few steps (fewer than EnergyHalves::min_steps)
    double first_mean = 0.0;    // <E> over the first half's blocks, a lattice total
    double second_mean = 0.0;   // <E> over the second half's blocks
    double second_error = 0.0;  // standard error of second_mean, from its blocks

    // |first_mean - second_mean| in standard errors of the difference of two half means
    // (sqrt(2) second_error): 0 for equal means, infinity for different means and a second
    // half without any spread.
    double separation() const;
    // A second half without any spread gives no yardstick: its lattice is frozen (very low
    // T), and one rare excitation in the first half would count as infinitely far off.
    bool disagree() const {
        return judged && second_error > 0.0 && separation() > disagreement_threshold;
    }
};

// The per-block energy sums behind a HalvesComparison. The first 2 * blocks_per_half * b
// steps of a run of N_steps, b = N_steps / (2 * blocks_per_half), fall into blocks of b
// steps each; the few steps beyond are not judged. The standard error of the second
// half's mean is the spread of its block means, widened by their correlation from one
// block to the next (the blocks of a run with a long autocorrelation time are not
// independent).
class EnergyHalves {
public:
    static constexpr int blocks_per_half = 16;
    static constexpr int min_steps = 4 * blocks_per_half;  // blocks of at least 2 steps

    explicit EnergyHalves(int N_steps);

    // The energy of the next measured step, in step order.
    void add(double E) {
        if (block_ >= block_count) return;
        sums_[block_] += E;
        if (++in_block_ == block_length_) {
            in_block_ = 0;
            ++block_;
        }
    }

    HalvesComparison compared() const;

    // The block sums so far, and back (of a run with the same N_steps).
    void save_into(MeasurementSums& sums) const;
    void restore_from(const MeasurementSums& sums);

private:
    static constexpr int block_count = 2 * blocks_per_half;
    std::array<double, block_count> sums_{};
    std::int64_t block_length_ = 0;
    std::int64_t in_block_ = 0;
    int block_ = block_count;  // the block being filled; block_count: none (or not judged)
};

}  // namespace ferrosim
