#pragma once

#include <mpi.h>

namespace ferrosim {

// A new duplicate of MPI_COMM_WORLD (MPI_COMM_NULL if MPI made none), so that one kind of
// the sweep's messages has tags of its own. Collective over MPI_COMM_WORLD.
inline MPI_Comm new_world_duplicate() {
    MPI_Comm duplicate = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &duplicate);
    return duplicate;
}

}  // namespace ferrosim
