#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ferrosim/model/run_results.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"

namespace ferrosim {

class CheckpointFolder;
class ConsoleProgressBar;
class InterruptWatch;
class ProgressCounter;

// One temperature's record: where it ran and what its run measured.
struct TemperatureResult {
    double T = 0.0;
    std::int32_t L = 0;
    RunResults results;
};

// What the threads of one sweep share. Everything is read only, except the result and
// failure slots (each written by the thread of its temperature alone), the counter and
// bar (touched under hold_mpi_calls(): by the workers inside progress_update, by process
// 0's CounterServicer outside it) and the watch (safe from any thread).
struct SweepContext {
    const SweepSettings& settings;
    const std::vector<double>& local_temps;
    int start;  // global index of local temperature 0
    const std::string& lattice_dir;
    std::vector<TemperatureResult>& results;
    // Set when the temperature's work threw; its result slot is then not valid.
    std::vector<std::exception_ptr>& failures;
    int rank;
    ProgressCounter& counter;
    ConsoleProgressBar& bar;
    InterruptWatch& watch;
    // The threads the process may use beyond the team: the first temperatures of the block
    // take one each, for their measurements.
    int spare_threads;
    // With a checkpoint folder: the folder, and per global index whether the temperature
    // is finished there (its record then comes from the folder, and it is not run).
    const CheckpointFolder* folder;
    const std::vector<char>& finished;
};

// lattice_dir + "/T_" + T with three decimals.
std::string temperature_directory(const std::string& lattice_dir, double T);

// Simulates local temperature i into results[i] and reports it finished. Never throws: an
// error is stored in failures[i] instead (the temperature is then not counted), so the other
// temperatures of the process still run and the driver can tell every process about it.
// A stop request on the watch ends its run at the next update unit (the run's
// RunInterrupted is then stored as the failure) or skips a temperature not yet begun.
// Either way it counts the temperature done on the watch.
void simulate_temperature(const SweepContext& context, int i) noexcept;

}  // namespace ferrosim
