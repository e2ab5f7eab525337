#pragma once

#include <string>
#include <vector>

#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {

// Simulates every temperature of `temps`, each on its own L x L lattice with seed
// seed_base + its global index, and returns the records of this process's block in order.
// Collective over MPI_COMM_WORLD: every process calls it with the same arguments. The temps
// are cut into contiguous blocks over the processes, and each block is spread over the
// OpenMP threads of its process. Process 0 creates output_dir + "/L_" + L and draws the
// progress line of the whole job on standard output.
//
// MPI must be initialised (and not yet finalised) with MPI_THREAD_SERIALIZED or above,
// since worker threads make the counter's MPI calls. Makes no Python call, so the caller
// may release the interpreter lock around it.
//
// Failures, raised identically on every process and never leaving one waiting for another:
// - std::invalid_argument for L outside 1 .. max_lattice_side, or for a snapshot_interval
//   below 1 with save_all_configs; std::length_error for more than INT_MAX temperatures;
//   std::runtime_error when MPI is not initialised or already finalised. All before any
//   MPI call other than the state queries.
// - If a process fails to prepare (an MPI thread level below MPI_THREAD_SERIALIZED,
//   process 0 creating the lattice directory, memory), that process rethrows its error and
//   the others throw std::runtime_error naming it.
// - If temperatures fail, the one with the lowest global index decides: its process
//   rethrows the worker's exception, the others throw std::runtime_error naming it.
std::vector<TemperatureResult> run_parallel_metropolis(const std::vector<double>& temps, int L,
                                                       int N_steps, int equ_N,
                                                       int snapshot_interval, unsigned seed_base,
                                                       const std::string& output_dir,
                                                       bool use_wolff, bool save_all_configs);

}  // namespace ferrosim
