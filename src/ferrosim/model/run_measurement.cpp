#include "ferrosim/model/run_measurement.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/math_constants.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/measurement_thread.hpp"
#include "ferrosim/model/run_arguments.hpp"

namespace ferrosim {

void RunMeasurement::require_valid_snapshot_interval(const RunSnapshots& snapshots) {
    if (const std::optional<std::string> refusal = snapshot_interval_refusal(
            snapshots.hook.on(), snapshots.interval, snapshots_on_in_a_run))
        throw std::invalid_argument("snapshot_interval " + *refusal);
}

void RunMeasurement::require_valid_step_count(int N_steps) {
    if (const std::optional<std::string> refusal =
            step_count_refusal(N_steps, step_count_rule_of_a_run))
        throw std::invalid_argument("N_steps " + *refusal);
}

RunMeasurement::RunMeasurement(Ising2D& model, int N_steps) : model_(model), halves_(N_steps) {
    results_.correlation_function.assign(static_cast<std::size_t>(model.L / 2 + 1), 0.0);
    model.correlation_workspace.clear_power_sum();
    if (!overlaps_measurements(model.measurement_overlap, model.L, N_steps)) return;
    const MeasurementThread::StepWork work{
        [](void* self, const std::int8_t* spins, double energy) {
            static_cast<RunMeasurement*>(self)->load_step(spins, energy);
        },
        [](void* self) { static_cast<RunMeasurement*>(self)->transform_step(); }, this};
    try {
        thread_ = std::make_unique<MeasurementThread>(static_cast<std::size_t>(model.N), work);
    } catch (const std::bad_alloc&) {
        // The second thread only saves time: without it the run measures as it would have.
    } catch (const std::system_error&) {
    }
}

RunMeasurement::~RunMeasurement() = default;

void RunMeasurement::load_step(const std::int8_t* spins, double energy) {
    const Ising2D& model = model_;
    // One pass over the spins: the spin sum, the four structure-factor sums in site
    // order (as in the step-by-step algorithm, so they round the same way), and the
    // spins into the transform buffer. The phase tables depend on x or on y alone, so
    // the pass reads row 0 of cos_x / sin_x and column 0 of cos_y / sin_y, which keeps it
    // from streaming four N-entry tables through the cache.
    const CorrelationWorkspace::SpinSums sums = model_.correlation_workspace.load_measured_spins(
        spins, {model.cos_x.data(), model.sin_x.data(), model.cos_y.data(), model.sin_y.data()});
    const std::int64_t spin_sum = sums.spins;
    const double cx = sums.cos_x, sx = sums.sin_x, cy = sums.cos_y, sy = sums.sin_y;
    // Partial sums of +-1.0 are integers well below 2^53, so the double sum of
    // magnetization() equals the integer sum.
    const double m = static_cast<double>(spin_sum) / static_cast<double>(model.N);
    const double E = energy;
    const double abs_m = std::fabs(m);
    sum_E_ += E;
    sum_abs_m_ += abs_m;
    sum_m2_ += m * m;
    sum_m4_ += abs_m * abs_m * abs_m * abs_m;
    sum_E2_ += E * E;
    sum_E4_ += E * E * E * E;
    halves_.add(E);
    const double n_sites = static_cast<double>(model.N);
    sum_S_ += 0.5 * ((cx * cx + sx * sx) / n_sites + (cy * cy + sy * sy) / n_sites);
}

void RunMeasurement::transform_step() {
    model_.correlation_workspace.add_power_of_loaded();
    ++measured_;
}

void RunMeasurement::measure(int step, const RunSnapshots& snapshots) {
    Ising2D& model = model_;
    if (thread_) {
        thread_->hand_over(model.spins.data(), model.energy);
    } else {
        load_step(model.spins.data(), model.energy);
        transform_step();
    }
    if (snapshots.due(step)) snapshots.hook.write(step, model.spins.data(), model.L);
}

MeasurementSums RunMeasurement::sums_now() {
    if (thread_) thread_->drain();
    MeasurementSums sums;
    sums.abs_m = sum_abs_m_;
    sums.m2 = sum_m2_;
    sums.m4 = sum_m4_;
    sums.E = sum_E_;
    sums.E2 = sum_E2_;
    sums.E4 = sum_E4_;
    sums.S = sum_S_;
    halves_.save_into(sums);
    sums.measured = measured_;
    const double* power = model_.correlation_workspace.settled_power_sum();
    sums.power_sum.assign(power, power + model_.correlation_workspace.spectrum_size());
    return sums;
}

void RunMeasurement::restore(const MeasurementSums& sums) {
    sum_abs_m_ = sums.abs_m;
    sum_m2_ = sums.m2;
    sum_m4_ = sums.m4;
    sum_E_ = sums.E;
    sum_E2_ = sums.E2;
    sum_E4_ = sums.E4;
    sum_S_ = sums.S;
    halves_.restore_from(sums);
    measured_ = sums.measured;
    model_.correlation_workspace.restore_power_sum(sums.power_sum);
}

void RunMeasurement::finish(double T, int N_steps) {
    if (thread_) {
        thread_->finish();
        thread_.reset();
    }
    RunResults& r = results_;
    std::vector<double>& correlation = r.correlation_function;
    // Into the vector sized at the begin, so nothing is allocated here. Without a
    // measured step the sums stay zero and no inverse transform is needed.
    if (measured_ > 0) model_.correlation_workspace.correlation_of_power_sum(correlation);

    const double n = static_cast<double>(N_steps);
    const double n_sites = static_cast<double>(model_.N);
    const double side = static_cast<double>(model_.L);
    r.measured = true;
    r.T = T;
    r.N_steps = N_steps;
    r.halves = halves_.compared();
    r.mean_abs_mag = sum_abs_m_ / n;
    r.mean_m2 = sum_m2_ / n;
    r.mean_m4 = sum_m4_ / n;
    r.mean_E = sum_E_ / n;
    r.mean_E2 = sum_E2_ / n;
    r.mean_E4 = sum_E4_ / n;
    r.binder = 1.0 - r.mean_m4 / ((3.0 * r.mean_m2) * r.mean_m2);
    r.susceptibility = (n_sites / T) * (r.mean_m2 - r.mean_abs_mag * r.mean_abs_mag);
    r.specific_heat = (1.0 / ((n_sites * T) * T)) * (r.mean_E2 - r.mean_E * r.mean_E);

    const double mean_S = sum_S_ / n;
    const double q = (r.mean_m2 * n_sites) / mean_S - 1.0;
    // A NaN q fails the first test, so an empty run gives 0.0 here.
    if (q > 0.0 && mean_S > 1e-12) {
        const double s = std::sin(pi / side);
        r.correlation_length = (1.0 / (s + s)) * std::sqrt(q);
    } else {
        r.correlation_length = 0.0;
    }

    // The summed plain correlations become the connected function.
    for (double& g : correlation) g = g / n - r.mean_abs_mag * r.mean_abs_mag;
    model_.results = std::move(results_);
}

}  // namespace ferrosim
