// Prints, for several lattice sides, the cost of a Metropolis attempt, of a measurement
// step and of a Wolff-flipped spin, each beside the same figure for the step-by-step
// reference implementation of the same stream (tests/cpp/literal_reference.hpp), built
// with the same flags and timed in the same run. Both start from the same state and must
// end in the same state; a difference is reported and fails the program.
//
//   bench_runs [sides...]      default: 16 64 256 1024 4096

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/cpp/literal_reference.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/stream_ahead.hpp"

using ferrosim::Ising2D;

namespace {

constexpr double T_critical = 2.269;
constexpr double equilibration_seconds = 8.0;
bool all_identical = true;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

struct State {
    std::vector<std::int8_t> spins;
    std::uint64_t rng_state;
    double energy;
};

State save(const Ising2D& m) { return {m.spins, m.rng.state, m.energy}; }
void restore(Ising2D& m, const State& s) {
    m.spins = s.spins;
    m.rng.state = s.rng_state;
    m.energy = s.energy;
}
void check_same(const char* what, int L, const State& a, const State& b) {
    if (a.spins != b.spins || a.rng_state != b.rng_state || a.energy != b.energy) {
        std::printf("!! %s at L = %d: fast and reference runs differ\n", what, L);
        all_identical = false;
    }
}

// Timings per figure, the same for the fast and the reference side: the best of them is
// taken. Fewer at large sides, where one reference run takes many seconds.
int repeats_for(int L) { return L <= 256 ? 3 : 2; }

// Best of `repeats` timings of f(), which restores its own start state.
template <class F>
double best_of(int repeats, F f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

struct Row {
    int L;
    double metro_fast, metro_ref;          // ns per attempt
    double meas_fast, meas_ref, meas_fft;  // us per step; 0 when not measured
    double wolff_fast, wolff_ref;          // ns per flipped spin
    double cluster;                        // mean cluster size
};

void bench_metropolis(Ising2D& model, Row& row) {
    const std::int64_t attempts = std::max<std::int64_t>(1 << 24, model.N);
    // An equilibration-only run: equ_N attempts and an empty finish.
    const int equ_N = static_cast<int>(attempts);
    const State start = save(model);
    State fast_end, ref_end;
    const int repeats = repeats_for(model.L);
    const double fast = best_of(repeats, [&] {
        restore(model, start);
        model.do_step_metropolis(T_critical, 0, equ_N, 0);
        fast_end = save(model);
    });
    const double ref = best_of(repeats, [&] {
        restore(model, start);
        literal::set_boltzmann_weights(model, T_critical);
        for (int a = 0; a < equ_N; ++a) literal::metropolis_attempt(model);
        ref_end = save(model);
    });
    check_same("Metropolis", model.L, fast_end, ref_end);
    row.metro_fast = fast / attempts * 1e9;
    row.metro_ref = ref / attempts * 1e9;
}

void bench_measurement(Ising2D& model, Row& row) {
    const int steps = std::max(8, std::min(2000, static_cast<int>((1 << 24) / model.N)));
    const int repeats = repeats_for(model.L);
    const double fast = best_of(repeats, [&] {
        ferrosim::RunMeasurement measurement(model);
        for (int i = 0; i < steps; ++i) measurement.measure(i, 1);
        measurement.finish(T_critical, steps);
    });
    const auto results = [&] {
        const ferrosim::RunResults& r = model.results;
        return std::vector<double>{r.mean_abs_mag, r.mean_m2, r.mean_m4, r.mean_E, r.mean_E2, r.mean_E4,
                                   r.binder, r.susceptibility, r.specific_heat, r.correlation_length};
    };
    const std::vector<double> fast_results = results();
    const std::vector<double> fast_correlation = model.results.correlation_function;
    const double ref = best_of(repeats, [&] {
        literal::Measurement measurement(model);
        for (int i = 0; i < steps; ++i) measurement.measure(i, 1);
        measurement.finish(T_critical, steps);
    });
    bool same = results() == fast_results;
    for (std::size_t r = 0; r < fast_correlation.size(); ++r)
        same &= std::abs(fast_correlation[r] - model.results.correlation_function[r]) < 1e-12;
    if (!same) {
        std::printf("!! measurement at L = %d: results differ\n", model.L);
        all_identical = false;
    }
    const double transforms = best_of(repeats, [&] {
        for (int i = 0; i < steps; ++i) model.correlation_workspace.transform_field();
    });
    row.meas_fast = fast / steps * 1e6;
    row.meas_ref = ref / steps * 1e6;
    row.meas_fft = transforms / steps * 1e6;
}

void bench_wolff(Ising2D& model, Row& row) {
    const State start = save(model);
    State fast_end, ref_end;
    // Reference Wolff runs at L = 1024 take seconds each, at 4096 most of a minute.
    const int repeats = model.L >= 1024 ? 1 : repeats_for(model.L);
    const double fast = best_of(repeats, [&] {
        restore(model, start);
        model.do_step_wolff(T_critical, 0, 0);  // the equilibration clusters and an empty finish
        fast_end = save(model);
    });
    // The clusters are the same, so the reference's count of flipped spins serves both.
    std::int64_t flipped = 0;
    const double ref = best_of(repeats, [&] {
        restore(model, start);
        flipped = 0;
        const double p = 1.0 - std::exp(-2.0 / T_critical);
        for (int c = 0; c < ferrosim::wolff_equilibration_clusters; ++c) flipped += literal::wolff_flip(model, p);
        ref_end = save(model);
    });
    check_same("Wolff", model.L, fast_end, ref_end);
    row.wolff_fast = fast / static_cast<double>(flipped) * 1e9;
    row.wolff_ref = ref / static_cast<double>(flipped) * 1e9;
    row.cluster = static_cast<double>(flipped) / ferrosim::wolff_equilibration_clusters;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sides;
    for (int i = 1; i < argc; ++i) sides.push_back(std::atoi(argv[i]));
    if (sides.empty()) sides = {16, 64, 256, 1024, 4096};

    std::printf("CPU: %s\n", cpu_model().c_str());
    std::printf("flags: %s; random stream generated ahead with %s\n", FERROSIM_BENCH_FLAGS,
                ferrosim::StreamAhead::avx2_available() ? "AVX2 (chosen at run time)" : "portable code");
    std::printf("threads: 1 (single-thread kernels; OpenMP default would be %d)\n", omp_get_max_threads());
    std::printf("T = %.3f; reference = the step-by-step algorithm, same stream, same flags; speedup = ref / fast;\n"
                "fast/FFT = fast measurement step / its two transforms alone; best of equal repeats per side\n\n",
                T_critical);
    std::printf("%6s | %-26s | %-38s | %-34s\n", "", "Metropolis ns/attempt", "measurement step us (2 FFTs alone)",
                "Wolff ns/flipped spin (cluster)");
    std::printf("%6s | %7s %7s %8s | %9s %9s %8s %8s | %7s %7s %6s %10s\n", "L", "fast", "ref", "speedup", "fast",
                "ref", "FFTs", "fast/FFT", "fast", "ref", "spdup", "mean size");

    for (int L : sides) {
        Row row{L, 0, 0, 0, 0, 0, 0, 0, 0};
        Ising2D model(L, 20240601u + L);
        // From the ordered state towards equilibrium at T_c with Wolff clusters (fast
        // code, not timed), so that cluster sizes and acceptance are typical: a random
        // start would take far longer to build the critical correlations at large L.
        // Rounds of Wolff equilibration clusters until the time budget is spent; the table shows the mean
        // cluster size that was timed.
        model.compute_neighbors();
        model.energy = model.compute_energy();
        const double budget_end = now() + equilibration_seconds;
        for (int round = 0; round < 20 && now() < budget_end; ++round) model.do_step_wolff(T_critical, 0, 0);
        bench_metropolis(model, row);
        if (L <= 1024) bench_measurement(model, row);
        bench_wolff(model, row);
        std::printf("%6d | %7.2f %7.2f %7.2fx |", L, row.metro_fast, row.metro_ref, row.metro_ref / row.metro_fast);
        if (row.meas_fft > 0)
            std::printf(" %9.1f %9.1f %8.1f %7.2fx |", row.meas_fast, row.meas_ref, row.meas_fft,
                        row.meas_fast / row.meas_fft);
        else
            std::printf(" %9s %9s %8s %8s |", "-", "-", "-", "-");
        std::printf(" %7.2f %7.2f %5.2fx %10.0f\n", row.wolff_fast, row.wolff_ref, row.wolff_ref / row.wolff_fast,
                    row.cluster);
        std::fflush(stdout);
    }
    if (!all_identical) {
        std::printf("\nFAILED: a fast run did not reproduce the reference\n");
        return 1;
    }
    std::printf("\nfast and reference runs ended in identical states (spins, energy, stream)\n");
    return 0;
}
