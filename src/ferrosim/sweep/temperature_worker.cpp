#include "ferrosim/sweep/temperature_worker.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/snapshots/snapshot_folder.hpp"
#include "ferrosim/sweep/checkpoint_folder.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/interrupt_watch.hpp"
#include "ferrosim/sweep/mpi/progress_counter.hpp"

namespace ferrosim {

std::string temperature_directory(const std::string& lattice_dir, double T) {
    return lattice_dir + "/T_" + fixed_three_decimals(T);
}

namespace {

// The run asks the watch at its safe points, a few hundred microseconds of work apart; on
// the calling thread that also lets the caller's check run while this thread computes.
RunInterruption stops_with(InterruptWatch& watch) {
    return RunInterruption(
        [](const void* context) {
            // The watch is not const; the hook's context pointer only says it is opaque.
            return static_cast<InterruptWatch*>(const_cast<void*>(context))->poll();
        },
        &watch);
}

void run_temperature(const SweepContext& c, int i) {
    const SweepSettings& s = c.settings;
    const int index = c.start + i;
    if (c.folder != nullptr && c.finished[static_cast<std::size_t>(index)]) {
        // Its record came from the folder, to the process whose block holds it.
        report_finished(c.counter, c.rank, c.bar);
        return;
    }
    const double T = c.local_temps[i];
    // Wraps modulo 2^32 by unsigned arithmetic.
    const unsigned seed = s.seed_base + static_cast<unsigned>(c.start) + static_cast<unsigned>(i);
    const int steps = measured_steps(s, index);

    Ising2D model(s.L, seed);
    model.initialize_spins();
    // The team has a thread per temperature where the process may use more (it has no more
    // threads than temperatures): the first temperatures take one of those beyond it each,
    // for their measurements.
    model.measurement_overlap =
        i < c.spare_threads ? MeasurementOverlap::spare_core : MeasurementOverlap::off;
    const std::string directory = temperature_directory(c.lattice_dir, T);
    std::optional<SnapshotFolder> folder;
    if (s.save_all_configs) {
        // Several threads and processes may create the same directory at once; an existing
        // directory is not an error.
        std::filesystem::create_directories(directory);
        folder.emplace(directory);
    }
    const SnapshotHook snapshots = folder ? folder->hook() : SnapshotHook();
    // With a folder: a state every checkpoint_seconds and at a stop, and the last state
    // of an earlier call to start from.
    std::optional<TemperatureCheckpoints> checkpoints;
    if (c.folder != nullptr) {
        checkpoints.emplace(*c.folder, index);
        model.run_checkpoints = checkpoints->hook();
        if (auto state = c.folder->run_state(index, s.save_all_configs ? directory : ""))
            model.continue_run(std::move(*state));
    }
    const RunInterruption interruption = stops_with(c.watch);
    if (s.use_wolff) {
        model.do_step_wolff(T, steps, s.snapshot_interval, s.wolff_equ_sweeps, interruption,
                            snapshots);
    } else {
        model.do_step_metropolis(T, steps, s.equ_N, s.snapshot_interval, interruption, snapshots);
    }

    TemperatureResult& slot = c.results[i];
    slot.T = T;
    slot.L = model.L;
    slot.results = std::move(model.results);  // the model ends with this temperature
    if (c.folder != nullptr) c.folder->keep_record(index, slot);

    report_finished(c.counter, c.rank, c.bar);
}

}  // namespace

void simulate_temperature(const SweepContext& context, int i) noexcept {
    if (!context.watch.poll()) {
        try {
            run_temperature(context, i);
        } catch (...) {
            context.failures[i] = std::current_exception();
        }
    }
    context.watch.count_done();
}

}  // namespace ferrosim
