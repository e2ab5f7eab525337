#include "ferrosim/sweep/mpi/progress_counter.hpp"

#include <exception>
#include <mutex>

#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/sweep/mpi/mpi_call_lock.hpp"

namespace ferrosim {

namespace {

// MPI_Win_create reports its errors to the handler of the communicator it is given. The
// host may have made that handler fatal (the MPI default), yet a missing one-sided
// component only means the counter must take another road, so the call returns its error.
int create_window_returning_errors(void* base, MPI_Aint bytes, MPI_Win* window) {
    MPI_Errhandler host_handler = MPI_ERRHANDLER_NULL;
    MPI_Comm_get_errhandler(MPI_COMM_WORLD, &host_handler);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    const int status =
        MPI_Win_create(base, bytes, sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, window);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, host_handler);
    MPI_Errhandler_free(&host_handler);
    return status;
}

// The window of a process's first counter of several processes, kept for all its later
// counters. Open MPI (4.1, osc rdma) keeps about 5 KB on a process for every window it has
// accessed remotely, even after MPI_Win_free, so a window per sweep made every process but
// 0 grow by that much per sweep; creating and freeing a window alone left some 140 bytes.
// Every process makes its first counter of several processes in the same sweep call, so
// they all try the window together, once.
struct KeptWindow {
    bool tried = false;
    MPI_Win window = MPI_WIN_NULL;
    CounterCells* memory = nullptr;  // process 0 only
    CounterCells own_memory{};       // process 0, where MPI_Alloc_mem gave nothing
};

void start_from_zero(CounterCells& cells) {
    cells.finished = 0;
    cells.unused = 0;
    cells.next_index = 0;
}

KeptWindow& kept_window() {
    static KeptWindow kept;
    return kept;
}

}  // namespace

ProgressCounter::ProgressCounter(int rank, int size) : rank_(rank), size_(size) {
    if (size_ == 1) {
        kind_ = CounterKind::local;
        counter_ = &own_count_;
        return;
    }
    KeptWindow& kept = kept_window();
    int status = MPI_SUCCESS;
    if (!kept.tried) {
        kept.tried = true;
        if (rank_ == 0) {
            void* memory = nullptr;
            // Memory from MPI_Alloc_mem may be faster to reach remotely; any memory will do.
            if (MPI_Alloc_mem(sizeof(CounterCells), MPI_INFO_NULL, &memory) != MPI_SUCCESS) {
                memory = nullptr;
            }
            cells_ = memory != nullptr ? static_cast<CounterCells*>(memory) : &kept.own_memory;
            start_from_zero(*cells_);
            status = create_window_returning_errors(cells_, sizeof(CounterCells), &window_);
        } else {
            status = create_window_returning_errors(nullptr, 0, &window_);
        }
    } else if (kept.window != MPI_WIN_NULL) {
        window_ = kept.window;
        cells_ = kept.memory;
        if (rank_ == 0) {
            // The all-reduce below orders this before every other process's first report
            // or take.
            MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, window_);
            start_from_zero(*cells_);
            MPI_Win_unlock(0, window_);
        }
    }
    // After a first failure every process takes the messages again, without a new try.
    int failed = status != MPI_SUCCESS || (kept.tried && window_ == MPI_WIN_NULL) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (!failed) {
        kind_ = CounterKind::window;
        kept.window = window_;
        kept.memory = cells_;
        if (cells_ != nullptr) counter_ = &cells_->finished;
        return;
    }
    // Freeing a window is collective over all its processes, and some have none, so a window
    // made here is left behind (with its memory) rather than have a process wait forever.
    if (status != MPI_SUCCESS && cells_ != nullptr && cells_ != &kept.own_memory) {
        MPI_Free_mem(cells_);
    }
    cells_ = nullptr;
    window_ = MPI_WIN_NULL;
    kind_ = CounterKind::messages;
    MPI_Comm_dup(MPI_COMM_WORLD, &channel_);
    own_count_ = 0;
    counter_ = rank_ == 0 ? &own_count_ : nullptr;
}

ProgressCounter::~ProgressCounter() {
    // A window is kept for the next counter (see KeptWindow); nothing is pending in it.
    if (kind_ == CounterKind::messages) MPI_Comm_free(&channel_);
}

void ProgressCounter::add_one() {
    int one = 1;
    switch (kind_) {
        case CounterKind::window:
            MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, window_);
            MPI_Accumulate(&one, 1, MPI_INT, 0, finished_displacement, 1, MPI_INT, MPI_SUM,
                           window_);
            MPI_Win_unlock(0, window_);
            return;
        case CounterKind::messages:
            if (rank_ != 0) {
                // Small enough to be sent eagerly: the worker does not wait for process 0.
                MPI_Send(&one, 1, MPI_INT, 0, tag_finished, channel_);
                return;
            }
            break;
        case CounterKind::local: break;
    }
    ++*counter_;
}

std::int64_t ProgressCounter::read() {
    if (kind_ != CounterKind::window) return *counter_;
    MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, window_);
    const int value = *counter_;
    MPI_Win_unlock(0, window_);
    return value;
}

void ProgressCounter::add_received(int reports) { *counter_ += reports; }

void report_finished(ProgressCounter& counter, int rank, ConsoleProgressBar& bar) {
    // An exception must not leave a critical section: it would skip the unlock.
    std::exception_ptr error;
#pragma omp critical(progress_update)
    {
        try {
            const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
            counter.add_one();
            if (rank == 0) bar.set_progress(static_cast<std::uint64_t>(counter.read()));
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace ferrosim
