#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace ferrosim {

class ProgressCounter;

// The job-wide queue of a sweep's temperatures: every thread of every process takes the
// next global index not handed out yet, in list order, as soon as it is free. It lives in
// the progress counter's cells and takes the counter's road: on one process a local atomic;
// with a window, one MPI_Fetch_and_op on process 0's next_index under a shared lock (the
// fetch-and-ops of all processes are atomic among themselves); with messages, a request to
// process 0, whose CounterServicer answers from the same atomic that process 0's own
// threads take from.
//
// MPI calls are made under hold_mpi_calls(), outside the critical section progress_update.
class TemperatureQueue {
public:
    // `count`: the temperatures of the whole job. Made on every process, before the
    // parallel region, after the counter.
    TemperatureQueue(ProgressCounter& counter, int count);
    TemperatureQueue(const TemperatureQueue&) = delete;
    TemperatureQueue& operator=(const TemperatureQueue&) = delete;

    // Any worker thread; `thread` is its number in the team. The next global index, or
    // count() once every temperature has been handed out. Once one thread of a process has
    // found the queue empty, the others of that process find it so without asking. While
    // it waits for process 0's answer it calls `while_waiting` now and then.
    int take(int thread, const std::function<void()>& while_waiting);

    // Process 0 (its threads, and its CounterServicer for the other processes' requests)
    // of a local or message queue: the next index, taken from the atomic.
    std::int64_t hand_out() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

    int count() const { return count_; }

private:
    std::int64_t take_from_process_0(int thread, const std::function<void()>& while_waiting);

    ProgressCounter& counter_;
    int count_;
    std::atomic<std::int64_t> next_{0};
    std::atomic<bool> empty_{false};
};

}  // namespace ferrosim
