#pragma once

#include <functional>

#include <mpi.h>

namespace ferrosim {

// Completes a nonblocking MPI operation of the calling thread, calling `while_waiting`
// between its tests, so that a process waiting for the others in a collective still looks
// for signals. Each test holds hold_mpi_calls(), as process 0's CounterServicer may make
// MPI calls meanwhile. The first tests follow each other closely, as the others are often
// there already; later ones are a fraction of a millisecond apart.
void complete_while(MPI_Request& request, const std::function<void()>& while_waiting);

}  // namespace ferrosim
