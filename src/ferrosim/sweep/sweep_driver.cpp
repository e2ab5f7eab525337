#include "ferrosim/sweep/sweep_driver.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <mpi.h>
#include <omp.h>

#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/counter_servicer.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/fork_guard.hpp"
#include "ferrosim/sweep/mpi_state.hpp"
#include "ferrosim/sweep/progress_counter.hpp"
#include "ferrosim/sweep/running_sweep.hpp"
#include "ferrosim/sweep/stop_notices.hpp"
#include "ferrosim/sweep/sweep_outcome.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"

namespace ferrosim {

namespace {

using Kind = SweepOutcome::Kind;

// Everything one process owns for the length of one call.
struct LocalSweep {
    int rank = 0;
    int size = 1;
    int n = 0;
    Block block{0, 0};
    std::string lattice_dir;
    std::optional<ConsoleProgressBar> bar;
    std::vector<double> local_temps;
    std::vector<TemperatureResult> results;
    // Set when the temperature's work threw; its result slot is then not valid.
    std::vector<std::exception_ptr> failures;
    std::optional<SettingRefusal> refusal;
    std::exception_ptr preparation_error;
};

std::string text_of(int number) { return std::to_string(number); }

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

// Everything that can fail on one process alone, so that the processes can agree on it
// before the first collective that would wait for a process that has left the call.
void prepare_locally(const SweepSettings& args, LocalSweep& s) {
    MPI_Comm_rank(MPI_COMM_WORLD, &s.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &s.size);
    if (s.refusal) return;
    try {
        check_thread_level();
        s.n = static_cast<int>(args.temps.size());
        s.block = block_of(s.n, s.size, s.rank);
        s.lattice_dir = args.output_dir + "/L_" + text_of(args.L);
        s.bar.emplace();
        if (s.rank == 0) configure_bar(*s.bar, s.n);
        s.local_temps.assign(args.temps.begin() + s.block.start,
                             args.temps.begin() + s.block.start + s.block.count);
        s.results.resize(s.block.count);
        s.failures.resize(s.block.count);
    } catch (...) {
        s.preparation_error = std::current_exception();
    }
}

// The lowest rank whose hash of the first differing argument differs from process 0's.
// Collective; called only when every process has seen that some argument differs.
[[noreturn]] void raise_differing_argument(const SettingsFingerprint& mine, int size) {
    std::vector<std::uint64_t> all(static_cast<std::size_t>(size) * sweep_setting_count);
    MPI_Allgather(mine.data(), sweep_setting_count, MPI_UINT64_T, all.data(), sweep_setting_count,
                  MPI_UINT64_T, MPI_COMM_WORLD);
    for (int k = 0; k < sweep_setting_count; ++k) {
        for (int r = 1; r < size; ++r) {
            if (all[static_cast<std::size_t>(r) * sweep_setting_count + k] != all[k]) {
                throw std::invalid_argument(
                    std::string("run_parallel_metropolis: the processes were given different "
                                "values of ") +
                    setting_name(k) + " (processes 0 and " + text_of(r) +
                    " differ); a sweep is collective, and every process must pass the same "
                    "arguments (only " +
                    setting_name(setting_index(&SweepSettings::output_dir)) + " may differ)");
            }
        }
    }
    // The reduction saw a difference that the gathered hashes do not show: MPI itself
    // disagrees, and no answer here would be safe.
    throw std::runtime_error(
        "run_parallel_metropolis: the processes could not agree on their arguments");
}

// One all-reduce of every process's outcome of checking its arguments and preparing, and
// of the least and greatest hash of each argument (the greatest as the least complement).
void agree_on_arguments(const SweepSettings& args, const LocalSweep& s) {
    SweepOutcome mine = SweepOutcome::success();
    if (s.refusal) {
        mine = SweepOutcome::refused(s.rank, s.refusal->setting);
    } else if (s.preparation_error) {
        mine = SweepOutcome::of_rank(Kind::failed_preparation, s.rank);
    }
    const SettingsFingerprint hashes = fingerprint_of(args);
    std::array<std::uint64_t, 1 + 2 * sweep_setting_count> agreed{};
    agreed[0] = mine.packed();
    for (int k = 0; k < sweep_setting_count; ++k) {
        agreed[1 + 2 * k] = hashes[k];
        agreed[2 + 2 * k] = ~hashes[k];
    }
    MPI_Allreduce(MPI_IN_PLACE, agreed.data(), static_cast<int>(agreed.size()), MPI_UINT64_T,
                  MPI_MIN, MPI_COMM_WORLD);
    const SweepOutcome first = SweepOutcome::unpacked(agreed[0]);

    if (first.kind() == Kind::refused_argument) {
        if (s.refusal) std::rethrow_exception(s.refusal->error);
        throw std::runtime_error("run_parallel_metropolis: process " + text_of(first.rank()) +
                                 " refused its argument " + setting_name(first.argument()) +
                                 " and raised the cause");
    }
    for (int k = 0; k < sweep_setting_count; ++k) {
        if (agreed[1 + 2 * k] != ~agreed[2 + 2 * k]) raise_differing_argument(hashes, s.size);
    }
    if (first.kind() == Kind::failed_preparation) {
        if (s.preparation_error) std::rethrow_exception(s.preparation_error);
        throw std::runtime_error("run_parallel_metropolis: process " + text_of(first.rank()) +
                                 " failed to prepare its part of the sweep and raised the cause");
    }
}

// Process 0 makes the lattice directory, only once the arguments are known to be good on
// every process, and all learn whether it could.
void agree_on_lattice_directory(const LocalSweep& s) {
    std::exception_ptr error;
    if (s.rank == 0) {
        try {
            std::filesystem::create_directories(s.lattice_dir);
        } catch (...) {
            error = std::current_exception();
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    std::uint64_t agreed =
        (error ? SweepOutcome::of_rank(Kind::lattice_directory, 0) : SweepOutcome::success())
            .packed();
    MPI_Allreduce(MPI_IN_PLACE, &agreed, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    if (!SweepOutcome::unpacked(agreed).failed()) return;
    if (error) std::rethrow_exception(error);
    throw std::runtime_error(
        "run_parallel_metropolis: process 0 could not create the lattice "
        "directory " +
        s.lattice_dir + "; process 0 raised the cause");
}

void run_block(const SweepSettings& args, LocalSweep& s, ProgressCounter& counter,
               InterruptWatch& watch) {
    const SweepContext context{args,       s.local_temps, s.block.start, s.lattice_dir, s.results,
                               s.failures, s.rank,        counter,       *s.bar,        watch};
    const int count = s.block.count;
    CounterServicer servicer(counter, *s.bar);
    note_thread_team_started();
#pragma omp parallel
    {
#pragma omp for schedule(static) nowait
        for (int i = 0; i < count; ++i) simulate_temperature(context, i);
        // The calling thread, through with its own share, keeps asking the interrupt check
        // until the other threads are done.
        if (omp_get_thread_num() == 0) watch.wait_until_done(count);
    }
    servicer.stop();
}

// After an interruption every process also learns how many processes sent stop notices,
// so that each can receive all those addressed to it.
SweepOutcome agree_on_first_failure(const LocalSweep& s, const InterruptWatch& watch,
                                    StopNotices& notices) {
    SweepOutcome mine = SweepOutcome::success();
    if (watch.interrupted_here()) {
        mine = SweepOutcome::of_rank(Kind::interrupted, s.rank);
    } else {
        for (int i = 0; i < s.block.count; ++i) {
            if (s.failures[i]) {
                mine = SweepOutcome::failed_temperature(s.block.start + i);
                break;
            }
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    std::uint64_t agreed = mine.packed();
    MPI_Allreduce(MPI_IN_PLACE, &agreed, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    const SweepOutcome first = SweepOutcome::unpacked(agreed);
    int senders = 0;
    if (first.kind() == Kind::interrupted) {
        senders = watch.interrupted_here() ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &senders, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    }
    notices.finish(senders);
    return first;
}

// Process 0 completes the line, so that it ends with a newline. After a failure it shows
// what was really finished, not n of n.
std::exception_ptr draw_final_line(LocalSweep& s, ProgressCounter& counter,
                                   const SweepOutcome& outcome) {
    if (s.rank != 0) return nullptr;
    try {
        std::uint64_t shown = static_cast<std::uint64_t>(s.n);
        if (outcome.failed()) shown = static_cast<std::uint64_t>(counter.read());
        s.bar->set_progress(shown);
        s.bar->mark_completed();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void raise_failure(const SweepSettings& args, const LocalSweep& s, const InterruptWatch& watch,
                   const SweepOutcome& outcome) {
    if (outcome.kind() == Kind::interrupted) {
        // Every process whose own check fired raises what it saw, not only the lowest.
        if (watch.interrupted_here()) {
            if (watch.error()) std::rethrow_exception(watch.error());
            throw SweepInterrupted("run_parallel_metropolis: interrupted");
        }
        throw std::runtime_error("run_parallel_metropolis: process " + text_of(outcome.rank()) +
                                 " was interrupted and raised the cause; the sweep stopped");
    }
    const int index = outcome.temperature_index();
    const int owner = owner_of(index, s.n, s.size);
    if (owner == s.rank) std::rethrow_exception(s.failures[index - s.block.start]);
    throw std::runtime_error("run_parallel_metropolis: temperature " +
                             shortest_decimal(args.temps[index]) + " (index " + text_of(index) +
                             ") failed on process " + text_of(owner) + ", which raised the cause");
}

}  // namespace

std::vector<TemperatureResult> run_parallel_metropolis(const SweepSettings& args,
                                                       const InterruptCheck& interrupted) {
    // The fork check first: a child inherits the running flag of a sweep its parent was in.
    refuse_forked_child();
    const RunningSweep running;
    LocalSweep s;
    s.refusal = refusal_of(args);
    // Without a running MPI nothing can be agreed on; every process fails alone.
    if (s.refusal && !mpi_is_running()) std::rethrow_exception(s.refusal->error);
    check_mpi_is_running();

    prepare_locally(args, s);
    agree_on_arguments(args, s);
    agree_on_lattice_directory(s);

    ProgressCounter counter;
    counter.create(s.rank, s.size);
    StopNotices notices(s.rank, s.size, counter.reports);
    InterruptWatch watch(interrupted, &notices);
    run_block(args, s, counter, watch);
    const SweepOutcome outcome = agree_on_first_failure(s, watch, notices);
    const std::exception_ptr drawing_error = draw_final_line(s, counter, outcome);
    counter.free();

    if (outcome.failed()) raise_failure(args, s, watch, outcome);
    if (drawing_error) std::rethrow_exception(drawing_error);
    return std::move(s.results);
}

}  // namespace ferrosim
