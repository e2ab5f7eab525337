#include <cstdint>
#include <string>
#include <vector>

#include "ferrosim/snapshots/npy_writer.hpp"
#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

void Ising2D::save_snapshot(int step) const {
    if (snapshot_dir.empty()) return;
    const std::string path = snapshot_dir + "/step_" + std::to_string(step) + ".npy";
    // The file always holds 32-bit integers, whatever the width of the spins in memory.
    const std::vector<std::int32_t> values(spins.begin(), spins.end());
    write_npy_int32(path, values.data(), L, L);
}

}  // namespace ferrosim
