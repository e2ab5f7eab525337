/*
 * Admits one RunningSweep at a time per process through an atomic flag.
 */
#include "ferrosim/sweep/running_sweep.hpp"

#include <atomic>
#include <stdexcept>

namespace ferrosim {

namespace {

std::atomic<bool> sweep_running{false};

}  // namespace

RunningSweep::RunningSweep() {
    bool expected = false;
    // Test and set are one step, so of two threads only one passes. The loser's destructor never
    // runs, leaving the winner's flag set.
    if (!sweep_running.compare_exchange_strong(expected, true)) {
        throw std::runtime_error(
            "run_parallel_metropolis: another sweep is already running in this process; a "
            "sweep is collective over all processes, so a process runs one at a time. Wait "
            "for the first to return before starting the next");
    }
}

RunningSweep::~RunningSweep() { sweep_running.store(false); }

}  // namespace ferrosim
