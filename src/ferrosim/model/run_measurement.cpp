#include "ferrosim/model/run_measurement.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

namespace {

bool snapshots_on(const Ising2D& model) {
    return model.save_snapshots && !model.snapshot_dir.empty();
}

}  // namespace

void RunMeasurement::require_valid_snapshot_interval(const Ising2D& model, int snapshot_interval) {
    if (snapshots_on(model) && snapshot_interval < 1) {
        throw std::invalid_argument("snapshot_interval must be at least 1 when snapshots are saved, got " +
                                    std::to_string(snapshot_interval));
    }
}

RunMeasurement::RunMeasurement(Ising2D& model)
    : model_(model), correlation_sums_(static_cast<std::size_t>(model.L / 2 + 1), 0.0) {}

void RunMeasurement::measure(int step, int snapshot_interval) {
    const double m = model_.magnetization();
    const double E = model_.energy;
    const double abs_m = std::fabs(m);
    sum_E_ += E;
    sum_abs_m_ += abs_m;
    sum_m2_ += m * m;
    sum_m4_ += abs_m * abs_m * abs_m * abs_m;
    sum_E2_ += E * E;
    sum_E4_ += E * E * E * E;

    // Squared Fourier amplitude per site at the two smallest non-zero wave vectors.
    double cx = 0.0, sx = 0.0, cy = 0.0, sy = 0.0;
    for (int k = 0; k < model_.N; ++k) {
        const double s = static_cast<double>(model_.spins[k]);
        cx += s * model_.cos_x[k];
        sx += s * model_.sin_x[k];
        cy += s * model_.cos_y[k];
        sy += s * model_.sin_y[k];
    }
    const double n_sites = static_cast<double>(model_.N);
    sum_S_ += 0.5 * ((cx * cx + sx * sx) / n_sites + (cy * cy + sy * sy) / n_sites);

    const std::vector<double> correlation = model_.compute_correlation();
    for (std::size_t r = 0; r < correlation_sums_.size(); ++r) correlation_sums_[r] += correlation[r];

    if (model_.save_snapshots && !model_.snapshot_dir.empty() && step % snapshot_interval == 0) {
        model_.save_snapshot(step);
    }
}

void RunMeasurement::finish(double T, int N_steps) {
    const double n = static_cast<double>(N_steps);
    const double n_sites = static_cast<double>(model_.N);
    const double side = static_cast<double>(model_.L);
    Ising2D& m = model_;
    m.mean_abs_mag = sum_abs_m_ / n;
    m.mean_m2 = sum_m2_ / n;
    m.mean_m4 = sum_m4_ / n;
    m.mean_E = sum_E_ / n;
    m.mean_E2 = sum_E2_ / n;
    m.mean_E4 = sum_E4_ / n;
    m.binder = 1.0 - m.mean_m4 / ((3.0 * m.mean_m2) * m.mean_m2);
    m.susceptibility = (n_sites / T) * (m.mean_m2 - m.mean_abs_mag * m.mean_abs_mag);
    m.specific_heat = (1.0 / ((n_sites * T) * T)) * (m.mean_E2 - m.mean_E * m.mean_E);

    const double mean_S = sum_S_ / n;
    const double q = (m.mean_m2 * n_sites) / mean_S - 1.0;
    // A NaN q fails the first test, so an empty run gives 0.0 here.
    if (q > 0.0 && mean_S > 1e-12) {
        const double s = std::sin(3.141592653589793 / side);
        m.correlation_length = (1.0 / (s + s)) * std::sqrt(q);
    } else {
        m.correlation_length = 0.0;
    }

    m.correlation_function.assign(correlation_sums_.size(), 0.0);
    for (std::size_t r = 0; r < correlation_sums_.size(); ++r) {
        m.correlation_function[r] = correlation_sums_[r] / n - m.mean_abs_mag * m.mean_abs_mag;
    }
}

}  // namespace ferrosim
