/*
 * Moves results between processes after a sweep, over a duplicate of MPI_COMM_WORLD. exchange()
 * packs the records that belong to other blocks, starts the sends without blocking, receives until
 * its own block is full, then waits for its sends. deliver_failure() uses a second tag to carry
 * one exception, as text, from the process that ran the temperature to its owner. Both probe for a
 * message's length before they receive it.
 */
#include "ferrosim/sweep/mpi/record_exchange.hpp"

#include <climits>
#include <stdexcept>
#include <string>

#include <mpi.h>

#include "ferrosim/sweep/carried_failure.hpp"
#include "ferrosim/sweep/mpi/world_duplicate.hpp"
#include "ferrosim/sweep/record_wire.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

constexpr int tag_records = 1;
constexpr int tag_failure = 2;

// One duplicate per process, kept: every process makes its first exchange in the same call.
MPI_Comm exchange_comm() {
    static const MPI_Comm comm = new_world_duplicate();
    return comm;
}

// MPI counts are int, so a size above INT_MAX must throw here instead of being cast to a wrong
// count.
int message_length(std::size_t elements) {
    if (elements > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error(sweep_message_start() + "the records for one process exceed " +
                                std::to_string(INT_MAX) + " values");
    }
    return static_cast<int>(elements);
}

}  // namespace

// Duplicating a communicator is collective, so it cannot wait until deliver_failure(), which only
// two processes call.
RecordExchange::RecordExchange(int rank, int size) : rank_(rank), size_(size) {
    if (size_ > 1) exchange_comm();
}

void RecordExchange::exchange(std::vector<TemperatureResult>& slots, const std::vector<char>& ran,
                              Block block) const {
    if (size_ == 1) return;
    const int n = static_cast<int>(slots.size());
    std::vector<std::vector<double>> outgoing(static_cast<std::size_t>(size_));
    for (int index = 0; index < n; ++index) {
        if (!ran[index]) continue;
        const int owner = owner_of(index, n, size_);
        if (owner != rank_) append_record(outgoing[owner], index, slots[index]);
    }
    std::vector<MPI_Request> sends;
    for (int owner = 0; owner < size_; ++owner) {
        std::vector<double>& wire = outgoing[owner];
        if (wire.empty()) continue;
        sends.emplace_back(MPI_REQUEST_NULL);
        // The buffer stays untouched in outgoing until MPI_Waitall; growing sends only moves
        // request handles, which MPI allows.
        MPI_Isend(wire.data(), message_length(wire.size()), MPI_DOUBLE, owner, tag_records,
                  exchange_comm(), &sends.back());
    }
    int missing = 0;
    // For a block of 4, 5 and 6 of which only 5 ran here, missing starts at 2, and two records
    // must arrive, in one message or two.
    for (int index = block.start; index < block.start + block.count; ++index) {
        if (!ran[index]) ++missing;
    }
    std::vector<double> wire;
    while (missing > 0) {
        MPI_Message message = MPI_MESSAGE_NULL;
        MPI_Status status;
        // The probe takes the message out of matching, so MPI_Mrecv gets the very message whose
        // length sized wire.
        MPI_Mprobe(MPI_ANY_SOURCE, tag_records, exchange_comm(), &message, &status);
        int length = 0;
        MPI_Get_count(&status, MPI_DOUBLE, &length);
        wire.resize(static_cast<std::size_t>(length));
        MPI_Mrecv(wire.data(), length, MPI_DOUBLE, &message, MPI_STATUS_IGNORE);
        read_records(wire, [&](int index, TemperatureResult&& record) {
            slots[index] = std::move(record);
            --missing;
        });
    }
    // Waiting before the receive loop could deadlock, with processes blocked on sends that nobody
    // receives yet.
    MPI_Waitall(static_cast<int>(sends.size()), sends.data(), MPI_STATUSES_IGNORE);
}

std::exception_ptr RecordExchange::deliver_failure(const std::exception_ptr& failure,
                                                   int owner) const {
    if (failure) {
        // The runner is also the owner, so the original exception goes back without packing or
        // MPI.
        if (owner == rank_) return failure;
        const std::string text = packed(carried_of(failure));
        MPI_Send(text.data(), message_length(text.size()), MPI_CHAR, owner, tag_failure,
                 exchange_comm());
        return nullptr;
    }
    MPI_Message message = MPI_MESSAGE_NULL;
    MPI_Status status;
    MPI_Mprobe(MPI_ANY_SOURCE, tag_failure, exchange_comm(), &message, &status);
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    std::string text(static_cast<std::size_t>(length), '\0');
    MPI_Mrecv(text.data(), length, MPI_CHAR, &message, MPI_STATUS_IGNORE);
    return rebuilt(unpacked(text));
}

}  // namespace ferrosim
