#include "ferrosim/sweep/mpi/stop_notices.hpp"

#include <mutex>

#include "ferrosim/sweep/mpi/mpi_call_lock.hpp"
#include "ferrosim/sweep/mpi/world_duplicate.hpp"

namespace ferrosim {

namespace {

constexpr int tag_stop = 1;

// One duplicate per process, made by its first sweep of several processes and kept: every
// process makes its first such sweep in the same call, and a duplicate per call would be
// one more collective and one more MPI object made and freed per sweep.
MPI_Comm notices_comm() {
    static const MPI_Comm comm = new_world_duplicate();
    return comm;
}

}  // namespace

StopNotices::StopNotices(int rank, int size) : rank_(rank), size_(size) {
    if (size_ == 1) return;
    comm_ = notices_comm();
    // Allocated here, so that sending on an interrupt cannot fail for memory.
    sends_.assign(static_cast<std::size_t>(size_ - 1), MPI_REQUEST_NULL);
    MPI_Irecv(&incoming_, 1, MPI_INT, MPI_ANY_SOURCE, tag_stop, comm_, &receive_);
}

StopNotices::~StopNotices() {
    // Only when the sweep leaves between construction and finish() by an exception that
    // every process raises alike (no step between them throws one, so this guards a step
    // that would): nothing was sent then, and the pending receive is cancelled.
    if (comm_ == MPI_COMM_NULL || finished_ || receive_ == MPI_REQUEST_NULL) return;
    MPI_Cancel(&receive_);
    MPI_Wait(&receive_, MPI_STATUS_IGNORE);
}

void StopNotices::send_to_all() {
    if (comm_ == MPI_COMM_NULL || sent_) return;
    sent_ = true;
    const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
    int k = 0;
    for (int r = 0; r < size_; ++r) {
        if (r == rank_) continue;
        MPI_Isend(&outgoing_, 1, MPI_INT, r, tag_stop, comm_, &sends_[k++]);
    }
}

bool StopNotices::received() {
    if (comm_ == MPI_COMM_NULL) return false;
    if (received_ > 0) return true;
    const std::unique_lock<std::mutex> mpi_calls = hold_mpi_calls();
    int arrived = 0;
    MPI_Test(&receive_, &arrived, MPI_STATUS_IGNORE);
    if (arrived) ++received_;
    return arrived != 0;
}

void StopNotices::finish(int senders) {
    if (comm_ == MPI_COMM_NULL) return;
    finished_ = true;
    // The workers have stopped, so the MPI calls below need no lock.
    const int expected = senders - (sent_ ? 1 : 0);
    if (received_ == 0) {
        if (expected > 0) {
            MPI_Wait(&receive_, MPI_STATUS_IGNORE);
            received_ = 1;
        } else {
            MPI_Cancel(&receive_);
            MPI_Wait(&receive_, MPI_STATUS_IGNORE);
        }
    }
    for (; received_ < expected; ++received_) {
        MPI_Recv(&incoming_, 1, MPI_INT, MPI_ANY_SOURCE, tag_stop, comm_, MPI_STATUS_IGNORE);
    }
    if (sent_) {
        MPI_Waitall(static_cast<int>(sends_.size()), sends_.data(), MPI_STATUSES_IGNORE);
    }
}

}  // namespace ferrosim
