#include "ferrosim/model/ising2d.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "ferrosim/model/math_constants.hpp"

namespace ferrosim {

namespace {

int checked_side(int L) {
    if (L < 1 || L > max_lattice_side) {
        throw std::invalid_argument("lattice side L must be between 1 and " +
                                    std::to_string(max_lattice_side) + ", got " +
                                    std::to_string(L));
    }
    return L;
}

}  // namespace

Ising2D::Ising2D(int side, unsigned seed)
    : rng(seed),
      site_dist(0, checked_side(side) * side - 1),
      unit_dist(0.0, 1.0),
      spins(static_cast<std::size_t>(side) * side, 1),
      neighbors(4 * static_cast<std::size_t>(side) * side, 0),
      L(side),
      N(side * side) {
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

    fft_in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * N));
    fft_out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * N));
    bool planned = false;
    if (fft_in != nullptr && fft_out != nullptr) {
        // FFTW's planner is not thread-safe. No exception may leave the critical
        // section, so failure is only recorded here and thrown below.
#pragma omp critical(fftw_plan_lock)
        {
            plan_forward = fftw_plan_dft_2d(L, L, fft_in, fft_out, FFTW_FORWARD, FFTW_ESTIMATE);
            plan_backward = fftw_plan_dft_2d(L, L, fft_in, fft_out, FFTW_BACKWARD, FFTW_ESTIMATE);
        }
        planned = plan_forward != nullptr && plan_backward != nullptr;
    }
    if (!planned) {
        // The destructor does not run for a constructor that throws.
        release_fft_resources();
        throw std::bad_alloc();
    }
}

Ising2D::~Ising2D() { release_fft_resources(); }

void Ising2D::release_fft_resources() {
#pragma omp critical(fftw_plan_lock)
    {
        if (plan_forward != nullptr) fftw_destroy_plan(plan_forward);
        if (plan_backward != nullptr) fftw_destroy_plan(plan_backward);
    }
    plan_forward = nullptr;
    plan_backward = nullptr;
    if (fft_in != nullptr) fftw_free(fft_in);
    if (fft_out != nullptr) fftw_free(fft_out);
    fft_in = nullptr;
    fft_out = nullptr;
}

void Ising2D::compute_neighbors() {
    for (int y = 0; y < L; ++y) {
        for (int x = 0; x < L; ++x) {
            const int k = y * L + x;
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
    for (int k = 0; k < N; ++k) spins[k] = coin(rng) == 1 ? 1 : -1;
    compute_neighbors();
    energy = compute_energy();
}

double Ising2D::compute_energy() const {
    std::int32_t total = 0;
    for (int k = 0; k < N; ++k) {
        const std::int32_t* nb = &neighbors[4 * static_cast<std::size_t>(k)];
        total += spins[k] * (spins[nb[0]] + spins[nb[1]] + spins[nb[2]] + spins[nb[3]]);
    }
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
