#pragma once

// The runs and measurements of Ising2D written out step by step, exactly as the algorithm
// reads: integer division in every site draw, a branch per acceptance test, a stack and
// N visited flags allocated per cluster, the energy recomputed after every cluster, and a
// square root and rounding per displacement in the correlation function. The unit tests
// hold the model's own runs to these bit for bit; the benchmark measures against them.
// They work on the public fields of an Ising2D and use its stream and a run's snapshot hook, so
// a model driven by them ends in the same state as one driven by its own runs; the
// correlation function uses complex transforms of its own.

#include <cmath>
#include <cstdint>
#include <vector>

#include <fftw3.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/math_constants.hpp"

namespace literal {

using ferrosim::Ising2D;

// The two complex L x L transforms of the correlation function, on buffers of their own:
// the model transforms its real spins with real-input plans instead.
class ComplexTransforms {
public:
    explicit ComplexTransforms(int L) {
        const std::size_t n = static_cast<std::size_t>(L) * L;
        in = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
        out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
#pragma omp critical(fftw_plan_lock)
        {
            forward = fftw_plan_dft_2d(L, L, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
            backward = fftw_plan_dft_2d(L, L, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
        }
    }
    ~ComplexTransforms() {
#pragma omp critical(fftw_plan_lock)
        {
            fftw_destroy_plan(forward);
            fftw_destroy_plan(backward);
        }
        fftw_free(in);
        fftw_free(out);
    }
    ComplexTransforms(const ComplexTransforms&) = delete;
    ComplexTransforms& operator=(const ComplexTransforms&) = delete;

    fftw_complex* in;
    fftw_complex* out;
    fftw_plan forward;
    fftw_plan backward;
};

// The plain correlation of the model's spins: complex transform, power spectrum, inverse
// complex transform, and a square root and rounding per displacement.
inline std::vector<double> correlation(const Ising2D& model, ComplexTransforms& fft) {
    const int L = model.L, N = model.N;
    for (int k = 0; k < N; ++k) {
        fft.in[k][0] = static_cast<double>(model.spins[k]);
        fft.in[k][1] = 0.0;
    }
    fftw_execute(fft.forward);
    for (int k = 0; k < N; ++k) {
        const double re = fft.out[k][0], im = fft.out[k][1];
        fft.in[k][0] = re * re + im * im;
        fft.in[k][1] = 0.0;
    }
    fftw_execute(fft.backward);
    const int half = L / 2;
    std::vector<double> result(half + 1, 0.0);
    std::vector<std::int64_t> counts(half + 1, 0);
    for (int i = 0; i < L; ++i) {
        for (int j = 0; j < L; ++j) {
            const int di = i <= L / 2 ? i : L - i;
            const int dj = j <= L / 2 ? j : L - j;
            const double distance = std::sqrt(static_cast<double>(di * di + dj * dj));
            const int r = static_cast<int>(std::round(distance));
            if (r <= half) {
                result[r] += fft.out[i * L + j][0] / N;
                counts[r] += 1;
            }
        }
    }
    for (int r = 0; r <= half; ++r)
        if (counts[r] > 0)
            result[r] /= static_cast<double>(counts[r] * static_cast<std::int64_t>(N));
    return result;
}

inline std::vector<double> correlation(const Ising2D& model) {
    ComplexTransforms fft(model.L);
    return correlation(model, fft);
}

class Measurement {
public:
    explicit Measurement(Ising2D& model)
        : model_(model), fft_(model.L), corr_(model.L / 2 + 1, 0.0) {}

    void measure(int step, const ferrosim::RunSnapshots& snapshots) {
        const double m = model_.magnetization();
        const double E = model_.energy;
        sum_E_ += E;
        sum_abs_m_ += std::fabs(m);
        sum_m2_ += m * m;
        sum_m4_ += std::fabs(m) * std::fabs(m) * std::fabs(m) * std::fabs(m);
        sum_E2_ += E * E;
        sum_E4_ += E * E * E * E;
        double cx = 0.0, sx = 0.0, cy = 0.0, sy = 0.0;
        for (int k = 0; k < model_.N; ++k) {
            const double s = static_cast<double>(model_.spins[k]);
            cx += s * model_.cos_x[k];
            sx += s * model_.sin_x[k];
            cy += s * model_.cos_y[k];
            sy += s * model_.sin_y[k];
        }
        const double N = model_.N;
        sum_S_ += 0.5 * ((cx * cx + sx * sx) / N + (cy * cy + sy * sy) / N);
        const std::vector<double> c = correlation(model_, fft_);
        for (std::size_t r = 0; r < corr_.size(); ++r) corr_[r] += c[r];
        if (snapshots.due(step)) snapshots.hook.write(step, model_.spins.data(), model_.L);
    }

    void finish(double T, int N_steps) {
        const double n = N_steps, N = model_.N, L = model_.L;
        ferrosim::RunResults r;
        r.mean_abs_mag = sum_abs_m_ / n;
        r.mean_m2 = sum_m2_ / n;
        r.mean_m4 = sum_m4_ / n;
        r.mean_E = sum_E_ / n;
        r.mean_E2 = sum_E2_ / n;
        r.mean_E4 = sum_E4_ / n;
        r.binder = 1.0 - r.mean_m4 / ((3.0 * r.mean_m2) * r.mean_m2);
        r.susceptibility = (N / T) * (r.mean_m2 - r.mean_abs_mag * r.mean_abs_mag);
        r.specific_heat = (1.0 / ((N * T) * T)) * (r.mean_E2 - r.mean_E * r.mean_E);
        const double S = sum_S_ / n;
        const double q = (r.mean_m2 * N) / S - 1.0;
        r.correlation_length =
            (q > 0.0 && S > 1e-12)
                ? (1.0 / (std::sin(ferrosim::pi / L) + std::sin(ferrosim::pi / L))) * std::sqrt(q)
                : 0.0;
        r.correlation_function.resize(corr_.size());
        for (std::size_t i = 0; i < corr_.size(); ++i)
            r.correlation_function[i] = corr_[i] / n - r.mean_abs_mag * r.mean_abs_mag;
        model_.results = r;
    }

private:
    Ising2D& model_;
    ComplexTransforms fft_;
    double sum_abs_m_ = 0, sum_m2_ = 0, sum_m4_ = 0, sum_E_ = 0, sum_E2_ = 0, sum_E4_ = 0,
           sum_S_ = 0;
    std::vector<double> corr_;
};

inline void metropolis_attempt(Ising2D& model) {
    const int k = model.site_dist(model.rng);
    const int s = model.spins[k];
    const int h = model.spins[model.neighbors[4 * k + 0]] +
                  model.spins[model.neighbors[4 * k + 1]] +
                  model.spins[model.neighbors[4 * k + 2]] + model.spins[model.neighbors[4 * k + 3]];
    const int dE = 2 * s * h;
    const int index = (dE + 8) / 4;
    const double r = model.unit_dist(model.rng);
    if (model.boltzmann_weights[index] > r) {
        model.spins[k] = static_cast<std::int8_t>(-s);
        // A 1 x 1 lattice is its own neighbour: its energy is -2 whatever the spin.
        if (model.N > 1) model.energy += dE;
    }
}

// The temperature as the library's exp() sees it at run time. A caller's constant T would
// otherwise let the compiler evaluate exp() itself, correctly rounded, which can differ
// from the library (and so from the model) in the last bit: exp(-8 / 2.269) does.
inline double runtime_temperature(double T) {
    volatile double opaque = T;
    return opaque;
}

inline void set_boltzmann_weights(Ising2D& model, double T) {
    const double t = runtime_temperature(T);
    model.boltzmann_weights.resize(5);
    model.boltzmann_weights[0] = 1.0;
    for (int dE = -4; dE <= 8; dE += 4)
        model.boltzmann_weights[(dE + 8) / 4] = dE <= 0 ? 1.0 : std::exp((-dE) / t);
}

inline void metropolis_run(Ising2D& model, double T, int N_steps, int equ_N, int snapshot_interval,
                           const ferrosim::SnapshotHook& snapshots = {}) {
    set_boltzmann_weights(model, T);
    for (int a = 0; a < equ_N; ++a) metropolis_attempt(model);
    Measurement measurement(model);
    for (int i = 0; i < N_steps; ++i) {
        for (int a = 0; a < model.N; ++a) metropolis_attempt(model);
        measurement.measure(i, {snapshots, snapshot_interval});
    }
    measurement.finish(T, N_steps);
}

// Returns the number of flipped sites (counted as they are popped).
inline int wolff_flip(Ising2D& model, double p) {
    std::vector<int> stack;
    std::vector<bool> visited(model.N, false);
    const int seed = model.site_dist(model.rng);
    const int a = model.spins[seed];
    stack.push_back(seed);
    visited[seed] = true;
    int flipped = 0;
    while (!stack.empty()) {
        const int pos = stack.back();
        stack.pop_back();
        model.spins[pos] = static_cast<std::int8_t>(-a);
        ++flipped;
        for (int e = 0; e < 4; ++e) {
            const int nb = model.neighbors[4 * pos + e];
            if (!visited[nb] && model.spins[nb] == a) {
                const double r = model.unit_dist(model.rng);
                if (p > r) {
                    stack.push_back(nb);
                    visited[nb] = true;
                }
            }
        }
    }
    model.energy = model.compute_energy();
    return flipped;
}

inline void wolff_run(Ising2D& model, double T, int N_steps, int snapshot_interval,
                      const ferrosim::SnapshotHook& snapshots = {}) {
    const double p = 1.0 - std::exp(-2.0 / runtime_temperature(T));
    for (int c = 0; c < ferrosim::wolff_equilibration_clusters; ++c) wolff_flip(model, p);
    Measurement measurement(model);
    for (int i = 0; i < N_steps; ++i) {
        wolff_flip(model, p);
        measurement.measure(i, {snapshots, snapshot_interval});
    }
    measurement.finish(T, N_steps);
}

}  // namespace literal
