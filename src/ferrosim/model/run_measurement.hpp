#pragma once

#include <cstdint>
#include <memory>

#include "ferrosim/model/energy_halves.hpp"
#include "ferrosim/model/run_results.hpp"
#include "ferrosim/model/run_snapshots.hpp"
#include "ferrosim/model/run_state.hpp"

namespace ferrosim {

class Ising2D;
class MeasurementThread;
class RunMeasurement;

// How far a run is (kept up to date by the run at each of its interruption points), where
// it starts when it continues a RunState, and its measurement while one exists: what the
// run's state capture reads.
struct RunCourse {
    RunProgress progress;
    const MeasurementSums* resumed = nullptr;  // the sums to start the measurement from
    RunMeasurement* measurement = nullptr;
};

// The measurement procedure shared by the Metropolis and Wolff runs: constructing it is
// the begin of a run's measurement phase (zero sums), measure() follows every update
// unit, finish() turns the sums into the run's RunResults.
//
// Every sum except the correlation sums is formed exactly as written out step by step,
// in site order, so those results are the same to the bit. The correlation sums are not
// kept per step: each step adds the power spectrum of its spins (one real-input
// transform) into the model's correlation workspace, and the finish turns the summed
// spectrum into the summed correlations with one inverse transform. The correlation of a
// configuration is linear in its power spectrum, so this changes the values only by
// rounding.
//
// Where the model's measurement_overlap allows it, a second thread (MeasurementThread)
// measures the steps: measure() then hands it a copy of the spins and returns to the next
// update, and the thread does the pass over the spins, the sums and the transform, step
// after step in the same order. Until the finish has joined it, the sums and the
// workspace belong to that thread.
class RunMeasurement {
public:
    // The rules of run_arguments.hpp, as std::invalid_argument before the run changes
    // anything.
    static void require_valid_snapshot_interval(const RunSnapshots& snapshots);
    static void require_valid_step_count(int N_steps);

    // The begin of a run of N_steps measured steps. Starts the second thread if the model's
    // setting asks for it; when that cannot be had (no memory for its copies of the
    // spins, no thread), the run measures on its own thread.
    RunMeasurement(Ising2D& model, int N_steps);
    ~RunMeasurement();
    RunMeasurement(const RunMeasurement&) = delete;
    RunMeasurement& operator=(const RunMeasurement&) = delete;

    // A run after its argument checks: the sums first, so that the run has allocated what
    // it needs before it changes the lattice; then the equilibration; then N_steps times
    // one update unit (a sweep or a cluster) and its measurement, with its snapshot when
    // one is due; then the finish. An
    // exception from any of them leaves the model's results as the previous run left them.
    // The run starts where `course.progress` stands (with the sums of `course.resumed` in
    // the measurement phase); `update_unit` does the work of course.progress.unit_left,
    // which is set to `full_unit` before every step.
    template <class Equilibration, class UpdateUnit>
    static void measured_run(Ising2D& model, double T, int N_steps, const RunSnapshots& snapshots,
                             RunCourse& course, std::int64_t full_unit, Equilibration equilibrate,
                             UpdateUnit update_unit) {
        RunMeasurement measurement(model, N_steps);
        RunProgress& progress = course.progress;
        if (progress.phase == RunProgress::Phase::measurement && course.resumed != nullptr)
            measurement.restore(*course.resumed);
        course.measurement = &measurement;
        struct Forget {
            RunCourse& course;
            ~Forget() { course.measurement = nullptr; }
        } forget{course};
        if (progress.phase == RunProgress::Phase::equilibration) {
            equilibrate();
            progress.phase = RunProgress::Phase::measurement;
            progress.step = 0;
            progress.unit_left = full_unit;
        }
        for (int i = progress.step; i < N_steps; ++i) {
            update_unit();
            measurement.measure(i, snapshots);
            progress.step = i + 1;
            progress.unit_left = full_unit;
        }
        measurement.finish(T, N_steps);
    }

    // The sums of the steps measured so far (waiting for the second thread's), and back.
    MeasurementSums sums_now();
    void restore(const MeasurementSums& sums);

    void measure(int step, const RunSnapshots& snapshots);
    // Waits for the second thread's last step and ends it, then makes the run's RunResults
    // and moves them into the model whole. Allocates nothing, so a run that got this far
    // cannot fail at its end.
    void finish(double T, int N_steps);

    bool on_second_thread() const { return thread_ != nullptr; }

private:
    // A step's pass over its spins, with the moment and structure-factor sums, and then
    // its transform; on the run's thread or the second one.
    void load_step(const std::int8_t* spins, double energy);
    void transform_step();

    Ising2D& model_;
    double sum_abs_m_ = 0.0;
    double sum_m2_ = 0.0;
    double sum_m4_ = 0.0;
    double sum_E_ = 0.0;
    double sum_E2_ = 0.0;
    double sum_E4_ = 0.0;
    double sum_S_ = 0.0;
    EnergyHalves halves_;  // the energies once more, by block, for the halves' comparison
    RunResults results_;   // its correlation function sized at the begin, filled at the finish
    int measured_ = 0;     // steps whose power spectrum is in the workspace's sum
    // Last, so that it is joined before the sums it writes are destroyed.
    std::unique_ptr<MeasurementThread> thread_;
};

}  // namespace ferrosim
