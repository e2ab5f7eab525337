#pragma once

#include <vector>

#include "ferrosim/model/energy_halves.hpp"

namespace ferrosim {

// What one run measures: averages over its N_steps measurements (one after each sweep or
// cluster) and the observables derived from them. Magnetizations are per site, energies
// lattice totals; a run without measurements gives NaN averages and a correlation length
// of 0.0. The finish of a run makes the whole value and the model takes it in one move, so
// the model never holds the results of two runs mixed.
struct RunResults {
    bool measured = false;            // made by a run's finish; false in a lattice that has not run
    double T = 0.0;                   // the run's temperature
    int N_steps = 0;                  // its measured steps
    double mean_abs_mag = 0.0;        // <|m|>
    double mean_m2 = 0.0;             // <m^2>
    double mean_m4 = 0.0;             // <m^4>
    double mean_E = 0.0;              // <E>
    double mean_E2 = 0.0;             // <E^2>
    double mean_E4 = 0.0;             // <E^4>
    double binder = 0.0;              // 1 - <m^4> / (3 <m^2>^2)
    double susceptibility = 0.0;      // (N / T) (<m^2> - <|m|>^2)
    double specific_heat = 0.0;       // (<E^2> - <E>^2) / (N T^2)
    double correlation_length = 0.0;  // second-moment estimate, lattice spacings
    std::vector<double> correlation_function;  // connected G(r), r = 0 .. L/2
    HalvesComparison halves;                   // the mean energies of the two halves
};

}  // namespace ferrosim
