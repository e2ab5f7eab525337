#include "ferrosim/sweep/sweep_driver.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "ferrosim/progress/console_progress_bar.hpp"
#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/checkpoint_folder.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/mpi/checkpoint_agreement.hpp"
#include "ferrosim/sweep/mpi/counter_servicer.hpp"
#include "ferrosim/sweep/mpi/mpi_state.hpp"
#include "ferrosim/sweep/mpi/progress_counter.hpp"
#include "ferrosim/sweep/mpi/record_exchange.hpp"
#include "ferrosim/sweep/mpi/stop_notices.hpp"
#include "ferrosim/sweep/mpi/sweep_agreement.hpp"
#include "ferrosim/sweep/mpi/sweep_outcome.hpp"
#include "ferrosim/sweep/mpi/temperature_queue.hpp"
#include "ferrosim/sweep/process_guards.hpp"
#include "ferrosim/sweep/sweep_name.hpp"
#include "ferrosim/sweep/sweep_progress_bar.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"
#include "ferrosim/sweep/thread_team.hpp"

namespace ferrosim {

namespace {

using Kind = SweepOutcome::Kind;

// Everything one process owns for the length of one call.
struct LocalSweep {
    int rank = 0;
    int size = 1;
    int n = 0;
    Block block{0, 0};  // the records this process returns
    // Whether the temperatures go to whichever thread of the job is free (the queue) rather
    // than each block to its own process.
    bool queued = false;
    // The global indices this process may run, one slot each: its block, or with the
    // queue all of them.
    Block slots{0, 0};
    int threads = 1;        // the team that runs them
    int spare_threads = 0;  // the threads the process may use beyond the team
    std::string lattice_dir;
    std::optional<ConsoleProgressBar> bar;
    std::vector<double> local_temps;  // the temperatures of the slots
    std::vector<TemperatureResult> results;
    // Set when the temperature's work threw; its result slot is then not valid.
    std::vector<std::exception_ptr> failures;
    // With the queue: whether this process ran the temperature of each slot.
    std::vector<char> ran;
    std::optional<SettingRefusal> refusal;
    std::exception_ptr preparation_error;
    // With checkpoint_dir: the folder, and per global index whether it holds the record.
    std::unique_ptr<CheckpointFolder> folder;
    std::vector<char> finished;
};

// Everything that can fail on one process alone, so that the processes can agree on it
// before the first collective that would wait for a process that has left the call.
void prepare_locally(const SweepSettings& args, LocalSweep& s) {
    s.rank = world_rank();
    s.size = world_size();
    if (s.refusal) return;
    try {
        check_thread_level();
        s.n = static_cast<int>(args.temps.size());
        s.block = block_of(s.n, s.size, s.rank);
        s.queued = !args.schedule.is_static();
        s.slots = s.queued ? Block{0, s.n} : s.block;
        s.threads = team_size_for(s.slots.count);
        s.spare_threads = threads_beyond_team(s.threads);
        check_team_can_start(s.threads);
        s.lattice_dir = args.output_dir + "/L_" + text_of(args.L);
        s.bar.emplace();
        if (s.rank == 0) configure_sweep_bar(*s.bar, static_cast<std::uint64_t>(s.n));
        s.local_temps.assign(args.temps.begin() + s.slots.start,
                             args.temps.begin() + s.slots.start + s.slots.count);
        s.results.resize(s.slots.count);
        s.failures.resize(s.slots.count);
        if (s.queued) s.ran.assign(s.slots.count, 0);
    } catch (...) {
        s.preparation_error = std::current_exception();
    }
}

// Process 0 makes the lattice directory, only once the arguments are known to be good on
// every process, and all learn whether it could.
void make_lattice_directory(const LocalSweep& s, const WhileWaiting& while_waiting) {
    std::exception_ptr error;
    if (s.rank == 0) {
        try {
            std::filesystem::create_directories(s.lattice_dir);
        } catch (...) {
            error = std::current_exception();
        }
    }
    agree_on_lattice_directory(error, s.lattice_dir, while_waiting);
}

// With checkpoint_dir, before any work: process 0 makes or checks the folder and finds the
// finished temperatures; every process then checks that it sees the same folder and takes
// the finished records of its own block from it.
void open_checkpoint_folder(const SweepSettings& args, LocalSweep& s,
                            const WhileWaiting& while_waiting) {
    if (!args.checkpoint_dir.path) return;
    const std::string& path = *args.checkpoint_dir.path;
    std::exception_ptr error;
    CheckpointStart found;
    if (s.rank == 0) {
        try {
            std::filesystem::create_directories(path);
            s.folder = std::make_unique<CheckpointFolder>(path, args);
            found.identity = s.folder->prepare_on_process_0();
            if (args.save_all_configs) s.folder->clear_snapshot_leftovers(s.lattice_dir);
            found.finished.assign(static_cast<std::size_t>(s.n), 0);
            for (int index = 0; index < s.n; ++index)
                found.finished[index] = s.folder->has_record(index) ? 1 : 0;
        } catch (...) {
            error = std::current_exception();
        }
    }
    const CheckpointStart agreed =
        agree_on_checkpoint_start(error, found, s.rank, s.n, while_waiting);
    s.finished = agreed.finished;
    std::exception_ptr view;
    try {
        if (!s.folder) s.folder = std::make_unique<CheckpointFolder>(path, args);
        if (s.folder->identity() != agreed.identity) {
            throw std::runtime_error(
                "run_parallel_metropolis: checkpoint_dir " + path + " on process " +
                text_of(s.rank) +
                " is not the folder that process 0 prepared; every process must see the same "
                "folder (shared storage), whatever name it has there");
        }
        for (int index = s.block.start; index < s.block.start + s.block.count; ++index) {
            if (!s.finished[index]) continue;
            s.results[index - s.slots.start] = s.folder->record(index);
            if (s.queued) s.ran[index] = 1;  // nothing to receive for it
        }
    } catch (...) {
        view = std::current_exception();
    }
    agree_on_checkpoint_view(view, s.rank, while_waiting);
}

void run_block(const SweepSettings& args, LocalSweep& s, ProgressCounter& counter,
               TemperatureQueue& queue, InterruptWatch& watch) {
    const SweepContext context{
        args,    s.local_temps, s.slots.start, s.lattice_dir,   s.results,      s.failures, s.rank,
        counter, *s.bar,        watch,         s.spare_threads, s.folder.get(), s.finished};
    const int count = s.slots.count;
    note_thread_team_started();
    if (s.queued) {
        const std::function<void()> watching = [&watch] { watch.poll(); };
#pragma omp parallel num_threads(s.threads)
        {
            // The next temperature of the job to whichever thread of any process is free,
            // in list order; its record and files are those of any other thread's run.
            const int thread = omp_get_thread_num();
            while (!watch.stop_requested()) {
                const int index = queue.take(thread, watching);
                if (index >= count) break;
                // A record finished in the checkpoint folder is its owner's already.
                if (s.finished.empty() || !s.finished[index]) s.ran[index] = 1;
                simulate_temperature(context, index);
            }
            watch.count_thread_left();
            // The calling thread, through with the queue, keeps asking the interrupt check
            // until the other threads are done.
            if (thread == 0) watch.wait_until_threads_left(s.threads);
        }
        return;
    }
#pragma omp parallel num_threads(s.threads)
    {
        // One temperature at a time to whichever thread is free, in block order: a block
        // running from below T_c (large Wolff clusters) to above it does not leave one
        // thread all the dear temperatures, as contiguous shares would. Which thread runs a
        // temperature changes nothing in its record, nor where the record goes.
#pragma omp for schedule(dynamic, 1) nowait
        for (int i = 0; i < count; ++i) simulate_temperature(context, i);
        // The calling thread, through with its own share, keeps asking the interrupt check
        // until the other threads are done.
        if (omp_get_thread_num() == 0) watch.wait_until_done(count);
    }
}

// What this process has to say after the parallel region: its interruption, or else its
// first failed temperature.
SweepOutcome local_outcome(const LocalSweep& s, const InterruptWatch& watch) {
    if (watch.interrupted_here()) return SweepOutcome::of_rank(Kind::interrupted, s.rank);
    for (int i = 0; i < s.slots.count; ++i) {
        if (s.failures[i]) return SweepOutcome::failed_temperature(s.slots.start + i);
    }
    return SweepOutcome::success();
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

// How the sweep ended on this process, once the counter is gone.
struct SweepEnd {
    SweepOutcome outcome = SweepOutcome::success();
    std::exception_ptr drawing_error;
    bool interrupted_here = false;
    std::exception_ptr interrupt_error;  // what the interrupt check threw
};

// From the counter's creation to its release, both collective: the parallel region, the
// agreement on its first failure and process 0's final line.
SweepEnd run_counted(const SweepSettings& args, LocalSweep& s, InterruptWatch& watch) {
    ProgressCounter counter(s.rank, s.size);
    TemperatureQueue queue(counter, s.n);
    StopNotices notices(s.rank, s.size);
    watch.attach(notices);
    {
        CounterServicer servicer(counter, *s.bar, s.queued ? &queue : nullptr);
        run_block(args, s, counter, queue, watch);
        // The other processes end their reports before they wait; process 0 keeps
        // receiving them while it waits.
        if (s.rank != 0) servicer.stop();
        wait_for_every_process([&watch] { watch.poll(); });
        servicer.stop();
    }
    // A signal that came while the others were being waited for counts too.
    watch.check_now();
    SweepEnd end;
    end.outcome =
        agree_on_first_failure(local_outcome(s, watch), watch.interrupted_here(), notices);
    end.drawing_error = draw_final_line(s, counter, end.outcome);
    end.interrupted_here = watch.interrupted_here();
    end.interrupt_error = watch.error();
    return end;
}

void raise_failure(const SweepSettings& args, const LocalSweep& s, const SweepEnd& end,
                   const RecordExchange& exchange) {
    const SweepOutcome& outcome = end.outcome;
    if (outcome.kind() == Kind::interrupted) {
        // Every process whose own check fired raises what it saw, not only the lowest.
        if (end.interrupted_here) {
            if (end.interrupt_error) std::rethrow_exception(end.interrupt_error);
            throw SweepInterrupted(sweep_message_start() + "interrupted");
        }
        throw SweepInterrupted(sweep_message_start() + "process " + text_of(outcome.rank()) +
                               " was interrupted and raised the cause; the sweep stopped");
    }
    // The process whose block holds the temperature raises the worker's exception, wherever
    // it ran: with the queue, the process that ran it sends it there.
    const int index = outcome.temperature_index();
    const int owner = owner_of(index, s.n, s.size);
    const std::exception_ptr& failure = s.failures[index - s.slots.start];
    if (s.queued && (failure || owner == s.rank)) {
        if (const std::exception_ptr error = exchange.deliver_failure(failure, owner)) {
            std::rethrow_exception(error);
        }
    } else if (owner == s.rank) {
        std::rethrow_exception(failure);
    }
    throw std::runtime_error(sweep_message_start() + "temperature " +
                             shortest_decimal(args.temps[index]) + " (index " + text_of(index) +
                             ") failed on process " + text_of(owner) + ", which raised the cause");
}

}  // namespace

std::vector<TemperatureResult> run_parallel_metropolis(
    const SweepSettings& args, const InterruptCheck& interrupted,
    const std::optional<SettingRefusal>& refused) {
    // The fork check first: a child inherits the running flag of a sweep its parent was in.
    refuse_forked_child();
    const RunningSweep running;
    LocalSweep s;
    s.refusal = refused ? refused : refusal_of(args);
    // Without a running MPI nothing can be agreed on; every process fails alone.
    if (s.refusal && !mpi_is_running()) std::rethrow_exception(s.refusal->error);
    check_mpi_is_running();

    // Watched from here to the last agreement, whatever this process's share: a process
    // that waits for the others looks for signals as one that computes.
    InterruptWatch watch(interrupted);
    const WhileWaiting watching = [&watch] { watch.poll(); };
    prepare_locally(args, s);
    agree_on_arguments(args, s.rank, s.size, s.refusal, s.preparation_error, watching);
    make_lattice_directory(s, watching);
    open_checkpoint_folder(args, s, watching);

    const RecordExchange exchange(s.rank, s.size);
    const SweepEnd end = run_counted(args, s, watch);
    if (end.outcome.failed()) raise_failure(args, s, end, exchange);
    if (!s.queued) {
        if (end.drawing_error) std::rethrow_exception(end.drawing_error);
        return std::move(s.results);
    }
    // Every process takes part, also when its final drawing failed.
    exchange.exchange(s.results, s.ran, s.block);
    if (end.drawing_error) std::rethrow_exception(end.drawing_error);
    const auto first = s.results.begin() + s.block.start;
    return std::vector<TemperatureResult>(std::make_move_iterator(first),
                                          std::make_move_iterator(first + s.block.count));
}

}  // namespace ferrosim
