#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ferrosim/model/run_snapshots.hpp"

namespace ferrosim {

// The snapshot files of a run in one folder: the spins of measured step `step` in
// directory + "/step_" + step + ".npy" (the directory used as given, a trailing slash
// included), as an L x L array of 32-bit integers.
class SnapshotFolder {
public:
    explicit SnapshotFolder(std::string directory) : directory_(std::move(directory)) {}

    // Writes the file of one step, replacing one of the same name (see write_npy_int32);
    // throws std::runtime_error naming the path when it cannot.
    void write(int step, const std::int8_t* spins, int L) const;

    // The hook that has a run write its snapshots here; the folder must outlive the run.
    SnapshotHook hook() const;

private:
    std::string directory_;
};

}  // namespace ferrosim
