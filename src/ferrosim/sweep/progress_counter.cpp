/*
 * Counts finished temperatures over all processes in one int on rank 0. With several processes the
 * int sits behind a one-sided window, so the others add to it without rank 0 posting a receive; a
 * lone process uses a plain int. create and free are collective and bracket every report. In
 * between, report_finished and the CounterServicer thread both take counter.mpi_calls before
 * touching the counter.
 */
#include "ferrosim/sweep/progress_counter.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "ferrosim/progress/console_progress_bar.hpp"

namespace ferrosim {

void ProgressCounter::create(int rank, int size) {
    if (size == 1) {
        alone_count = 0;
        counter = &alone_count;
        return;
    }
    int status = MPI_SUCCESS;
    if (rank == 0) {
        void* memory = nullptr;
        MPI_Alloc_mem(sizeof(int), MPI_INFO_NULL, &memory);
        counter = static_cast<int*>(memory);
        *counter = 0;
        status = MPI_Win_create(counter, sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD,
                                &window);
    } else {
        // Creation is collective, so the other ranks join in with an empty region of their own.
        status = MPI_Win_create(nullptr, 0, sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &window);
    }
    // Under an error handler that returns, a missing window would silently count nothing.
    int failed = status != MPI_SUCCESS ? 1 : 0;
    // A failure may show on one process alone; the maximum spreads it. Flags 0, 1, 0 become 1
    // everywhere, so all throw together.
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (failed) {
        // Freeing is collective over the window, which some processes may not have; a window
        // left behind is better than a process waiting forever.
        if (status != MPI_SUCCESS && counter != nullptr) MPI_Free_mem(counter);
        counter = nullptr;
        window = MPI_WIN_NULL;
        throw std::runtime_error(
            "run_parallel_metropolis: MPI could not create the one-sided window of the progress "
            "counter (MPI_Win_create failed on at least one process); this MPI needs a one-sided "
            "communication component that supports MPI_Win_create (in Open MPI, osc rdma or "
            "pt2pt)");
    }
}

void ProgressCounter::add_one() {
    if (window == MPI_WIN_NULL) {
        ++*counter;
        return;
    }
    int one = 1;
    MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, window);
    // `one` has to stay alive and unchanged until the unlock, which completes the transfer.
    MPI_Accumulate(&one, 1, MPI_INT, 0, 0, 1, MPI_INT, MPI_SUM, window);
    MPI_Win_unlock(0, window);
}

std::int64_t ProgressCounter::read() {
    if (window == MPI_WIN_NULL) return *counter;
    MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, window);
    // Reads local memory, so this works only on rank 0; elsewhere `counter` is null.
    const int value = *counter;
    MPI_Win_unlock(0, window);
    return value;
}

void ProgressCounter::free() {
    if (window == MPI_WIN_NULL) {
        counter = nullptr;
        return;
    }
    // The window goes before the memory it exposes. MPI_Win_free also resets the handle to
    // MPI_WIN_NULL.
    MPI_Win_free(&window);
    if (counter != nullptr) {
        MPI_Free_mem(counter);
        counter = nullptr;
    }
}

void report_finished(ProgressCounter& counter, int rank, ConsoleProgressBar& bar) {
    // An exception must not leave a critical section: it would skip the unlock.
    std::exception_ptr error;
#pragma omp critical(progress_update)
    {
        try {
            std::int64_t finished = 0;
            {
                // Released before drawing, so a slow terminal does not hold up the servicer; the
                // critical section still keeps this process's draws in order.
                std::lock_guard<std::mutex> lock(counter.mpi_calls);
                counter.add_one();
                if (rank == 0) finished = counter.read();
            }
            if (rank == 0) bar.set_progress(static_cast<std::uint64_t>(finished));
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

CounterServicer::CounterServicer(ProgressCounter& counter, bool active) : counter_(counter) {
    if (!active) return;
    try {
        thread_ = std::thread(&CounterServicer::run, this);
    } catch (const std::system_error&) {
        // Without the thread the sweep is still correct, only remote reports wait longer.
    }
}

CounterServicer::~CounterServicer() { stop(); }

void CounterServicer::stop() {
    {
        // Set under the mutex, or the notification could fall between the thread's test of the
        // flag and its sleep and be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CounterServicer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the flag: false after each millisecond without a stop, which leads to
    // another read.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; })) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> mpi_lock(counter_.mpi_calls);
            // The value is dropped; the call is made to enter MPI, which may need that to progress
            // remote updates.
            counter_.read();
        }
        lock.lock();
    }
}

}  // namespace ferrosim
