#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrosim/sweep/interrupt_watch.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {

// Raised by a process whose own interrupt check stopped its sweep (the check returned
// true; the caller knows what the check saw), and by every other process of that sweep,
// naming the process that was interrupted.
class SweepInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Simulates every temperature of `temps`, each on its own L x L lattice with seed
// seed_base + its global index, and returns the records of this process's block in order.
// Collective over MPI_COMM_WORLD: every process calls it with the same arguments (output_dir
// may differ). The temps are cut into contiguous blocks over the processes, and each block
// is spread over the OpenMP threads of its process. Process 0 creates output_dir + "/L_" + L
// and draws the progress line of the whole job on standard output. From its start to its
// last agreement, whatever its share (none, running or done) and while it waits for the
// other processes, the calling thread asks `interrupted` every 10 ms or so whether to stop;
// the workers then stop at their next update unit, and the other processes too.
//
// MPI must be initialised (and not yet finalised) with MPI_THREAD_SERIALIZED or above,
// since worker threads make the counter's MPI calls. Makes no Python call of its own, so the
// caller may release the interpreter lock around it.
//
// Failures, raised on every process and never leaving one waiting for another:
// - std::runtime_error, before any MPI call, when another sweep is running in this process,
//   in a child forked from a process that had initialised MPI or run a sweep, and when MPI
//   is not initialised or already finalised (then also std::invalid_argument and
//   std::length_error for refused arguments, as below, since nothing can be agreed on).
// - Arguments, agreed on by all processes in one all-reduce before any other collective: a
//   process that refuses one (std::invalid_argument for L outside 1 .. max_lattice_side,
//   N_steps below 0, snapshot_interval below 1 with save_all_configs, output_dir with a NUL
//   byte; std::length_error for more than INT_MAX temperatures) throws its error, the
//   others std::runtime_error naming the lowest such process and its argument. Arguments
//   that differ between processes: std::invalid_argument on every process, naming the
//   first such argument and two processes that differ.
// - If a process fails to prepare (an MPI thread level below MPI_THREAD_SERIALIZED,
//   process 0 creating the lattice directory, memory), that process rethrows its error and
//   the others throw std::runtime_error naming it.
// - A process whose check asked to stop throws SweepInterrupted (or what the check threw);
//   the others SweepInterrupted naming the lowest such process.
// - Otherwise, if temperatures fail, the one with the lowest global index decides: its
//   process rethrows the worker's exception, the others throw std::runtime_error naming it.
//
// `refused`: a setting the caller already refused (the binding, whose conversion of a
// Python value failed); it is agreed on like the driver's own refusals, which it replaces.
std::vector<TemperatureResult> run_parallel_metropolis(
    const SweepSettings& settings, const InterruptCheck& interrupted = {},
    const std::optional<SettingRefusal>& refused = std::nullopt);

}  // namespace ferrosim
