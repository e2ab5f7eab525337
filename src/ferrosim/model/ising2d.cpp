/*
 * Builds the lattice and its tables and computes the observables that need only the current spins.
 * Construction leaves all spins up and the neighbour table zeroed; initialize_spins() then draws
 * the spins, builds the table and sets the energy, in that order because compute_energy() reads
 * both.
 */
#include "ferrosim/model/ising2d.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "ferrosim/model/math_constants.hpp"

namespace ferrosim {

namespace {

// Called while site_dist is initialised, so a refused side throws before side * side is computed
// or any array is allocated.
int checked_side(int L) {
    if (const std::optional<std::string> refusal = lattice_side_refusal(L))
        throw std::invalid_argument("lattice side L " + *refusal);
    return L;
}

}  // namespace

Ising2D::Ising2D(int side, unsigned seed)
    : rng(seed),
      site_dist(0, checked_side(side) * side - 1),
      unit_dist(0.0, 1.0),
      L(side),
      N(side * side) {
    // The transform plans first, while memory is least scarce: FFTW's planner aborts the
    // process when one of its own allocations fails, whereas the arrays below throw
    // std::bad_alloc.
    correlation_workspace.allocate(L);
    spins.assign(static_cast<std::size_t>(N), 1);
    neighbors.assign(4 * static_cast<std::size_t>(N), 0);
    cos_x.resize(N);
    sin_x.resize(N);
    cos_y.resize(N);
    sin_y.resize(N);
    const double step = two_pi / L;
    for (int y = 0; y < L; ++y) {
        for (int x = 0; x < L; ++x) {
            const int k = y * L + x;
            cos_x[k] = std::cos(x * step);
            sin_x[k] = std::sin(x * step);
            cos_y[k] = std::cos(y * step);
            sin_y[k] = std::sin(y * step);
        }
    }
}

void Ising2D::compute_neighbors() {
    for (int y = 0; y < L; ++y) {
        for (int x = 0; x < L; ++x) {
            const int k = y * L + x;
            // Adding L keeps the dividend non-negative, since % keeps its sign: for L = 4 and x =
            // 0, the -x neighbour is (0 - 1 + 4) % 4 = 3.
            neighbors[4 * k + 0] = y * L + (x + 1 + L) % L;
            neighbors[4 * k + 1] = y * L + (x - 1 + L) % L;
            neighbors[4 * k + 2] = ((y + 1 + L) % L) * L + x;
            neighbors[4 * k + 3] = ((y - 1 + L) % L) * L + x;
        }
    }
    neighbors_built_ = true;
}

void Ising2D::initialize_spins() {
    const UniformInt coin(0, 1);
    // One draw per site in index order, so the seed fixes the configuration.
    for (int k = 0; k < N; ++k) spins[k] = coin(rng) == 1 ? 1 : -1;
    compute_neighbors();
    energy = compute_energy();
}

double Ising2D::compute_energy() const {
    // The sum lies within +-4N, which fits in 32 bits for sides up to 23170.
    std::int32_t total = 0;
    for (int k = 0; k < N; ++k) {
        const std::int32_t* nb = &neighbors[4 * static_cast<std::size_t>(k)];
        total += spins[k] * (spins[nb[0]] + spins[nb[1]] + spins[nb[2]] + spins[nb[3]]);
    }
    // Every bond was counted from both its ends, hence the half: 4 x 4 spins all up give total 64
    // and energy -32.
    return -static_cast<double>(total) * 0.5;
}

double Ising2D::magnetization() const {
    double sum = 0.0;
    for (int k = 0; k < N; ++k) sum += static_cast<double>(spins[k]);
    return sum / static_cast<double>(N);
}

std::vector<int> Ising2D::get_configuration() const {
    return std::vector<int>(spins.begin(), spins.end());
}

}  // namespace ferrosim
