#include <cmath>
#include <vector>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_measurement.hpp"

namespace ferrosim {

void Ising2D::wolff_flip(double p) {
    std::vector<int> stack;
    std::vector<bool> visited(static_cast<std::size_t>(N), false);
    const int seed = site_dist(rng);
    const int a = spins[seed];
    stack.push_back(seed);
    visited[seed] = true;
    while (!stack.empty()) {
        const int pos = stack.back();
        stack.pop_back();
        spins[pos] = static_cast<std::int8_t>(-a);
        for (int e = 0; e < 4; ++e) {
            const int nb = neighbors[4 * static_cast<std::size_t>(pos) + e];
            if (!visited[nb] && spins[nb] == a) {
                const double r = unit_dist(rng);
                if (p > r) {
                    stack.push_back(nb);
                    visited[nb] = true;
                }
            }
        }
    }
    energy = compute_energy();
}

void Ising2D::do_step_wolff(double T, int N_steps, int snapshot_interval) {
    RunMeasurement::require_valid_snapshot_interval(*this, snapshot_interval);
    const double p = 1.0 - std::exp(-2.0 / T);
    for (int c = 0; c < 200; ++c) wolff_flip(p);

    RunMeasurement measurement(*this);
    for (int i = 0; i < N_steps; ++i) {
        wolff_flip(p);
        measurement.measure(i, snapshot_interval);
    }
    measurement.finish(T, N_steps);
}

}  // namespace ferrosim
