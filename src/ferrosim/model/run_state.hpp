#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ferrosim {

// Where a run stands at one of its interruption points, as far as its continuation needs
// to know. A run fills it as it goes; a run that continues from a RunState starts there.
struct RunProgress {
    enum class Phase : std::uint8_t { equilibration = 0, measurement = 1 };
    Phase phase = Phase::equilibration;
    // Metropolis: attempts of equ_N still to make. Wolff: the equilibration clusters
    // flipped so far, and the spins the further clusters (those after the 200) flipped.
    std::int64_t equ_left = 0;
    std::int64_t equ_clusters = 0;
    std::int64_t equ_flipped = 0;
    // The measured step in progress or next; its unit's work still to do (Metropolis:
    // attempts; Wolff: 1 before its cluster, 0 after it). Step `step` is not measured yet.
    std::int32_t step = 0;
    std::int64_t unit_left = 0;
};

// The run sums of RunMeasurement from its first step to the step before `progress.step`.
struct MeasurementSums {
    double abs_m = 0.0, m2 = 0.0, m4 = 0.0, E = 0.0, E2 = 0.0, E4 = 0.0, S = 0.0;
    std::array<double, 32> halves_sums{};
    std::int64_t halves_in_block = 0;
    std::int32_t halves_block = 0;
    std::int32_t measured = 0;
    // The power spectra of every measured step summed, L x (L/2 + 1) values.
    std::vector<double> power_sum;
};

// What one run needs to continue from an interruption point exactly as it would have gone
// on: its arguments (to be checked against the continuing call), the lattice and stream,
// and how far it got with its sums.
struct RunState {
    enum class Update : std::uint8_t { metropolis = 0, wolff = 1 };
    Update update = Update::metropolis;
    double T = 0.0;
    std::int32_t N_steps = 0;
    std::int32_t equ_N = 0;  // Metropolis only
    std::int32_t snapshot_interval = 0;
    std::optional<double> wolff_equ_sweeps;  // Wolff only

    std::int32_t L = 0;
    std::vector<std::int8_t> spins;
    double energy = 0.0;
    std::uint64_t rng_state = 0;
    std::uint64_t rng_inc = 0;

    RunProgress progress;
    MeasurementSums sums;  // empty power_sum during the equilibration
};

// How a run hands out its states: at every interruption point it asks `due` (with whether
// the run is about to stop there); when that answers true it makes the state and gives it
// to `keep`, which may throw (the run then leaves by that exception, its lattice whole).
// Both are called on the run's thread.
struct RunCheckpointHook {
    bool (*due)(void* context, bool stopping);
    void (*keep)(void* context, const RunState& state);
    void* context;
};

// Ends a continuation with the run it serves, however that run ends: a state given by
// Ising2D::continue_run() belongs to the next run alone.
class ContinuationOfOneRun {
public:
    explicit ContinuationOfOneRun(std::optional<RunState>& continuation)
        : continuation_(continuation) {}
    ~ContinuationOfOneRun() { continuation_.reset(); }
    ContinuationOfOneRun(const ContinuationOfOneRun&) = delete;
    ContinuationOfOneRun& operator=(const ContinuationOfOneRun&) = delete;

private:
    std::optional<RunState>& continuation_;
};

}  // namespace ferrosim
