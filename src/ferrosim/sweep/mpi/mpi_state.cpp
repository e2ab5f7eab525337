/*
 * Queries the MPI library's state and turns an unusable one into an exception with advice. Whether
 * MPI is initialised or finalised may be asked at any time, but the thread level, rank and size
 * may be asked only while it runs. A caller therefore needs check_mpi_is_running() to pass before
 * it uses check_thread_level(), world_rank() or world_size().
 */
#include "ferrosim/sweep/mpi/mpi_state.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

#include <stdexcept>
#include <string>

#include <mpi.h>

namespace ferrosim {

namespace {

const char* thread_level_name(int level) {
    switch (level) {
        case MPI_THREAD_SINGLE: return "MPI_THREAD_SINGLE";
        case MPI_THREAD_FUNNELED: return "MPI_THREAD_FUNNELED";
        case MPI_THREAD_SERIALIZED: return "MPI_THREAD_SERIALIZED";
        case MPI_THREAD_MULTIPLE: return "MPI_THREAD_MULTIPLE";
        default: return "an unknown thread level";
    }
}

}  // namespace

// Both flags are needed because MPI_Initialized still reports true after MPI_Finalize: a finished
// MPI gives 1 and 1, hence false.
bool mpi_is_running() {
    int initialized = 0;
    MPI_Initialized(&initialized);
    int finalized = 0;
    if (initialized) MPI_Finalized(&finalized);
    return initialized && !finalized;
}

void check_mpi_is_running() {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
        throw std::runtime_error(
            sweep_message_start() +
            "MPI is not initialised. Initialise it before the call "
            "with at least MPI_THREAD_SERIALIZED, for example by 'from mpi4py import MPI' "
            "(the module itself never initialises MPI)");
    }
    // Reached only when MPI was initialised at some time, so a true flag here means that it has
    // ended, which needs different advice from never having started.
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (finalized) {
        throw std::runtime_error(
            sweep_message_start() +
            "MPI has already been finalised in this process; sweeps "
            "must run before MPI_Finalize (MPI.Finalize() or the end of the mpi4py program)");
    }
}

void check_thread_level() {
    int provided = MPI_THREAD_SINGLE;
    MPI_Query_thread(&provided);
    // The MPI standard orders these constants from SINGLE through FUNNELED and SERIALIZED to
    // MULTIPLE, so one comparison is enough: FUNNELED throws, SERIALIZED passes.
    if (provided < MPI_THREAD_SERIALIZED) {
        throw std::runtime_error(
            (sweep_message_start() + "MPI was initialised with ") + thread_level_name(provided) +
            ", but the sweep's worker threads make MPI calls and need MPI_THREAD_SERIALIZED or "
            "MPI_THREAD_MULTIPLE. Initialise MPI with one of these (mpi4py uses "
            "MPI_THREAD_MULTIPLE unless mpi4py.rc.thread_level is changed before 'from mpi4py "
            "import MPI')");
    }
}

int world_rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// Ranks run from 0 to one less than this, so a size of 4 means ranks 0 to 3.
int world_size() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

}  // namespace ferrosim
