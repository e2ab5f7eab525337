/*
 * Makes the processes leave each step of the checkpoint setup together, with a common result or
 * with an exception in every one. The start is decided by process 0 and broadcast, while the view
 * is a reduction to which each process contributes. Both use nonblocking collectives completed by
 * complete_while(), so while_waiting runs during the wait. Every process has to call the two
 * functions in the same order.
 */
#include "ferrosim/sweep/mpi/checkpoint_agreement.hpp"

#include <climits>
#include <stdexcept>

#include <mpi.h>

#include "ferrosim/sweep/mpi/nonblocking_wait.hpp"

namespace ferrosim {

namespace {

enum : std::uint64_t { found_well = 0, settings_differ = 1, failed = 2 };

// Rethrowing is how the type behind an exception_ptr is reached; the pointer must not be null.
std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "run_parallel_metropolis: the checkpoint folder could not be prepared";
    }
}

bool is_invalid_argument(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::invalid_argument&) {
        return true;
    } catch (...) {
        return false;
    }
}

void broadcast(void* data, int count, MPI_Datatype type, const WhileWaiting& while_waiting) {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ibcast(data, count, type, 0, MPI_COMM_WORLD, &request);
    complete_while(request, while_waiting);
}

}  // namespace

CheckpointStart agree_on_checkpoint_start(const std::exception_ptr& error,
                                          const CheckpointStart& found, int rank, int n,
                                          const WhileWaiting& while_waiting) {
    std::string message;
    // Status, folder identity and message length, sent together so that the receivers know which
    // broadcast comes next and how large it is.
    std::uint64_t head[3] = {found_well, found.identity, 0};
    if (rank == 0 && error) {
        message = message_of(error);
        head[0] = is_invalid_argument(error) ? settings_differ : failed;
        // An MPI count is an int, so a longer message is cut to fit.
        head[2] = message.size() > INT_MAX / 2 ? INT_MAX / 2 : message.size();
    }
    broadcast(head, 3, MPI_UINT64_T, while_waiting);
    if (head[0] != found_well) {
        // Makes room for the text on the receivers; on process 0 it only cuts a message over the
        // limit.
        message.resize(static_cast<std::size_t>(head[2]));
        broadcast(message.data(), static_cast<int>(head[2]), MPI_CHAR, while_waiting);
        // Thrown only after the text is sent, or the others would wait in that broadcast for ever.
        if (rank == 0) std::rethrow_exception(error);
        if (head[0] == settings_differ) throw std::invalid_argument(message);
        throw std::runtime_error(message);
    }
    CheckpointStart agreed;
    agreed.identity = head[1];
    // The broadcast sends n flags, so process 0 must have found at least n.
    agreed.finished =
        rank == 0 ? found.finished : std::vector<char>(static_cast<std::size_t>(n), 0);
    if (n > 0) broadcast(agreed.finished.data(), n, MPI_CHAR, while_waiting);
    return agreed;
}

void agree_on_checkpoint_view(const std::exception_ptr& error, int rank,
                              const WhileWaiting& while_waiting) {
    // INT_MAX stands for no failure, as it loses to any rank under MPI_MIN. If processes 2 and 5
    // fail, the minimum is 2: both rethrow their own errors and the rest name process 2.
    int lowest = error ? rank : INT_MAX;
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request);
    complete_while(request, while_waiting);
    if (lowest == INT_MAX) return;
    if (error) std::rethrow_exception(error);
    throw std::runtime_error("run_parallel_metropolis: process " + std::to_string(lowest) +
                             " could not take its part of checkpoint_dir and raised the cause");
}

}  // namespace ferrosim
