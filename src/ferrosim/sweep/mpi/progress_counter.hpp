#pragma once

#include <cstddef>
#include <cstdint>

#include <mpi.h>

namespace ferrosim {

class ConsoleProgressBar;

// What process 0 exposes in a counter's window: the count of finished temperatures, then
// the next index of the sweep's temperature queue (TemperatureQueue).
struct CounterCells {
    std::int32_t finished;
    std::int32_t unused;  // keeps next_index on 8 bytes
    std::int64_t next_index;
};
// In the window's displacement unit, sizeof(int).
constexpr MPI_Aint finished_displacement = 0;
constexpr MPI_Aint next_index_displacement = offsetof(CounterCells, next_index) / sizeof(int);

// How a counter carries the reports of the other processes to process 0.
enum class CounterKind {
    // One process: the count is a plain int and no MPI call is made for it. Open MPI as
    // Debian configures it cannot create a window for a process without peers (no pt2pt
    // one-sided component), and one process needs no window anyway.
    local,
    // One int in process 0's memory, reached through a one-sided window over
    // MPI_COMM_WORLD; each report is an exclusive-lock accumulate of 1.
    window,
    // Where some process cannot create that window (Open MPI's osc rdma over TCP, for one):
    // each report is a small message to process 0 on a duplicate of MPI_COMM_WORLD, so that
    // no message of the host program can match it or be matched by it. Process 0's
    // CounterServicer receives them and keeps the count.
    messages,
};

// The number of temperatures finished in the whole job, for the length of one sweep: the
// constructor makes its window or channel and the destructor releases it, both collective
// over MPI_COMM_WORLD.
//
// While the sweep's threads run, every call of add_one, read and add_received is made
// under hold_mpi_calls(). The worker
// threads make theirs inside the critical section progress_update as well, which keeps
// their reports one at a time within a process; the CounterServicer's plain thread reads
// (and draws) under the lock alone.
class ProgressCounter {
public:
    // Tags of the counter's messages. One report per finished temperature; one
    // `tag_no_more` per process other than 0, after its last report.
    static constexpr int tag_finished = 1;
    static constexpr int tag_no_more = 2;
    // TemperatureQueue's requests for an index (carrying the reply's tag) and the replies,
    // whose tags are reply_tag_base + the asking thread's number.
    static constexpr int tag_take = 3;
    static constexpr int reply_tag_base = 16;

    // Tries the window first; if MPI_Win_create fails on any process, every process falls
    // back to messages together. The failure is kept from the host's error handler of
    // MPI_COMM_WORLD, which may be fatal, for that one call. The process's first counter of
    // several processes makes the window, or finds that it cannot; every later one reuses
    // that window, its count set back to 0, or takes the messages at once.
    ProgressCounter(int rank, int size);
    // Process 0's CounterServicer must have stopped, so that every report has been
    // received. A window is kept for the next counter.
    ~ProgressCounter();
    ProgressCounter(const ProgressCounter&) = delete;
    ProgressCounter& operator=(const ProgressCounter&) = delete;

    CounterKind kind() const { return kind_; }
    int rank() const { return rank_; }
    int size() const { return size_; }
    // Message counter: the duplicate of MPI_COMM_WORLD that carries the reports.
    MPI_Comm channel() const { return channel_; }
    // Window counter: the window over process 0's CounterCells.
    MPI_Win window() const { return window_; }

    void add_one();
    // Process 0 only.
    std::int64_t read();
    // Process 0 of a message counter: reports received from other processes.
    void add_received(int reports);

private:
    CounterKind kind_ = CounterKind::local;
    int rank_ = 0;
    int size_ = 1;
    MPI_Win window_ = MPI_WIN_NULL;
    MPI_Comm channel_ = MPI_COMM_NULL;
    // Process 0 only: the count in the window's MPI_Alloc_mem memory, or `own_count_` for
    // the other kinds.
    std::int32_t* counter_ = nullptr;
    CounterCells* cells_ = nullptr;  // process 0 of a window counter
    std::int32_t own_count_ = 0;
};

// Counts one finished temperature and, on process 0, shows the new total on the bar.
void report_finished(ProgressCounter& counter, int rank, ConsoleProgressBar& bar);

}  // namespace ferrosim
