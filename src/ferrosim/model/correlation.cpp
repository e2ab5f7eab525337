/*
 * Returns the current spins' binned correlation; a run's power-spectrum sum survives the call.
 */
#include <vector>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

std::vector<double> Ising2D::compute_correlation() {
    std::vector<double> result;
    correlation_workspace.correlation_of(spins.data(), result);
    return result;
}

}  // namespace ferrosim
