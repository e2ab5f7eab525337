#pragma once

#include <cstdint>

namespace ferrosim {

// How the caller of a run has it save the spins of some of its measured steps.
//
// The hook is a plain function and a context pointer, as RunInterruption is for stops, so
// the model needs nothing of the files it writes: the sweep points it at a folder of NPY
// files (snapshots/snapshot_folder.hpp). An empty hook means no snapshots.
class SnapshotHook {
public:
    // Saves the L x L spins of measured step `step`; may throw, which ends the run.
    using Write = void (*)(const void* context, int step, const std::int8_t* spins, int L);

    constexpr SnapshotHook() = default;
    constexpr SnapshotHook(Write write, const void* context) : write_(write), context_(context) {}

    bool on() const { return write_ != nullptr; }
    void write(int step, const std::int8_t* spins, int L) const {
        write_(context_, step, spins, L);
    }

private:
    Write write_ = nullptr;
    const void* context_ = nullptr;
};

// The snapshots of one run: its hook, given the steps 0, interval, 2 * interval, ...
struct RunSnapshots {
    SnapshotHook hook;
    int interval = 0;

    bool due(int step) const { return hook.on() && step % interval == 0; }
};

}  // namespace ferrosim
