#include "ferrosim/sweep/mpi/temperature_queue.hpp"

#include <mutex>

#include <mpi.h>

#include "ferrosim/sweep/mpi/mpi_call_lock.hpp"
#include "ferrosim/sweep/mpi/nonblocking_wait.hpp"
#include "ferrosim/sweep/mpi/progress_counter.hpp"

namespace ferrosim {

TemperatureQueue::TemperatureQueue(ProgressCounter& counter, int count)
    : counter_(counter), count_(count) {}

int TemperatureQueue::take(int thread, const std::function<void()>& while_waiting) {
    if (empty_.load(std::memory_order_relaxed)) return count_;
    std::int64_t index = 0;
    if (counter_.kind() == CounterKind::window) {
        const std::int64_t one = 1;
        const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
        MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, counter_.window());
        MPI_Fetch_and_op(&one, &index, MPI_INT64_T, 0, next_index_displacement, MPI_SUM,
                         counter_.window());
        MPI_Win_unlock(0, counter_.window());
    } else if (counter_.kind() == CounterKind::messages && counter_.rank() != 0) {
        index = take_from_process_0(thread, while_waiting);
    } else {
        index = hand_out();
    }
    if (index < count_) return static_cast<int>(index);
    empty_.store(true, std::memory_order_relaxed);
    return count_;
}

std::int64_t TemperatureQueue::take_from_process_0(int thread,
                                                   const std::function<void()>& while_waiting) {
    std::int64_t index = 0;
    int reply_tag = ProgressCounter::reply_tag_base + thread;
    MPI_Request reply = MPI_REQUEST_NULL;
    {
        const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
        // Posted before the request, so that the answer never waits for a receive.
        MPI_Irecv(&index, 1, MPI_INT64_T, 0, reply_tag, counter_.channel(), &reply);
        // Small enough to be sent eagerly.
        MPI_Send(&reply_tag, 1, MPI_INT, 0, ProgressCounter::tag_take, counter_.channel());
    }
    // Each test holds the lock only for itself, so the process's other threads report and
    // take meanwhile.
    complete_while(reply, while_waiting);
    return index;
}

}  // namespace ferrosim
