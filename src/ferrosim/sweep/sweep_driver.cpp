#include "ferrosim/sweep/sweep_driver.hpp"

#include <climits>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <mpi.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/counter_servicer.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/progress_counter.hpp"

namespace ferrosim {

namespace {

constexpr int no_failure = INT_MAX;

// Only values that would make a worker throw on every temperature, or the model misbehave,
// are refused; the checks see nothing but the arguments, so all processes agree.
void check_arguments(std::size_t n, int L, int snapshot_interval, bool save_all_configs) {
    if (L < 1 || L > max_lattice_side) {
        throw std::invalid_argument("run_parallel_metropolis: L must be between 1 and " +
                                    std::to_string(max_lattice_side) + ", got " +
                                    std::to_string(L));
    }
    if (save_all_configs && snapshot_interval < 1) {
        throw std::invalid_argument(
            "run_parallel_metropolis: snapshot_interval must be at least 1 when "
            "save_all_configs is set, got " + std::to_string(snapshot_interval));
    }
    if (n > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("run_parallel_metropolis: more than " + std::to_string(INT_MAX) +
                                " temperatures");
    }
}

const char* thread_level_name(int level) {
    switch (level) {
        case MPI_THREAD_SINGLE: return "MPI_THREAD_SINGLE";
        case MPI_THREAD_FUNNELED: return "MPI_THREAD_FUNNELED";
        case MPI_THREAD_SERIALIZED: return "MPI_THREAD_SERIALIZED";
        case MPI_THREAD_MULTIPLE: return "MPI_THREAD_MULTIPLE";
        default: return "an unknown thread level";
    }
}

// Any other MPI call in these states would make the MPI library abort the whole process.
void check_mpi_is_running() {
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
        throw std::runtime_error(
            "run_parallel_metropolis: MPI is not initialised. Initialise it before the call "
            "with at least MPI_THREAD_SERIALIZED, for example by 'from mpi4py import MPI' "
            "(the module itself never initialises MPI)");
    }
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (finalized) {
        throw std::runtime_error(
            "run_parallel_metropolis: MPI has already been finalised in this process; sweeps "
            "must run before MPI_Finalize (MPI.Finalize() or the end of the mpi4py program)");
    }
}

// The calling thread may still take part in collectives below this level, so the failure is
// agreed on with the other processes like any other failure to prepare.
void check_thread_level() {
    int provided = MPI_THREAD_SINGLE;
    MPI_Query_thread(&provided);
    if (provided < MPI_THREAD_SERIALIZED) {
        throw std::runtime_error(
            std::string("run_parallel_metropolis: MPI was initialised with ") +
            thread_level_name(provided) +
            ", but the sweep's worker threads make MPI calls and need MPI_THREAD_SERIALIZED or "
            "MPI_THREAD_MULTIPLE. Initialise MPI with one of these (mpi4py uses "
            "MPI_THREAD_MULTIPLE unless mpi4py.rc.thread_level is changed before 'from mpi4py "
            "import MPI')");
    }
}

void configure_bar(ConsoleProgressBar& bar, int n) {
    bar.set_width(50);
    bar.set_open_text("[");
    bar.set_fill_text("=");
    bar.set_head_text(">");
    bar.set_rest_text(" ");
    bar.set_close_text("]");
    bar.set_postfix("Running simulations...");
    bar.set_colour(Colour::yellow);
    bar.set_styles({Style::bold});
    bar.set_show_elapsed(true);
    bar.set_show_remaining(true);
    bar.set_max_progress(static_cast<std::uint64_t>(n));
}

}  // namespace

std::vector<TemperatureResult> run_parallel_metropolis(const std::vector<double>& temps, int L,
                                                       int N_steps, int equ_N,
                                                       int snapshot_interval, unsigned seed_base,
                                                       const std::string& output_dir,
                                                       bool use_wolff, bool save_all_configs) {
    check_arguments(temps.size(), L, snapshot_interval, save_all_configs);
    check_mpi_is_running();

    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int n = static_cast<int>(temps.size());
    const Block block = block_of(n, size, rank);

    // Everything that can fail on one process alone happens before the first barrier, and
    // the outcome is agreed on right after it, so that no process enters the counter's
    // collective creation while another has already left the call.
    std::optional<ConsoleProgressBar> bar;
    std::vector<double> local_temps;
    std::vector<TemperatureResult> results;
    std::vector<std::exception_ptr> failures;
    std::string lattice_dir;
    std::exception_ptr setup_error;
    // 2 * rank for process 0's lattice directory, 2 * rank + 1 for anything else.
    int setup_failure = no_failure;
    bool making_lattice_dir = false;
    try {
        check_thread_level();
        bar.emplace();
        local_temps.assign(temps.begin() + block.start,
                           temps.begin() + block.start + block.count);
        if (rank == 0) configure_bar(*bar, n);
        lattice_dir = output_dir + "/L_" + std::to_string(L);
        results.resize(block.count);
        failures.resize(block.count);
        if (rank == 0) {
            making_lattice_dir = true;
            std::filesystem::create_directories(lattice_dir);
            making_lattice_dir = false;
        }
    } catch (...) {
        setup_error = std::current_exception();
        setup_failure = 2 * rank + (making_lattice_dir ? 0 : 1);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    int first_setup_failure = no_failure;
    MPI_Allreduce(&setup_failure, &first_setup_failure, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first_setup_failure != no_failure) {
        if (setup_error) std::rethrow_exception(setup_error);
        const int culprit = first_setup_failure / 2;
        if (first_setup_failure % 2 == 0) {
            throw std::runtime_error("run_parallel_metropolis: process 0 could not create the "
                                     "lattice directory " + output_dir + "/L_" +
                                     std::to_string(L) + "; process 0 raised the cause");
        }
        throw std::runtime_error("run_parallel_metropolis: process " + std::to_string(culprit) +
                                 " failed to prepare its part of the sweep and raised the cause");
    }

    ProgressCounter counter;
    counter.create(rank, size);

    const SweepContext context{local_temps, block.start, L, N_steps, equ_N,
                               snapshot_interval, seed_base, use_wolff, save_all_configs,
                               lattice_dir, results, failures, rank, counter, *bar};
    {
        CounterServicer servicer(counter, *bar);
#pragma omp parallel for schedule(static)
        for (int i = 0; i < block.count; ++i) simulate_temperature(context, i);
        servicer.stop();
    }

    MPI_Barrier(MPI_COMM_WORLD);
    int local_failure = no_failure;
    for (int i = 0; i < block.count; ++i) {
        if (failures[i]) {
            local_failure = block.start + i;
            break;
        }
    }
    int first_failure = no_failure;
    MPI_Allreduce(&local_failure, &first_failure, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);

    std::exception_ptr drawing_error;
    if (rank == 0) {
        try {
            // After a failure the line shows what was really finished, not n of n; either
            // way it is completed, so that it ends with a newline.
            std::uint64_t shown = static_cast<std::uint64_t>(n);
            if (first_failure != no_failure) shown = static_cast<std::uint64_t>(counter.read());
            bar->set_progress(shown);
            bar->mark_completed();
        } catch (...) {
            drawing_error = std::current_exception();
        }
    }
    counter.free();

    if (first_failure != no_failure) {
        const int owner = owner_of(first_failure, n, size);
        if (owner == rank) std::rethrow_exception(failures[first_failure - block.start]);
        throw std::runtime_error("run_parallel_metropolis: temperature " +
                                 shortest_decimal(temps[first_failure]) + " (index " +
                                 std::to_string(first_failure) + ") failed on process " +
                                 std::to_string(owner) + ", which raised the cause");
    }
    if (drawing_error) std::rethrow_exception(drawing_error);
    return results;
}

}  // namespace ferrosim
