#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ferrosim/sweep/mpi/sweep_agreement.hpp"

namespace ferrosim {

// What process 0 found in a sweep's checkpoint folder, before any work: the folder's
// identity and which temperatures are finished there (one flag per global index).
struct CheckpointStart {
    std::uint64_t identity = 0;
    std::vector<char> finished;
};

// Collective. Process 0 passes what it found, or how preparing the folder failed
// (`error`); every process returns process 0's findings. When process 0 failed, it
// rethrows its error and the others throw the same message (std::invalid_argument for
// settings that differ from the folder's, else std::runtime_error).
CheckpointStart agree_on_checkpoint_start(const std::exception_ptr& error,
                                          const CheckpointStart& found, int rank, int n,
                                          const WhileWaiting& while_waiting);

// Collective: every process says whether it could take its part of the folder (`error`);
// if any could not, that process rethrows its error and the others throw
// std::runtime_error naming the lowest such process.
void agree_on_checkpoint_view(const std::exception_ptr& error, int rank,
                              const WhileWaiting& while_waiting);

}  // namespace ferrosim
