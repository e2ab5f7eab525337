/*
 * Loads the spins as doubles into the workspace's field, which every inverse transform overwrites,
 * and returns their binned correlation.
 */
#include <vector>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

std::vector<double> Ising2D::compute_correlation() {
    double* field = correlation_workspace.field();
    for (int k = 0; k < N; ++k) field[k] = static_cast<double>(spins[k]);
    std::vector<double> result;
    correlation_workspace.correlation_of_field(result);
    return result;
}

}  // namespace ferrosim
