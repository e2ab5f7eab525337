#pragma once

#include <mutex>

namespace ferrosim {

// The lock that makes this process's MPI calls one at a time while a sweep's threads run:
// MPI_THREAD_SERIALIZED allows calls from any thread, but never two at once. Every MPI call
// made then holds it: the workers' counter reports (inside the critical section
// progress_update, which they take first), process 0's CounterServicer thread (a plain
// std::thread, which must not enter an OpenMP construct of its own), and the stop notices
// of the calling thread. Process 0 keeps it across the bar drawing that follows a read of
// the counter, so that the values are drawn in the order read.
//
// Outside the parallel region only the calling thread makes MPI calls, and takes no lock.
// Lock order: progress_update, then this lock, then the bar's own mutex.
[[nodiscard]] inline std::unique_lock<std::mutex> hold_mpi_calls() {
    static std::mutex mpi_calls;
    return std::unique_lock<std::mutex>(mpi_calls);
}

}  // namespace ferrosim
