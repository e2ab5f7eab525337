#pragma once

namespace ferrosim {

// MPI is initialised and not yet finalised, the only state in which MPI calls other than
// these queries are allowed.
bool mpi_is_running();

// Throws std::runtime_error, with what to do, when MPI is not initialised or already
// finalised: any other MPI call in these states would make the MPI library abort the
// whole process.
void check_mpi_is_running();

// Throws std::runtime_error when MPI was initialised below MPI_THREAD_SERIALIZED, which the
// sweep's worker threads need for their MPI calls. The calling thread may still take part
// in collectives at any level, so the caller can agree on this failure with the others.
void check_thread_level();

// This process's rank in, and the size of, MPI_COMM_WORLD.
int world_rank();
int world_size();

}  // namespace ferrosim
