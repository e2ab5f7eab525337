#pragma once

#include <exception>
#include <vector>

#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {

// After a sweep whose temperatures went to whichever process was free: each record travels
// to the process whose block holds its index, and a failed temperature's exception to that
// process, on a duplicate of MPI_COMM_WORLD that no message of the host program can match.
// Made by the calling thread only, once the workers and the counter's servicer are done.
class RecordExchange {
public:
    // Collective over MPI_COMM_WORLD the first time in a process (the duplicate is kept):
    // every process makes one in every sweep of several processes that uses the queue.
    RecordExchange(int rank, int size);

    // Collective: every process calls it after a sweep without failure. `slots` holds one
    // record per global index (n of them), valid where `ran` says this process ran it.
    // Sends the records of other blocks to their processes and returns once every record
    // of `block` is in its slot.
    void exchange(std::vector<TemperatureResult>& slots, const std::vector<char>& ran,
                  Block block) const;

    // After a sweep whose lowest failed temperature, `index`, belongs to `owner`: the
    // process that ran it (`failure`: its exception) sends it to the owner, unless it is
    // the owner. Called by those two processes only: the owner, which did not run it, gets
    // null for `failure` and the rebuilt exception back; the runner gets null back.
    std::exception_ptr deliver_failure(const std::exception_ptr& failure, int owner) const;

private:
    int rank_;
    int size_;
};

}  // namespace ferrosim
