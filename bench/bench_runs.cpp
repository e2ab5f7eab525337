// Prints, for several lattice sides, two tables.
//
// Kernels: the cost of a Metropolis attempt and of a Wolff-flipped spin, each beside the
// same figure for the step-by-step reference implementation of the same stream
// (tests/cpp/literal_reference.hpp), built with the same flags and timed in the same run.
// Both start from the same state and must end in the same state; a difference is
// reported and fails the program.
//
// Measurement (sides up to 1024): the parts of a measured step and whole measured steps,
// each beside the figure of the previous measurement, which transformed pairs of
// configurations with complex transforms (bench/paired_transform_measurement.hpp), timed
// in the same run on the same lattice. The results of both, and of the step-by-step
// reference, must agree; a difference fails the program.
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
#include "paired_transform_measurement.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/stream_ahead.hpp"

using ferrosim::Ising2D;

namespace {

constexpr double T_critical = 2.269;
constexpr double equilibration_seconds = 8.0;
bool all_identical = true;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    double metro_fast, metro_ref;  // ns per attempt
    double wolff_fast, wolff_ref;  // ns per flipped spin
    double cluster;                // mean cluster size
};

// Microseconds per step. "old": the paired complex transforms of the previous
// measurement, timed in the same run.
struct MeasurementRow {
    int L = 0;
    double real_transform = 0;  // one real-input forward transform alone
    double complex_transforms =
        0;            // old: a complex forward and backward transform, per step of a pair
    double sums = 0;  // the four structure-factor sums alone, in site order
    double step_new = 0, step_old = 0;  // the steps of a run, without its finish
    double finish = 0;  // per run: the new finish, one inverse transform and binning
    double sweep = 0;   // N Metropolis attempts, unmeasured
    double metropolis_new = 0, metropolis_old = 0;
    double wolff_new = 0, wolff_old = 0;
    double bytes_new = 0, bytes_old = 0;  // per site, arrays a lattice holds from construction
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

std::vector<double> results_of(const Ising2D& model) {
    const ferrosim::RunResults& r = model.results;
    return {r.mean_abs_mag, r.mean_m2, r.mean_m4,        r.mean_E,        r.mean_E2,
            r.mean_E4,      r.binder,  r.susceptibility, r.specific_heat, r.correlation_length};
}

bool same_results(const Ising2D& m, const std::vector<double>& results,
                  const std::vector<double>& correlation) {
    const std::vector<double>& g = m.results.correlation_function;
    bool same = results_of(m) == results && g.size() == correlation.size();
    for (std::size_t r = 0; same && r < correlation.size(); ++r)
        same = std::abs(correlation[r] - g[r]) < 1e-12;
    return same;
}

// The four structure-factor sums as the measurement forms them, in site order, and
// nothing else. The result is returned so that the loop cannot be left out.
double structure_factor_sums(const Ising2D& model) {
    const int L = model.L;
    const double* cos_x = model.cos_x.data();
    const double* sin_x = model.sin_x.data();
    double cx = 0.0, sx = 0.0, cy = 0.0, sy = 0.0;
    for (int y = 0; y < L; ++y) {
        const double cos_y = model.cos_y[static_cast<std::size_t>(y) * L];
        const double sin_y = model.sin_y[static_cast<std::size_t>(y) * L];
        const std::int8_t* row = model.spins.data() + static_cast<std::size_t>(y) * L;
        for (int x = 0; x < L; ++x) {
            const double s = static_cast<double>(row[x]);
            cx += s * cos_x[x];
            sx += s * sin_x[x];
            cy += s * cos_y;
            sy += s * sin_y;
        }
    }
    return cx + sx + cy + sy;
}

// Seconds that f() takes.
template <class F>
double seconds_of(F f) {
    const double t0 = now();
    f();
    return now() - t0;
}

// The model's forward transform on a buffer of its own: the same side, layout and flags
// give the same plan. It is timed on a zero field, transformed again and again in place;
// the arithmetic of a transform does not depend on the values.
class RealTransformAlone {
public:
    explicit RealTransformAlone(int L) {
        const std::size_t size = static_cast<std::size_t>(L) * (L / 2 + 1);
        buffer_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * size));
        double* field = reinterpret_cast<double*>(buffer_);
#pragma omp critical(fftw_plan_lock)
        plan_ = fftw_plan_dft_r2c_2d(L, L, field, buffer_, FFTW_ESTIMATE);
        std::fill(field, field + 2 * size, 0.0);
    }
    ~RealTransformAlone() {
#pragma omp critical(fftw_plan_lock)
        fftw_destroy_plan(plan_);
        fftw_free(buffer_);
    }
    void run() { fftw_execute(plan_); }

private:
    fftw_complex* buffer_;
    fftw_plan plan_;
};

void bench_measurement(Ising2D& model, MeasurementRow& row) {
    const int L = model.L;
    const int steps =
        2 * std::max(8, std::min(1000, static_cast<int>((1 << 23) / model.N)));  // even
    const int rounds = L <= 256 ? 7 : 3;
    row.L = L;

    // The results of the new, the old and the step-by-step measurement of the same steps.
    {
        ferrosim::RunMeasurement measurement(model, steps);
        for (int i = 0; i < steps; ++i) measurement.measure(i, {});
        measurement.finish(T_critical, steps);
    }
    const std::vector<double> results = results_of(model);
    const std::vector<double> correlation = model.results.correlation_function;
    {
        bench::PairedTransformMeasurement measurement(model);
        for (int i = 0; i < steps; ++i) measurement.measure();
        measurement.finish(T_critical, steps);
    }
    const bool old_agrees = same_results(model, results, correlation);
    {
        literal::Measurement measurement(model);
        for (int i = 0; i < steps; ++i) measurement.measure(i, {});
        measurement.finish(T_critical, steps);
    }
    if (!old_agrees || !same_results(model, results, correlation)) {
        std::printf("!! measurement at L = %d: results differ\n", L);
        all_identical = false;
    }

    RealTransformAlone real_transform(L);
    literal::ComplexTransforms complex(L);
    for (int k = 0; k < model.N; ++k) {
        complex.in[k][0] = model.spins[k];
        complex.in[k][1] = 0.0;
    }
    volatile double sink = 0.0;
    const State start = save(model);

    // Every figure is timed once per round, the rounds one after the other, and the best
    // of the rounds is kept: a figure and the one it is compared with then meet the same
    // load on a busy machine. Whole measured steps start from the same state each time.
    enum Figure {
        step_new,
        step_old,
        finish,
        transform,
        complex_pair,
        sums,
        metropolis,
        sweep,
        wolff,
        wolff_equ,
        count
    };
    double best[count];
    std::fill(best, best + count, 1e300);
    for (int round = 0; round < rounds; ++round) {
        double t[count];
        {
            ferrosim::RunMeasurement measurement(model, steps);
            t[step_new] = seconds_of([&] {
                for (int i = 0; i < steps; ++i) measurement.measure(i, {});
            });
            t[finish] = seconds_of([&] { measurement.finish(T_critical, steps); });
        }
        {
            bench::PairedTransformMeasurement measurement(model);
            t[step_old] = seconds_of([&] {
                for (int i = 0; i < steps; ++i) measurement.measure();
            });
        }
        t[transform] = seconds_of([&] {
            for (int i = 0; i < steps; ++i) real_transform.run();
        });
        // The old measurement made one complex forward and one backward transform per pair.
        t[complex_pair] = seconds_of([&] {
            for (int i = 0; i < steps; i += 2) {
                fftw_execute(complex.forward);
                fftw_execute(complex.backward);
            }
        });
        t[sums] = seconds_of([&] {
            for (int i = 0; i < steps; ++i) sink = sink + structure_factor_sums(model);
        });
        restore(model, start);
        t[metropolis] = seconds_of([&] { model.do_step_metropolis(T_critical, steps, 0, 0); });
        restore(model, start);
        t[sweep] = seconds_of([&] { model.do_step_metropolis(T_critical, 0, steps * model.N, 0); });
        restore(model, start);
        t[wolff] = seconds_of([&] { model.do_step_wolff(T_critical, steps, 0); });
        restore(model, start);
        t[wolff_equ] = seconds_of([&] { model.do_step_wolff(T_critical, 0, 0); });
        restore(model, start);
        for (int f = 0; f < count; ++f) best[f] = std::min(best[f], t[f]);
    }
    const double per_step = 1e6 / steps;
    row.step_new = best[step_new] * per_step;
    row.step_old = best[step_old] * per_step;
    row.finish = best[finish] * 1e6;
    row.real_transform = best[transform] * per_step;
    row.complex_transforms = best[complex_pair] * per_step;
    row.sums = best[sums] * per_step;
    row.metropolis_new = best[metropolis] * per_step;
    row.sweep = best[sweep] * per_step;
    // A Wolff run always begins with its equilibration clusters, timed alone and taken off.
    row.wolff_new = (best[wolff] - best[wolff_equ]) * per_step;
    // The old whole steps: the same runs with the old measurement step in place of the
    // new one. The update units are the same, as the measurement leaves the spins and
    // the stream alone.
    row.metropolis_old = row.metropolis_new + row.step_old - row.step_new;
    row.wolff_old = row.wolff_new + row.step_old - row.step_new;

    const double lattice = static_cast<double>(
        model.spins.size() * sizeof(std::int8_t) + model.neighbors.size() * sizeof(std::int32_t) +
        (model.cos_x.size() + model.sin_x.size() + model.cos_y.size() + model.sin_y.size()) *
            sizeof(double));
    // Before: two complex N-element buffers and the displacement bins (2 bytes per site).
    row.bytes_new = (lattice + static_cast<double>(model.correlation_workspace.bytes())) / model.N;
    row.bytes_old = (lattice + 2.0 * sizeof(fftw_complex) * model.N + 2.0 * model.N) / model.N;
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
        // At run time, as the model computes it, not folded by the compiler.
        const double p = 1.0 - std::exp(-2.0 / literal::runtime_temperature(T_critical));
        for (int c = 0; c < ferrosim::wolff_equilibration_clusters; ++c)
            flipped += literal::wolff_flip(model, p);
        ref_end = save(model);
    });
    check_same("Wolff", model.L, fast_end, ref_end);
    row.wolff_fast = fast / static_cast<double>(flipped) * 1e9;
    row.wolff_ref = ref / static_cast<double>(flipped) * 1e9;
    row.cluster = static_cast<double>(flipped) / ferrosim::wolff_equilibration_clusters;
}

// The targets of the measurement, as ratios from one run.
void print_targets(const std::vector<MeasurementRow>& rows) {
    std::printf("\ntargets (ratios from this run):\n");
    const auto report = [](const char* what, int L, double ratio, double limit) {
        std::printf("  %-62s L = %4d: %5.2f (at most %.2f) %s\n", what, L, ratio, limit,
                    ratio <= limit ? "met" : "MISSED");
    };
    for (const MeasurementRow& r : rows) {
        if (r.L >= 64)
            report("measurement step / (real-input transform + four sums)", r.L,
                   r.step_new / (r.real_transform + r.sums), 1.3);
        if (r.L == 1024) {
            report("measured Metropolis step / old measured Metropolis step", r.L,
                   r.metropolis_new / r.metropolis_old, 0.45);
            report("measured Metropolis step / bare sweep", r.L, r.metropolis_new / r.sweep, 2.3);
        }
        if (r.L == 256)
            report("measured Wolff step / old measured Wolff step", r.L, r.wolff_new / r.wolff_old,
                   0.5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sides;
    for (int i = 1; i < argc; ++i) sides.push_back(std::atoi(argv[i]));
    if (sides.empty()) sides = {16, 64, 256, 1024, 4096};

    std::printf("CPU: %s\n", cpu_model().c_str());
    std::printf(
        "flags: %s; random stream generated ahead with %s\n", FERROSIM_BENCH_FLAGS,
        ferrosim::StreamAhead::avx2_available() ? "AVX2 (chosen at run time)" : "portable code");
    std::printf("FFTW %s, plans FFTW_ESTIMATE\n", fftw_version);
    std::printf("threads: 1 (single-thread kernels; OpenMP default would be %d)\n",
                omp_get_max_threads());
    std::printf(
        "T = %.3f; lattices equilibrated with Wolff clusters for up to %.0f s per side first\n\n",
        T_critical, equilibration_seconds);

    std::vector<Row> rows;
    std::vector<MeasurementRow> measurement_rows;
    for (int L : sides) {
        Row row{L, 0, 0, 0, 0, 0};
        Ising2D model(L, 20240601u + L);
        // One thread throughout; bench_overlap.cpp times the second thread.
        model.measurement_overlap = ferrosim::MeasurementOverlap::off;
        // From the ordered state towards equilibrium at T_c with Wolff clusters (fast
        // code, not timed), so that cluster sizes and acceptance are typical: a random
        // start would take far longer to build the critical correlations at large L.
        // Rounds of Wolff equilibration clusters until the time budget is spent; the
        // table shows the mean cluster size that was timed.
        model.compute_neighbors();
        model.energy = model.compute_energy();
        const double budget_end = now() + equilibration_seconds;
        for (int round = 0; round < 20 && now() < budget_end; ++round)
            model.do_step_wolff(T_critical, 0, 0);
        if (L <= 1024) {
            MeasurementRow m;
            bench_measurement(model, m);
            measurement_rows.push_back(m);
        }
        bench_metropolis(model, row);
        bench_wolff(model, row);
        rows.push_back(row);
        std::fprintf(stderr, "L = %d done\n", L);
    }

    std::printf(
        "Kernels: fast = the runs, ref = the step-by-step algorithm, same stream; speedup = ref / "
        "fast;\n"
        "best of equal repeats per side\n");
    std::printf("%6s | %-26s | %-34s\n", "", "Metropolis ns/attempt",
                "Wolff ns/flipped spin (cluster)");
    std::printf("%6s | %7s %7s %8s | %7s %7s %6s %10s\n", "L", "fast", "ref", "speedup", "fast",
                "ref", "spdup", "mean size");
    for (const Row& row : rows)
        std::printf("%6d | %7.2f %7.2f %7.2fx | %7.2f %7.2f %5.2fx %10.0f\n", row.L, row.metro_fast,
                    row.metro_ref, row.metro_ref / row.metro_fast, row.wolff_fast, row.wolff_ref,
                    row.wolff_ref / row.wolff_fast, row.cluster);

    if (!measurement_rows.empty()) {
        std::printf(
            "\nMeasurement, us per step: new = one real-input transform per step and one inverse "
            "per run;\n"
            "old = complex transforms shared by pairs of steps (the previous measurement), same "
            "run.\n"
            "  transform: new one real-input forward transform | old its complex forward + "
            "backward,\n"
            "             per step of a pair;  sums: the four structure-factor sums alone;\n"
            "  step: a measurement step of a run;  finish: the new finish of a run, its one "
            "inverse\n"
            "        transform and binning (the old one had none: its per-step transforms include "
            "it);\n"
            "  sweep: N attempts unmeasured;\n"
            "  Metropolis / Wolff: a sweep or a cluster plus its measurement, in a run of as many "
            "steps\n"
            "        as the step figures (Wolff at T = %.3f), finish included;\n"
            "  old whole steps are the new ones with the old measurement step in place of the new "
            "one;\n"
            "  bytes/site: the arrays a lattice holds from construction; best of interleaved "
            "rounds\n",
            T_critical);
        std::printf("%5s | %17s | %7s | %22s | %8s | %9s | %31s | %25s | %11s\n", "", "transform",
                    "", "measurement step", "finish", "", "measured Metropolis step",
                    "measured Wolff step", "bytes/site");
        std::printf(
            "%5s | %8s %8s | %7s | %8s %8s %4s | %8s | %9s | %9s %9s %5s %5s | %9s %9s %5s | %5s "
            "%5s\n",
            "L", "new", "old", "sums", "new", "old", "/irr", "per run", "sweep", "new", "old",
            "/old", "/swp", "new", "old", "/old", "new", "old");
        for (const MeasurementRow& r : measurement_rows)
            std::printf(
                "%5d | %8.1f %8.1f | %7.1f | %8.1f %8.1f %4.2f | %8.1f | %9.1f | %9.1f %9.1f %5.2f "
                "%5.2f | "
                "%9.1f %9.1f %5.2f | %5.1f %5.1f\n",
                r.L, r.real_transform, r.complex_transforms, r.sums, r.step_new, r.step_old,
                r.step_new / (r.real_transform + r.sums), r.finish, r.sweep, r.metropolis_new,
                r.metropolis_old, r.metropolis_new / r.metropolis_old, r.metropolis_new / r.sweep,
                r.wolff_new, r.wolff_old, r.wolff_new / r.wolff_old, r.bytes_new, r.bytes_old);
        std::printf(
            "  /irr = new step / (new transform + sums); /old = new / old; /swp = new / sweep\n");
        print_targets(measurement_rows);
    }

    if (!all_identical) {
        std::printf("\nFAILED: a fast run or measurement did not reproduce the reference\n");
        return 1;
    }
    std::printf(
        "\nfast and reference runs ended in identical states (spins, energy, stream); the new, old "
        "and\n"
        "step-by-step measurements gave the same results (the correlation function within "
        "1e-12)\n");
    return 0;
}
