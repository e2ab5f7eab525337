/*
 * Widens a lattice of 8-bit spins to 32-bit integers and passes them to the NPY writer under a
 * name built from the step number.
 */
#include "ferrosim/snapshots/snapshot_folder.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ferrosim/snapshots/npy_writer.hpp"

namespace ferrosim {

void SnapshotFolder::write(int step, const std::int8_t* spins, int L) const {
    const std::string path = directory_ + "/step_" + std::to_string(step) + ".npy";
    // The file always holds 32-bit integers, whatever the width of the spins in memory.
    const std::size_t count = static_cast<std::size_t>(L) * static_cast<std::size_t>(L);
    const std::vector<std::int32_t> values(spins, spins + count);
    write_npy_int32(path, values.data(), L, L);
}

SnapshotHook SnapshotFolder::hook() const {
    return SnapshotHook(
        [](const void* context, int step, const std::int8_t* spins, int L) {
            // The context is the `this` given below, so a copy of the folder needs a hook of its
            // own.
            static_cast<const SnapshotFolder*>(context)->write(step, spins, L);
        },
        this);
}

}  // namespace ferrosim
