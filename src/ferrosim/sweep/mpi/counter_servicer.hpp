#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <mpi.h>

namespace ferrosim {

class ConsoleProgressBar;
class ProgressCounter;
class TemperatureQueue;

// Process 0's side of a ProgressCounter of several processes while the workers compute, on
// a std::thread of its own (not an OpenMP thread, so it uses no OpenMP construct; it
// serialises its MPI calls with the workers' through hold_mpi_calls()).
//
// Window counter: Open MPI has no asynchronous progress, so another process's lock on
// process 0's window is granted only while process 0 is inside an MPI call. Without help a
// remote report would wait until a thread of process 0 finishes its own temperature, up to a
// whole temperature's run, with the remote process idle. The thread enters the MPI library
// about once a millisecond through a shared-lock epoch on the window.
//
// Message counter: the thread receives the other processes' reports as they arrive, adds
// them to the count and draws the new total on the bar, and answers their requests for the
// next index of the temperature queue. Each other process ends its reports
// with one "no more" message, sent by its stop(); process 0's stop() returns once all of
// them have arrived, so no message is left unreceived when the counter is freed.
class CounterServicer {
public:
    // On process 0 of a counter of several processes, starts the thread. `queue`: the
    // sweep's temperature queue, whose requests it answers (null: a sweep of fixed blocks).
    CounterServicer(ProgressCounter& counter, ConsoleProgressBar& bar, TemperatureQueue* queue);
    ~CounterServicer();
    CounterServicer(const CounterServicer&) = delete;
    CounterServicer& operator=(const CounterServicer&) = delete;

    // Called on every process after its share of the work, before its next collective.
    // Process 0: stops and joins the thread (for a message counter, once every report has
    // been received). Other processes of a message counter: sends the "no more" message.
    // Only the first call does anything.
    void stop();

private:
    void run();
    // Message counter: handles at most one arrived message; false when none had arrived.
    bool take_arrived_message();
    bool all_received() const;

    ProgressCounter& counter_;
    ConsoleProgressBar& bar_;
    TemperatureQueue* queue_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
    // Message counter, process 0, touched by one thread at a time under hold_mpi_calls().
    MPI_Request pending_ = MPI_REQUEST_NULL;
    int incoming_ = 0;
    int senders_done_ = 0;
};

}  // namespace ferrosim
