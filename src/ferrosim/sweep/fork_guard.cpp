#include "ferrosim/sweep/fork_guard.hpp"

#include <atomic>
#include <stdexcept>

#include <mpi.h>
#include <pthread.h>

namespace ferrosim {

namespace {

std::atomic<bool> team_started{false};
// Set in the parent just before a fork, read in the child just after it.
std::atomic<bool> parent_unfit_for_child{false};
std::atomic<bool> forked_from_unfit_parent{false};

// Runs in the forking thread of the parent, in ordinary context.
void before_fork() {
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    parent_unfit_for_child.store((initialized && !finalized) || team_started.load());
}

// Runs in the child, where only async-signal-safe work is allowed: lock-free stores.
void after_fork_in_child() {
    if (parent_unfit_for_child.load()) forked_from_unfit_parent.store(true);
}

// Registered when the library is loaded, so that every later fork is seen.
const int fork_handlers_registered = pthread_atfork(before_fork, nullptr, after_fork_in_child);

}  // namespace

void refuse_forked_child() {
    static_cast<void>(fork_handlers_registered);
    if (!forked_from_unfit_parent.load()) return;
    throw std::runtime_error(
        "run_parallel_metropolis: this process was made by fork() from a process that had "
        "initialised MPI or run a sweep, and neither MPI nor the OpenMP runtime works in such "
        "a child. Start worker processes with the 'spawn' start method instead "
        "(multiprocessing.get_context('spawn')), or launch the job with mpirun");
}

void note_thread_team_started() { team_started.store(true); }

}  // namespace ferrosim
