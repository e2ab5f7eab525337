#pragma once

#include <vector>

#include <mpi.h>

namespace ferrosim {

// How the processes of a sweep tell each other that one of them was interrupted, so that
// all stop soon instead of finishing their blocks first: one small message from the
// interrupted process to every other, on a duplicate of MPI_COMM_WORLD that no message of
// the host program can match. Used by the calling thread of each process only; its MPI
// calls are serialised with the workers' through hold_mpi_calls().
//
// Every notice sent is received before the sweep returns: the processes learn in their
// agreement on the first failure how many processes sent notices, and finish() receives
// the ones still on their way. Nothing is left pending between sweeps.
class StopNotices {
public:
    // Collective over MPI_COMM_WORLD when size > 1 (the first time in a process only).
    StopNotices(int rank, int size);
    ~StopNotices();
    StopNotices(const StopNotices&) = delete;
    StopNotices& operator=(const StopNotices&) = delete;

    // Sends a notice to every other process; only the first call does anything.
    void send_to_all();
    // Whether a notice from another process has arrived.
    bool received();
    // Collective in effect: every process calls it after the agreement, with the number of
    // processes that sent notices. Returns once all sends and receives are complete.
    void finish(int senders);

private:
    int rank_;
    int size_;
    MPI_Comm comm_ = MPI_COMM_NULL;
    int incoming_ = 0;
    MPI_Request receive_ = MPI_REQUEST_NULL;
    int received_ = 0;
    bool sent_ = false;
    int outgoing_ = 0;
    std::vector<MPI_Request> sends_;
    bool finished_ = false;
};

}  // namespace ferrosim
