// Prints, for several lattice sides, what a measured step costs with its measurement on a
// second thread beside the next update, against the same step on one thread and against
// its two halves alone: the bare update (a sweep of N Metropolis attempts, or one Wolff
// cluster) and the measurement step that the second thread takes over (the pass over the
// spins with its sums, and the real-input transform). Both algorithms at T = 2.269.
//
// The bare Wolff half is the run's own clusters: the same stream from the same state
// without measurements, checked to end in the same state (cluster sizes at T_c spread
// widely, so other clusters of the same chain are not a fair measure). A third
// figure, "pair", runs the two halves at once on two threads with no hand-over between
// them: what this machine gives two busy cores, and so the floor of the overlap.
//
// The one-thread and the two-thread runs of each figure start from the same state and
// must end in the same state with the same results to the bit; a difference fails the
// program. Needs two cores: pin it to two (taskset -c 6,7).
//
//   bench_overlap [sides...]      default: 64 256 1024 2048

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrosim/model/huge_page_buffer.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/run_measurement.hpp"

using ferrosim::Ising2D;
using ferrosim::MeasurementOverlap;

namespace {

constexpr double T_critical = 2.269;
bool all_identical = true;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string first_line_of(const char* path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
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

// Every result and the end state, as bytes.
std::vector<unsigned char> fingerprint(const Ising2D& m) {
    const ferrosim::RunResults& r = m.results;
    std::vector<double> values = {r.mean_abs_mag,  r.mean_m2,
                                  r.mean_m4,       r.mean_E,
                                  r.mean_E2,       r.mean_E4,
                                  r.binder,        r.susceptibility,
                                  r.specific_heat, r.correlation_length,
                                  m.energy,        static_cast<double>(m.rng.state)};
    values.insert(values.end(), r.correlation_function.begin(), r.correlation_function.end());
    std::vector<unsigned char> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    bytes.insert(bytes.end(), m.spins.begin(), m.spins.end());
    return bytes;
}

template <class F>
double seconds_of(F f) {
    const double t0 = now();
    f();
    return now() - t0;
}

// Microseconds per step.
struct Row {
    int L = 0;
    int steps = 0, wolff_steps = 0;
    double sweep = 0, cluster = 0;  // the bare updates
    double measurement = 0;         // a measurement step alone, the second thread's share
    double transform = 0;           // of which the forward transform alone
    double metropolis_one = 0, metropolis_two = 0, metropolis_pair = 0;
    double wolff_one = 0, wolff_two = 0, wolff_pair = 0;
};

// The model's forward transform on a buffer of the same kind: the same side, layout and
// flags give the same plan. Timed on a zero field, transformed again and again in place;
// the arithmetic of a transform does not depend on the values.
class RealTransformAlone {
public:
    explicit RealTransformAlone(int L) {
        const std::size_t size = static_cast<std::size_t>(L) * (L / 2 + 1);
        buffer_ = memory_.reserve_for<fftw_complex>(size);
        double* field = reinterpret_cast<double*>(buffer_);
#pragma omp critical(fftw_plan_lock)
        plan_ = fftw_plan_dft_r2c_2d(L, L, field, buffer_, FFTW_ESTIMATE);
        std::fill(field, field + 2 * size, 0.0);
    }
    ~RealTransformAlone() {
#pragma omp critical(fftw_plan_lock)
        fftw_destroy_plan(plan_);
    }
    void run() { fftw_execute(plan_); }

private:
    ferrosim::HugePageBuffer memory_;
    fftw_complex* buffer_;
    fftw_plan plan_;
};

int steps_for(int L) {
    if (L <= 64) return 2000;
    if (L <= 256) return 400;
    if (L <= 1024) return 40;
    return 12;
}

// Wolff runs measure a whole number of equilibration lengths, so that the bare clusters of
// the run are whole bare runs.
int wolff_steps_for(int L) {
    if (L <= 64) return 2000;
    if (L <= 256) return 400;
    return ferrosim::wolff_equilibration_clusters;
}

// Both functions at once, one on a thread of its own; the wall time until both have ended.
template <class A, class B>
double seconds_of_pair(A a, B b) {
    const double t0 = now();
    std::thread second(b);
    a();
    second.join();
    return now() - t0;
}

// A measurement run of n steps on `lattice`, the second thread's share of a measured run.
void measure_alone(Ising2D& lattice, int n) {
    ferrosim::RunMeasurement m(lattice, n);
    for (int i = 0; i < n; ++i) m.measure(i, {});
    m.finish(T_critical, n);
}

bool same_state(const Ising2D& m, const State& s) {
    return m.spins == s.spins && m.rng.state == s.rng_state && m.energy == s.energy;
}

void bench(Ising2D& model, Row& row) {
    const int L = model.L;
    const int steps = steps_for(L);
    const int wolff_steps = wolff_steps_for(L);
    const int bare_wolff_runs = wolff_steps / ferrosim::wolff_equilibration_clusters;
    const int rounds = L <= 256 ? 9 : L <= 1024 ? 6 : 3;
    row.L = L;
    row.steps = steps;
    row.wolff_steps = wolff_steps;
    const State start = save(model);
    RealTransformAlone transform_alone(L);
    // The measurement half of a pair works on a lattice of its own.
    Ising2D shadow(L, 1u);
    shadow.compute_neighbors();
    shadow.measurement_overlap = MeasurementOverlap::off;

    enum Figure {
        sweep,
        wolff_equ,
        wolff_bare,
        measurement,
        transform,
        metropolis_one,
        metropolis_two,
        metropolis_pair,
        wolff_one,
        wolff_two,
        wolff_pair,
        count
    };
    double best[count];
    std::fill(best, best + count, 1e300);
    const auto set = [&](MeasurementOverlap overlap) {
        restore(model, start);
        restore(shadow, start);
        model.measurement_overlap = overlap;
    };
    const auto bare_clusters = [&] {
        for (int k = 0; k < bare_wolff_runs; ++k) model.do_step_wolff(T_critical, 0, 0);
    };
    // Rounds one after the other, each figure once per round, the best kept: a figure and
    // the ones it is compared with meet the same load.
    for (int round = 0; round < rounds; ++round) {
        double t[count];
        set(MeasurementOverlap::off);
        t[sweep] = seconds_of([&] { model.do_step_metropolis(T_critical, 0, steps * model.N, 0); });
        set(MeasurementOverlap::off);
        t[wolff_equ] = seconds_of([&] { model.do_step_wolff(T_critical, 0, 0); });
        t[wolff_bare] = seconds_of(bare_clusters);
        const State after_bare = save(model);
        set(MeasurementOverlap::off);
        t[measurement] = seconds_of([&] { measure_alone(model, steps); });
        t[transform] = seconds_of([&] {
            for (int i = 0; i < steps; ++i) transform_alone.run();
        });
        std::vector<unsigned char> one, two;
        set(MeasurementOverlap::off);
        t[metropolis_one] = seconds_of([&] { model.do_step_metropolis(T_critical, steps, 0, 0); });
        one = fingerprint(model);
        set(MeasurementOverlap::always);
        t[metropolis_two] = seconds_of([&] { model.do_step_metropolis(T_critical, steps, 0, 0); });
        two = fingerprint(model);
        if (one != two) {
            std::printf("!! Metropolis at L = %d: one and two threads differ\n", L);
            all_identical = false;
        }
        set(MeasurementOverlap::off);
        t[metropolis_pair] =
            seconds_of_pair([&] { model.do_step_metropolis(T_critical, 0, steps * model.N, 0); },
                            [&] { measure_alone(shadow, steps); });
        set(MeasurementOverlap::off);
        t[wolff_one] = seconds_of([&] { model.do_step_wolff(T_critical, wolff_steps, 0); });
        one = fingerprint(model);
        if (!same_state(model, after_bare)) {
            std::printf("!! Wolff at L = %d: the bare clusters are not the run's\n", L);
            all_identical = false;
        }
        set(MeasurementOverlap::always);
        t[wolff_two] = seconds_of([&] { model.do_step_wolff(T_critical, wolff_steps, 0); });
        two = fingerprint(model);
        if (one != two) {
            std::printf("!! Wolff at L = %d: one and two threads differ\n", L);
            all_identical = false;
        }
        set(MeasurementOverlap::off);
        model.do_step_wolff(T_critical, 0, 0);  // the equilibration, untimed
        t[wolff_pair] = seconds_of_pair(bare_clusters, [&] { measure_alone(shadow, wolff_steps); });
        for (int f = 0; f < count; ++f) best[f] = std::min(best[f], t[f]);
    }
    restore(model, start);
    const double per_step = 1e6 / steps;
    const double per_cluster = 1e6 / wolff_steps;
    row.sweep = best[sweep] * per_step;
    row.cluster = best[wolff_bare] * per_cluster;
    row.measurement = best[measurement] * per_step;
    row.transform = best[transform] * per_step;
    row.metropolis_one = best[metropolis_one] * per_step;
    row.metropolis_two = best[metropolis_two] * per_step;
    row.metropolis_pair = best[metropolis_pair] * per_step;
    // A Wolff run always begins with its equilibration clusters, timed alone and taken off.
    row.wolff_one = (best[wolff_one] - best[wolff_equ]) * per_cluster;
    row.wolff_two = (best[wolff_two] - best[wolff_equ]) * per_cluster;
    row.wolff_pair = best[wolff_pair] * per_cluster;
}

void print_table(const char* title, const std::vector<Row>& rows, bool wolff) {
    std::printf("\n%s\n", title);
    std::printf("%5s %5s | %8s %8s %8s | %9s %9s %9s | %5s %5s %5s | %5s %5s\n", "L", "steps",
                "update", "meas", "fft", "1 thr", "2 thr", "pair", "1thr", "2thr", "pair", "2/pr",
                "2/1");
    for (const Row& r : rows) {
        const double update = wolff ? r.cluster : r.sweep;
        const double one = wolff ? r.wolff_one : r.metropolis_one;
        const double two = wolff ? r.wolff_two : r.metropolis_two;
        const double pair = wolff ? r.wolff_pair : r.metropolis_pair;
        const double half = std::max(update, r.measurement);
        std::printf(
            "%5d %5d | %8.1f %8.1f %8.1f | %9.1f %9.1f %9.1f | %5.2f %5.2f %5.2f | %5.2f %5.2f\n",
            r.L, wolff ? r.wolff_steps : r.steps, update, r.measurement, r.transform, one, two,
            pair, one / half, two / half, pair / half, two / pair, two / one);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sides;
    for (int i = 1; i < argc; ++i) sides.push_back(std::atoi(argv[i]));
    if (sides.empty()) sides = {64, 256, 1024, 2048};

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("CPU: %s\n", first_line_of("/proc/cpuinfo", "model name").c_str());
    std::printf("cores this process may use: %d; OpenMP thread limit %d\n", CPU_COUNT(&cpus),
                omp_get_max_threads());
    std::printf("FFTW %s, plans FFTW_ESTIMATE; T = %.3f\n", fftw_version, T_critical);
    std::printf("load average at start: %s\n\n", load_average().c_str());
    if (CPU_COUNT(&cpus) < 2) std::printf("!! one core only: the second thread shares it\n\n");

    std::vector<Row> rows;
    for (int L : sides) {
        Ising2D model(L, 20240601u + L);
        // Towards equilibrium at T_c from the ordered state with Wolff clusters, untimed.
        model.compute_neighbors();
        model.energy = model.compute_energy();
        const double budget_end = now() + 6.0;
        for (int round = 0; round < 20 && now() < budget_end; ++round)
            model.do_step_wolff(T_critical, 0, 0);
        Row row;
        bench(model, row);
        rows.push_back(row);
        std::fprintf(stderr, "L = %d done\n", L);
    }

    std::printf(
        "us per step, best of interleaved rounds. update: the bare update (N Metropolis\n"
        "attempts, or the run's own Wolff clusters, unmeasured); meas: a measurement step alone\n"
        "(the pass over the spins with its sums, and the transform: what the second thread\n"
        "takes over), of which fft is the transform; 1 thr / 2 thr: a whole measured step,\n"
        "finish included, measured on the run's thread / on a second thread; pair: the two\n"
        "halves at once on two threads, with no hand-over. Ratios: over the longer half\n"
        "(update, meas) alone; 2/pr: two threads over the pair; 2/1: two threads over one.\n");
    print_table("Metropolis, T = 2.269, update: a sweep", rows, false);
    print_table("Wolff, T = 2.269, update: a cluster", rows, true);
    std::printf(
        "\ntargets (ratios from this run): with two threads, a measured step at most 1.15x "
        "its longer half\n");
    for (const Row& r : rows) {
        if (r.L != 256 && r.L != 1024) continue;
        const double metro = r.metropolis_two / std::max(r.sweep, r.measurement);
        const double wolff = r.wolff_two / std::max(r.cluster, r.measurement);
        std::printf("  L = %4d: Metropolis %5.2f %s, Wolff %5.2f %s   (the pair: %5.2f, %5.2f)\n",
                    r.L, metro, metro <= 1.15 ? "met" : "MISSED", wolff,
                    wolff <= 1.15 ? "met" : "MISSED",
                    r.metropolis_pair / std::max(r.sweep, r.measurement),
                    r.wolff_pair / std::max(r.cluster, r.measurement));
    }
    std::printf("load average at end: %s\n", load_average().c_str());
    if (!all_identical) {
        std::printf("\nFAILED: one and two threads did not give the same runs\n");
        return 1;
    }
    std::printf(
        "\none and two threads gave the same results, spins, energy and stream to the bit\n");
    return 0;
}
