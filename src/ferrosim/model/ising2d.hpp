#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrosim/model/correlation_workspace.hpp"
#include "ferrosim/model/huge_page_buffer.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/pcg32.hpp"
#include "ferrosim/model/run_arguments.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/run_results.hpp"
#include "ferrosim/model/run_snapshots.hpp"
#include "ferrosim/model/run_state.hpp"
#include "ferrosim/model/uniform_int.hpp"
#include "ferrosim/model/uniform_real.hpp"

namespace ferrosim {

// Clusters a Wolff run flips before it measures, whatever its N_steps.
constexpr int wolff_equilibration_clusters = 200;

// An L x L square lattice of Ising spins with periodic boundaries, coupling 1 and no
// field, together with its random stream, FFT workspace and the results of its last run.
// Site k = y * L + x. Used by one thread at a time; never copied or moved.
class Ising2D {
public:
    Pcg32 rng;
    UniformInt site_dist;
    UniformReal unit_dist;
    std::vector<std::int8_t> spins;
    // Entries 4k .. 4k+3: the +x, -x, +y and -y neighbours of site k. That order fixes the
    // order of the Wolff bond draws, and with it the stream. Once compute_neighbors() has
    // built it, the runs compute these neighbours from the site index instead of reading
    // the table, so other code must not change it afterwards.
    std::vector<std::int32_t> neighbors;
    std::int32_t L;
    std::int32_t N;
    double energy = 0.0;  // total energy, an integer value in [-2N, 2N]
    std::vector<double> boltzmann_weights;

    // Of the last run; replaced whole only by a run's finish.
    RunResults results;

    // Phases of the smallest wave vectors per site: cos/sin(2 pi x / L), cos/sin(2 pi y / L).
    std::vector<double> cos_x;
    std::vector<double> sin_x;
    std::vector<double> cos_y;
    std::vector<double> sin_y;

    // Whether the runs may measure on a second thread beside the next update: a sweep sets
    // it by the idle threads of its team; a direct call decides by OpenMP's thread limit.
    MeasurementOverlap measurement_overlap = MeasurementOverlap::automatic;

    // Transform buffers, plans and tables of the correlation function, and the power
    // spectrum sum of the run in progress.
    CorrelationWorkspace correlation_workspace;

    // Where the runs hand out their states (null: they make none, and pay nothing for it).
    // Must outlive the runs it is set for.
    const RunCheckpointHook* run_checkpoints = nullptr;

    // Throws std::invalid_argument for L outside 1 .. max_lattice_side, before allocating,
    // and std::bad_alloc when memory runs short (the transform plans included).
    Ising2D(int L, unsigned seed);
    Ising2D(const Ising2D&) = delete;
    Ising2D& operator=(const Ising2D&) = delete;

    void initialize_spins();
    void compute_neighbors();
    bool neighbors_built() const { return neighbors_built_; }
    double compute_energy() const;
    double magnetization() const;
    std::vector<int> get_configuration() const;

    // Both runs throw std::invalid_argument for N_steps < 0 before they change anything,
    // and allocate what they need before the first update. When `interruption` asks them
    // to stop, or an exception leaves them, the spins are all +-1, `energy` is exact, the
    // stream stands after the last attempt or cluster completed and the results are the
    // previous run's (see RunInterruption). With a snapshot hook, the run gives it the
    // spins of the measured steps 0, snapshot_interval, 2 * snapshot_interval, ...; an
    // interval below 1 is then std::invalid_argument, before the run changes anything.
    void do_step_metropolis(double T, int N_steps, int equ_N, int snapshot_interval,
                            const RunInterruption& interruption = {},
                            const SnapshotHook& snapshots = {});
    void do_step_wolff(double T, int N_steps, int snapshot_interval,
                       const RunInterruption& interruption = {},
                       const SnapshotHook& snapshots = {}) {
        do_step_wolff(T, N_steps, snapshot_interval, std::nullopt, interruption, snapshots);
    }
    // With equ_sweeps, the run flips further clusters after its 200 equilibration clusters
    // until these further clusters have flipped at least equ_sweeps * N spins, then
    // measures; without it (or with 0) it makes the 200 alone, and its stream is that of
    // the overload above. A value that wolff_equ_sweeps_refusal() refuses is
    // std::invalid_argument, before the run changes anything.
    void do_step_wolff(double T, int N_steps, int snapshot_interval,
                       std::optional<double> equ_sweeps, const RunInterruption& interruption = {},
                       const SnapshotHook& snapshots = {});

    // Sets the lattice and stream to those of `state` and makes the next run continue the
    // run it was taken from, so that its results and snapshots equal those of that run
    // left alone. Throws std::invalid_argument for a state of another side. The next run
    // throws std::invalid_argument, before it changes anything, when its arguments are
    // not those of the state's run.
    void continue_run(RunState state);
    bool has_continuation() const { return continuation_.has_value(); }

    // Plain (not connected) radially averaged correlation of the current spins, L/2 + 1 bins.
    std::vector<double> compute_correlation();

private:
    void metropolis_attempt();
    // One cluster with a stack of at least N entries and N clear flags, left clear.
    // Returns the number of spins it flipped.
    std::int64_t wolff_flip(double p, std::vector<std::int32_t>& stack, std::vector<bool>& visited);

    // Fast runs: the same streams and configurations as metropolis_attempt and wolff_flip,
    // for lattices with L >= 2 and the standard neighbour table.
    void metropolis_run_fast(double T, int N_steps, int equ_N, const RunSnapshots& snapshots,
                             InterruptionPoints& points);
    void wolff_run_fast(double T, double p, int N_steps, const RunSnapshots& snapshots,
                        std::optional<double> equ_sweeps, double equilibration_spins,
                        InterruptionPoints& points);

    // The course a run takes: the continuation's, after checking that it belongs to a run
    // of these arguments, or a fresh one.
    RunCourse start_course(RunState::Update update, double T, int N_steps, int equ_N,
                           int snapshot_interval, std::optional<double> equ_sweeps,
                           std::int64_t full_unit);

    std::optional<RunState> continuation_;   // for the next run; taken by start_course
    std::vector<std::int32_t> wolff_stack_;  // N entries, kept between runs
    HugePageBuffer metropolis_spins_;        // working copy of the spins at large L
    bool neighbors_built_ = false;           // compute_neighbors() has filled the table
};

}  // namespace ferrosim
