#pragma once

#include <vector>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim::bindings {

// A RuntimeWarning when the two halves of the lattice's last run disagree on the mean
// energy (HalvesComparison::disagree), naming the means and what to pass. `method` is the
// run's name. Raises what the warnings filter raises (an error under "error").
void warn_if_unequilibrated(const Ising2D& model, const char* method);

// One RuntimeWarning for the temperatures of this process's records whose halves disagree,
// listed in record order; none when all agree.
void warn_if_unequilibrated(const std::vector<TemperatureResult>& records, bool use_wolff);

}  // namespace ferrosim::bindings
