/*
 * Gives the processes of a sweep one shared verdict at its checkpoints. A process packs its own
 * outcome into an integer, MPI_MIN picks the lowest, and unpacking it gives the same winner
 * everywhere, so all take the same branch and enter the same later collectives. The argument and
 * lattice directory steps turn a failure into an exception on every process;
 * agree_on_first_failure() returns it instead and finishes the stop notices. The steps that take
 * while_waiting start a nonblocking collective, so that the callback can run until it completes.
 */
#include "ferrosim/sweep/mpi/sweep_agreement.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <mpi.h>

#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/mpi/nonblocking_wait.hpp"
#include "ferrosim/sweep/mpi/stop_notices.hpp"
#include "ferrosim/sweep/sweep_name.hpp"

namespace ferrosim {

namespace {

using Kind = SweepOutcome::Kind;

// The lowest rank whose hash of the first differing argument differs from process 0's.
// Collective; called only when every process has seen that some argument differs.
[[noreturn]] void raise_differing_argument(const SettingsFingerprint& mine, int size) {
    std::vector<std::uint64_t> all(static_cast<std::size_t>(size) * sweep_setting_count);
    MPI_Allgather(mine.data(), sweep_setting_count, MPI_UINT64_T, all.data(), sweep_setting_count,
                  MPI_UINT64_T, MPI_COMM_WORLD);
    // Settings are the outer loop, so the earliest one that differs is named: if setting 2 differs
    // on process 3 and setting 5 on process 1, the error names setting 2 and processes 0 and 3.
    // Comparing with process 0 is enough, since two processes that differ cannot both equal it.
    for (int k = 0; k < sweep_setting_count; ++k) {
        for (int r = 1; r < size; ++r) {
            if (all[static_cast<std::size_t>(r) * sweep_setting_count + k] != all[k]) {
                throw std::invalid_argument(
                    (sweep_message_start() + "the processes were given different "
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
    throw std::runtime_error(sweep_message_start() +
                             "the processes could not agree on their arguments");
}

}  // namespace

void agree_on_arguments(const SweepSettings& settings, int rank, int size,
                        const std::optional<SettingRefusal>& refusal,
                        const std::exception_ptr& preparation_error,
                        const WhileWaiting& while_waiting) {
    SweepOutcome mine = SweepOutcome::success();
    if (refusal) {
        mine = SweepOutcome::refused(rank, refusal->setting);
    } else if (preparation_error) {
        mine = SweepOutcome::of_rank(Kind::failed_preparation, rank);
    }
    // The greatest hash of each setting is reduced as the least complement.
    const SettingsFingerprint hashes = fingerprint_of(settings);
    std::array<std::uint64_t, 1 + 2 * sweep_setting_count> agreed{};
    agreed[0] = mine.packed();
    for (int k = 0; k < sweep_setting_count; ++k) {
        agreed[1 + 2 * k] = hashes[k];
        agreed[2 + 2 * k] = ~hashes[k];
    }
    MPI_Request request = MPI_REQUEST_NULL;
    // The array is both input and result, so it must stay alive and untouched until
    // complete_while() returns.
    MPI_Iallreduce(MPI_IN_PLACE, agreed.data(), static_cast<int>(agreed.size()), MPI_UINT64_T,
                   MPI_MIN, MPI_COMM_WORLD, &request);
    complete_while(request, while_waiting);
    const SweepOutcome first = SweepOutcome::unpacked(agreed[0]);

    if (first.kind() == Kind::refused_argument) {
        // Tests the local refusal, not the winning rank: if processes 2 and 5 both refused, 5
        // rethrows its own error too, while the rest name process 2.
        if (refusal) std::rethrow_exception(refusal->error);
        throw std::runtime_error(sweep_message_start() + "process " + text_of(first.rank()) +
                                 " refused its argument " + setting_name(first.argument()) +
                                 " and raised the cause");
    }
    for (int k = 0; k < sweep_setting_count; ++k) {
        // In eight bits, hashes 5 and 9 give a least hash of 5 and a least complement of 246,
        // which turns back into 9; 5 and 9 differ, so the setting does.
        if (agreed[1 + 2 * k] != ~agreed[2 + 2 * k]) raise_differing_argument(hashes, size);
    }
    if (first.kind() == Kind::failed_preparation) {
        if (preparation_error) std::rethrow_exception(preparation_error);
        throw std::runtime_error(sweep_message_start() + "process " + text_of(first.rank()) +
                                 " failed to prepare its part of the sweep and raised the cause");
    }
}

void agree_on_lattice_directory(const std::exception_ptr& error, const std::string& lattice_dir,
                                const WhileWaiting& while_waiting) {
    wait_for_every_process(while_waiting);
    // A failure packs below success, so the one from process 0 wins the minimum over the success
    // of the others.
    std::uint64_t agreed =
        (error ? SweepOutcome::of_rank(Kind::lattice_directory, 0) : SweepOutcome::success())
            .packed();
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallreduce(MPI_IN_PLACE, &agreed, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD, &request);
    complete_while(request, while_waiting);
    if (!SweepOutcome::unpacked(agreed).failed()) return;
    if (error) std::rethrow_exception(error);
    throw std::runtime_error(sweep_message_start() +
                             "process 0 could not create the lattice "
                             "directory " +
                             lattice_dir + "; process 0 raised the cause");
}

void wait_for_every_process(const WhileWaiting& while_waiting) {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ibarrier(MPI_COMM_WORLD, &request);
    complete_while(request, while_waiting);
}

SweepOutcome agree_on_first_failure(const SweepOutcome& mine, bool interrupted_here,
                                    StopNotices& notices) {
    std::uint64_t agreed = mine.packed();
    MPI_Allreduce(MPI_IN_PLACE, &agreed, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    const SweepOutcome first = SweepOutcome::unpacked(agreed);
    int senders = 0;
    // All processes hold the same first, so either all or none enter this second reduction. If
    // interrupted_here is true on processes 1 and 3, the sum is 2 everywhere, and finish() takes
    // off the notice a process sent itself.
    if (first.kind() == Kind::interrupted) {
        senders = interrupted_here ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &senders, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    }
    // Needed after a success as well: with 0 senders, finish() cancels the receive that
    // StopNotices posted when it was made.
    notices.finish(senders);
    return first;
}

}  // namespace ferrosim
