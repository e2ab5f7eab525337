#pragma once

#include <cstdint>
#include <mutex>

#include <mpi.h>

namespace ferrosim {

class ConsoleProgressBar;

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

// The number of temperatures finished in the whole job.
//
// Every call of add_one and read holds `reports`. The worker threads make theirs inside the
// critical section progress_update as well, which keeps their reports one at a time within
// a process; the CounterServicer's plain thread reads (and draws) under `reports` alone.
class ProgressCounter {
public:
    // Tags of the counter's messages. One report per finished temperature; one
    // `tag_no_more` per process other than 0, after its last report.
    static constexpr int tag_finished = 1;
    static constexpr int tag_no_more = 2;

    CounterKind kind = CounterKind::local;
    int rank = 0;
    int size = 1;
    MPI_Win window = MPI_WIN_NULL;
    MPI_Comm messages = MPI_COMM_NULL;
    // Process 0 only: the window's MPI_Alloc_mem memory, or `own_count` for the other kinds.
    int* counter = nullptr;
    int own_count = 0;
    // Serialises this process's counter traffic, the MPI calls and process 0's bar drawing
    // that follows a read, between the OpenMP workers (which take it inside progress_update)
    // and the CounterServicer's plain thread, which must not enter an OpenMP construct of
    // its own. Holding it across the drawing keeps the values drawn in the order read.
    std::mutex reports;

    // Collective over MPI_COMM_WORLD. Tries the window first; if MPI_Win_create fails on
    // any process, every process falls back to messages together. The failure is kept from
    // the host's error handler of MPI_COMM_WORLD, which may be fatal, for that one call.
    // The process's first counter of several processes makes the window, or finds that it
    // cannot; every later one reuses that window, its count set back to 0, or takes the
    // messages at once.
    void create(int rank, int size);
    void add_one();
    // Process 0 only.
    std::int64_t read();
    // Collective over MPI_COMM_WORLD; process 0's CounterServicer must have stopped, so
    // that every report has been received. A window is kept for the next counter.
    void free();
};

// Counts one finished temperature and, on process 0, shows the new total on the bar.
void report_finished(ProgressCounter& counter, int rank, ConsoleProgressBar& bar);

}  // namespace ferrosim
