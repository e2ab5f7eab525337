#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <mpi.h>

namespace ferrosim {

class ConsoleProgressBar;

// The number of temperatures finished in the whole job: one int in process 0's memory,
// reachable from every process through a one-sided MPI window over MPI_COMM_WORLD.
// add_one and read may only be called inside the critical section progress_update, which
// keeps the worker threads' MPI calls one at a time within a process, and with
// `mpi_calls` held, which also orders them against the servicing thread below.
//
// A job of one process keeps the count in `alone_count` and makes no MPI call for it:
// Open MPI as Debian configures it (no pt2pt one-sided component) cannot create a window
// from MPI_Win_create for a process without peers, and one process needs no window anyway.
class ProgressCounter {
public:
    MPI_Win window = MPI_WIN_NULL;
    int* counter = nullptr;  // process 0 only
    int alone_count = 0;
    // Serialises this process's MPI calls on the window between the OpenMP workers (which
    // take it inside progress_update) and the CounterServicer's plain thread, which must
    // not enter an OpenMP construct of its own.
    std::mutex mpi_calls;

    // Collective over MPI_COMM_WORLD. Throws std::runtime_error on every process when the
    // window cannot be created on some process (only seen when MPI returns errors rather
    // than aborting).
    void create(int rank, int size);
    void add_one();
    // Process 0 only.
    std::int64_t read();
    // Collective over MPI_COMM_WORLD.
    void free();
};

// Counts one finished temperature and, on process 0, shows the new total on the bar.
void report_finished(ProgressCounter& counter, int rank, ConsoleProgressBar& bar);

// Open MPI has no asynchronous progress: another process's lock on process 0's window is
// granted only while process 0 is inside an MPI call. Without help a remote report would
// wait until a thread of process 0 finishes its own temperature, up to a whole temperature's
// run, and the remote process would sit idle in the meantime. This thread enters the MPI
// library on process 0 about once a millisecond while its workers compute, through a
// shared-lock epoch on the counter's window under the counter's `mpi_calls` mutex (so that
// the MPI calls of the process stay serialised). It is a std::thread, not an OpenMP thread,
// and so uses no OpenMP construct.
class CounterServicer {
public:
    // Starts the thread only when `active`; a process without a thread just reports later.
    CounterServicer(ProgressCounter& counter, bool active);
    ~CounterServicer();
    CounterServicer(const CounterServicer&) = delete;
    CounterServicer& operator=(const CounterServicer&) = delete;

    // Stops and joins the thread; must happen before the process's next collective.
    void stop();

private:
    void run();

    ProgressCounter& counter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ferrosim
