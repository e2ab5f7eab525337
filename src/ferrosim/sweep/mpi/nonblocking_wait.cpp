/*
 * Polls a request with MPI_Test instead of blocking in MPI_Wait, which leaves room for the
 * callback between tests.
 */
#include "ferrosim/sweep/mpi/nonblocking_wait.hpp"

#include <chrono>
#include <thread>

#include "ferrosim/sweep/mpi/mpi_call_lock.hpp"

namespace ferrosim {

void complete_while(MPI_Request& request, const std::function<void()>& while_waiting) {
    for (int attempt = 0;; ++attempt) {
        int done = 0;
        {
            // Released before while_waiting runs: a callback that uses StopNotices locks the same
            // non-recursive mutex and would deadlock.
            const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
            MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        }
        if (done) return;
        if (while_waiting) while_waiting();
        if (attempt < 100) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace ferrosim
