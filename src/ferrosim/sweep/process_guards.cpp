#include "ferrosim/sweep/process_guards.hpp"

#include <atomic>
#include <stdexcept>

#include <pthread.h>

#include "ferrosim/sweep/mpi/mpi_state.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

std::atomic<bool> sweep_running{false};

std::atomic<bool> team_started{false};
// Set in the parent just before a fork, read in the child just after it.
std::atomic<bool> parent_unfit_for_child{false};
std::atomic<bool> forked_from_unfit_parent{false};
std::atomic<bool> parent_in_sweep{false};
std::atomic<bool> forked_during_sweep{false};

// Runs in the forking thread of the parent, in ordinary context.
void before_fork() {
    parent_unfit_for_child.store(mpi_is_running() || team_started.load());
    parent_in_sweep.store(sweep_running.load());
}

// Runs in the child, where only async-signal-safe work is allowed: lock-free stores.
void after_fork_in_child() {
    if (parent_unfit_for_child.load()) forked_from_unfit_parent.store(true);
    if (parent_in_sweep.load()) forked_during_sweep.store(true);
}

// Registered when the library is loaded, so that every later fork is seen.
const int fork_handlers_registered = pthread_atfork(before_fork, nullptr, after_fork_in_child);

}  // namespace

RunningSweep::RunningSweep() {
    bool expected = false;
    if (!sweep_running.compare_exchange_strong(expected, true)) {
        throw std::runtime_error(
            sweep_message_start() +
            "another sweep is already running in this process; a "
            "sweep is collective over all processes, so a process runs one at a time. Wait "
            "for the first to return before starting the next");
    }
}

RunningSweep::~RunningSweep() { sweep_running.store(false); }

void refuse_forked_child() {
    static_cast<void>(fork_handlers_registered);
    if (!forked_from_unfit_parent.load()) return;
    throw std::runtime_error(
        sweep_message_start() +
        "this process was made by fork() from a process that had "
        "initialised MPI or run a sweep, and neither MPI nor the OpenMP runtime works in such "
        "a child. Start worker processes with the 'spawn' start method instead "
        "(multiprocessing.get_context('spawn')), or launch the job with mpirun");
}

void note_thread_team_started() { team_started.store(true); }

void refuse_lattice_in_child_of_sweep() {
    static_cast<void>(fork_handlers_registered);
    if (!forked_during_sweep.load()) return;
    throw std::runtime_error(
        "Ising2D: this process was made by fork() while its parent ran a sweep, whose worker "
        "threads are gone here and may have held the lock that every lattice takes to make "
        "its FFT plans, which would then never be released. Start worker processes with the "
        "'spawn' start method instead (multiprocessing.get_context('spawn'))");
}

}  // namespace ferrosim
