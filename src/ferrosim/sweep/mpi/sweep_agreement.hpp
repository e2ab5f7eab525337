#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "ferrosim/sweep/mpi/sweep_outcome.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"

namespace ferrosim {

class StopNotices;

// The steps at which the processes of a sweep learn what went wrong on any of them, each a
// collective over MPI_COMM_WORLD that every process reaches, whatever happened on it, so
// that no process is left waiting for one that has left the call. The first two throw on
// every process when any failed: the failing process rethrows its own error, the others
// throw std::runtime_error naming it. While a process waits for the others in the first
// three it calls `while_waiting` every fraction of a millisecond (null: nothing), so that
// it keeps looking for signals.
using WhileWaiting = std::function<void()>;

// One all-reduce of every process's refusal of its settings and preparation outcome, and of
// the least and greatest hash of each setting. A refusal wins over settings that differ
// between processes (std::invalid_argument on every process, naming the first such setting
// and two processes that differ), which win over a failed preparation.
void agree_on_arguments(const SweepSettings& settings, int rank, int size,
                        const std::optional<SettingRefusal>& refusal,
                        const std::exception_ptr& preparation_error,
                        const WhileWaiting& while_waiting);

// After process 0 tried to create the lattice directory (`error`: how it failed there, null
// on the other processes): a barrier, then one all-reduce.
void agree_on_lattice_directory(const std::exception_ptr& error, const std::string& lattice_dir,
                                const WhileWaiting& while_waiting);

// After this process's share of the parallel work: returns once every process is there.
void wait_for_every_process(const WhileWaiting& while_waiting);

// After wait_for_every_process: one all-reduce of every process's first failure, `mine`;
// returns the one that wins on every process. After an interruption every
// process also learns how many processes sent stop notices, so that each can receive all
// those addressed to it before `notices` is finished.
SweepOutcome agree_on_first_failure(const SweepOutcome& mine, bool interrupted_here,
                                    StopNotices& notices);

}  // namespace ferrosim
