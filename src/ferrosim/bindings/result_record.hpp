#pragma once

#include <pybind11/pybind11.h>

#include "ferrosim/model/run_results.hpp"

namespace ferrosim::bindings {

// One run's record as a new dict, with the keys of a sweep's records in their documented
// order: the sweep's records and Ising2D.results() are both made here. The stub's
// _TemperatureRecord lists the same keys for Python.
pybind11::dict record_of(double T, int L, const RunResults& results);

// The raw means of one run, the step count among them, as Ising2D.moments() returns them.
pybind11::dict moments_of(const RunResults& results);

}  // namespace ferrosim::bindings
