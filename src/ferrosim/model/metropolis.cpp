#include <cmath>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_measurement.hpp"

namespace ferrosim {

void Ising2D::metropolis_attempt() {
    const int k = site_dist(rng);
    const int s = spins[k];
    const std::int32_t* nb = &neighbors[4 * static_cast<std::size_t>(k)];
    const int h = spins[nb[0]] + spins[nb[1]] + spins[nb[2]] + spins[nb[3]];
    const int dE = 2 * s * h;
    const double r = unit_dist(rng);
    if (boltzmann_weights[(dE + 8) / 4] > r) {
        spins[k] = static_cast<std::int8_t>(-s);
        // On a 1 x 1 lattice the site is its own neighbour four times: the flip leaves
        // the energy at -2 although 2 s h is 8.
        if (N > 1) energy += dE;
    }
}

void Ising2D::do_step_metropolis(double T, int N_steps, int equ_N, int snapshot_interval) {
    RunMeasurement::require_valid_snapshot_interval(*this, snapshot_interval);
    boltzmann_weights.resize(5);
    boltzmann_weights[0] = 1.0;
    for (int dE = -4; dE <= 8; dE += 4) {
        boltzmann_weights[(dE + 8) / 4] = dE <= 0 ? 1.0 : std::exp(static_cast<double>(-dE) / T);
    }

    for (int a = 0; a < equ_N; ++a) metropolis_attempt();

    RunMeasurement measurement(*this);
    for (int i = 0; i < N_steps; ++i) {
        for (int a = 0; a < N; ++a) metropolis_attempt();
        measurement.measure(i, snapshot_interval);
    }
    measurement.finish(T, N_steps);
}

}  // namespace ferrosim
