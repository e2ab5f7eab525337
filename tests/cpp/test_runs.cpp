/*
 * Checks Metropolis and Wolff runs on small lattices against results that can be worked out
 * separately. A copy of the model's generator, taken before a run, replays the draws the run
 * should make; extreme temperatures make acceptance certain or impossible; and a step-by-step
 * reference with the same seed covers the ordinary temperatures. The lattice has to be prepared
 * before a run, because Metropolis builds on the energy it finds. Comparisons are exact except
 * where rounding is expected, and the snapshot tests look at the files a run leaves behind.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/snapshots/snapshot_folder.hpp"
#include "literal_reference.hpp"
#include "test_helpers.hpp"

using ferrosim::Ising2D;
using ferrosim::Pcg32;
using ferrosim::SnapshotFolder;
using ferrosim::UniformInt;

namespace {

// All spins +1 as constructed, with the neighbour table and a consistent energy.
void make_uniform(Ising2D& model) {
    model.compute_neighbors();
    model.energy = model.compute_energy();
}

enum class RunKind { metropolis, wolff };

// equ_N reaches only Metropolis, where it counts single attempts. Wolff drops it and does a fixed
// 200 clusters before it measures, which is why the Wolff tests below replay 201 clusters for one
// step. The default hook is empty and leaves snapshots off, so callers can then pass an interval
// of 0.
void run(Ising2D& model, RunKind kind, double T, int N_steps, int equ_N, int interval,
         const ferrosim::SnapshotHook& snapshots = {}) {
    if (kind == RunKind::metropolis)
        model.do_step_metropolis(T, N_steps, equ_N, interval, {}, snapshots);
    else
        model.do_step_wolff(T, N_steps, interval, {}, snapshots);
}

// A sorted set, because a directory is listed in no particular order and the tests compare whole
// sets of names.
std::set<std::string> file_names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename());
    return names;
}

}  // namespace

// The site and the acceptance draw are taken on every attempt whatever the outcome, so
// the stream position after a run follows from the site draws alone.
TEST(MetropolisRun, consumes_one_site_and_one_real_draw_per_attempt) {
    struct Case {
        int L, N_steps, equ_N;
    };
    for (const Case c :
         {Case{1, 3, 5}, Case{4, 1, 0}, Case{4, 2, 16}, Case{5, 3, 37}, Case{16, 2, 1000}}) {
        Ising2D model(c.L, 77);
        model.initialize_spins();
        // Copied after initialize_spins, so the replay starts exactly where the run will, and by
        // value, so advancing it leaves the model alone.
        Pcg32 replay = model.rng;
        const UniformInt site(0, model.N - 1);
        // equ_N counts attempts but N_steps counts sweeps of N attempts: L = 5 with 3 steps and
        // equ_N = 37 gives 37 + 3 * 25 = 112.
        const long attempts = static_cast<long>(c.equ_N) + static_cast<long>(c.N_steps) * model.N;
        for (long a = 0; a < attempts; ++a) {
            // The site is drawn for its effect on the stream only. It has to go through
            // UniformInt, since a rejected output makes the draw longer than one output; the real
            // draw is always two outputs and can be skipped.
            site(replay);
            replay.advance(2);
        }
        model.do_step_metropolis(2.269, c.N_steps, c.equ_N, 0);
        SCOPED_TRACE(c.L);
        EXPECT_EQ(model.rng.state, replay.state);
    }
    // One sweep of 4 x 4 is 16 attempts of 3 outputs each (no site output is rejected
    // for this seed: a rejection would add one).
    Ising2D model(4, 9);
    model.initialize_spins();
    Pcg32 before = model.rng;
    model.do_step_metropolis(2.0, 1, 0, 0);
    before.advance(48);
    EXPECT_EQ(model.rng.state, before.state);
}

// Every weight is exactly 1.0 at such a T, so every attempt flips the spin it draws.
TEST(MetropolisRun, infinite_temperature_flips_every_drawn_site) {
    for (int L : {1, 2, 3, 8}) {
        Ising2D model(L, 5);
        model.initialize_spins();
        std::vector<std::int8_t> expected = model.spins;
        Pcg32 replay = model.rng;
        const UniformInt site(0, model.N - 1);
        const int equ_N = 13;
        // 13 equilibration attempts and two sweeps: 31 attempts at L = 3.
        for (long a = 0; a < equ_N + 2L * model.N; ++a) {
            const int k = site(replay);
            replay.advance(2);
            // A site drawn twice flips back, so the result depends on whether each site was drawn
            // an odd or even number of times.
            expected[k] = static_cast<std::int8_t>(-expected[k]);
        }
        // The energy change of one flip is at most 8 in size, and 8 / 1e300 is so far below the
        // precision of a double that the exponential is exactly 1.
        model.do_step_metropolis(1e300, 2, equ_N, 0);
        SCOPED_TRACE(L);
        // Five weights, one for each energy change a flip can cause: -8, -4, 0, 4 and 8.
        EXPECT_EQ(model.boltzmann_weights, std::vector<double>(5, 1.0));
        EXPECT_EQ(model.spins, expected);
        EXPECT_EQ(model.energy, model.compute_energy());
    }
}

// With p = 1 the cluster is the whole aligned lattice: one seed draw and N - 1 bond tests,
// each joining a new site; the whole lattice flips at every cluster.
TEST(WolffRun, zero_temperature_flips_the_whole_uniform_lattice) {
    for (int L : {2, 3, 8}) {
        Ising2D model(L, 21);
        make_uniform(model);
        Pcg32 replay = model.rng;
        const UniformInt site(0, model.N - 1);
        // 200 equilibration clusters and the single measured one. The odd total is what leaves the
        // lattice at -1.
        for (int c = 0; c < 201; ++c) {
            site(replay);
            // Two outputs for each bond test: at L = 3 the 8 tests take 16 outputs after the seed
            // draw. A site that has joined is already flipped and no longer aligned, so it is not
            // tested again.
            replay.advance(2 * static_cast<std::uint64_t>(model.N - 1));
        }
        // p is 1 - exp(-2 / T); exp(-200) is far below the rounding of 1, so p is exactly 1.
        model.do_step_wolff(0.01, 1, 0);
        SCOPED_TRACE(L);
        EXPECT_EQ(model.rng.state, replay.state);
        EXPECT_EQ(model.spins, std::vector<std::int8_t>(model.N, -1));  // 201 flips from +1
        EXPECT_EQ(model.energy, -2.0 * model.N);
        EXPECT_EQ(model.results.mean_abs_mag, 1.0);
    }
}

// With p = 0 no bond test succeeds: every cluster is its seed, and each aligned neighbour
// of the seed costs one real draw.
TEST(WolffRun, infinite_temperature_flips_only_the_seeds) {
    for (int L : {1, 2, 5, 8}) {
        Ising2D model(L, 8);
        model.initialize_spins();
        std::vector<std::int8_t> expected = model.spins;
        Pcg32 replay = model.rng;
        const UniformInt site(0, model.N - 1);
        // 200 equilibration clusters and 3 measured ones.
        for (int c = 0; c < 203; ++c) {
            const int k = site(replay);
            const int a = expected[k];
            // The seed flips before its neighbours are compared. At L = 1 all four neighbours are
            // the seed itself, so none is aligned any more and no draw is made. At L = 2 opposite
            // neighbours are the same site, and an aligned one costs two draws.
            expected[k] = static_cast<std::int8_t>(-a);
            for (int e = 0; e < 4; ++e)
                if (expected[model.neighbors[4 * k + e]] == a) replay.advance(2);
        }
        model.do_step_wolff(1e300, 3, 0);
        SCOPED_TRACE(L);
        EXPECT_EQ(model.spins, expected);
        EXPECT_EQ(model.rng.state, replay.state);
        EXPECT_EQ(model.energy, model.compute_energy());
    }
}

TEST(Runs, energy_matches_the_configuration_after_every_run) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        for (int L : {1, 2, 3, 8, 17}) {
            for (double T : {0.5, 2.269, 5.0}) {
                Ising2D model(L, 1000 + L);
                model.initialize_spins();
                model.energy = 12345.0;  // Wolff recomputes; Metropolis needs a consistent start
                if (kind == RunKind::metropolis) model.energy = model.compute_energy();
                run(model, kind, T, 5, 3 * model.N, 0);
                EXPECT_EQ(model.energy, model.compute_energy()) << "L " << L << " T " << T;
                // Continues from the state the first run left, with no energy reset, so an energy
                // left wrong by that run would show here too.
                run(model, kind, T, 2, 7, 0);
                EXPECT_EQ(model.energy, model.compute_energy()) << "L " << L << " T " << T;
            }
        }
    }
}

// A 1 x 1 lattice flips at every attempt at high T, and its energy stays at -2.
TEST(MetropolisRun, single_site_keeps_its_energy) {
    Ising2D model(1, 4);
    model.initialize_spins();
    const int before = model.spins[0];
    model.do_step_metropolis(1e300, 3, 0, 0);  // 3 attempts in all
    EXPECT_EQ(model.spins[0], -before);
    // The site is its own neighbour on every side, so a flip never changes its alignment: two
    // bonds of -1 each, whatever the spin.
    EXPECT_EQ(model.energy, -2.0);
    EXPECT_EQ(model.results.mean_E, -2.0);
    EXPECT_EQ(model.results.mean_abs_mag, 1.0);
    EXPECT_EQ(model.results.correlation_length, 0.0);
    ASSERT_EQ(model.results.correlation_function.size(), 1u);
    EXPECT_NEAR(model.results.correlation_function[0], 0.0, 1e-15);
}

// Uniform configurations at every measurement: the moments are exactly 1, the
// fluctuations exactly 0, and the structure factor is rounding noise.
TEST(Runs, finish_on_uniform_configurations) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        for (int L : {2, 7, 16}) {
            Ising2D model(L, 3);
            make_uniform(model);
            // The two kinds stay uniform in different ways. Metropolis would need a weight of
            // exp(-800), which underflows to 0, so no spin flips; Wolff flips the whole lattice at
            // each cluster, which changes only the sign of the magnetization.
            run(model, kind, 0.01, 6, 2 * model.N, 0);
            SCOPED_TRACE(L);
            EXPECT_EQ(model.results.mean_abs_mag, 1.0);
            EXPECT_EQ(model.results.mean_m2, 1.0);
            EXPECT_EQ(model.results.mean_m4, 1.0);
            EXPECT_EQ(model.results.mean_E, -2.0 * model.N);
            EXPECT_EQ(model.results.mean_E2, 4.0 * model.N * model.N);
            // 1 - m4 / (3 * m2 * m2) with both moments 1 gives 2/3, which a double cannot hold
            // exactly, hence the tolerance.
            EXPECT_NEAR(model.results.binder, 2.0 / 3.0, std::numeric_limits<double>::epsilon());
            EXPECT_EQ(model.results.susceptibility, 0.0);
            EXPECT_EQ(model.results.specific_heat, 0.0);
            EXPECT_EQ(model.results.correlation_length, 0.0);
            // One value for each distance from 0 to L / 2, rounded down: 4 values at L = 7 and 9
            // at L = 16.
            ASSERT_EQ(model.results.correlation_function.size(),
                      static_cast<std::size_t>(L / 2 + 1));
            for (double g : model.results.correlation_function) EXPECT_NEAR(g, 0.0, 1e-12);
        }
    }
}

// With zero measured steps the run still succeeds and replaces the results: averages become NaN,
// while the correlation length is 0 and the correlation function keeps its usual length. A caller
// has to test with isnan to notice an empty run.
TEST(Runs, no_measurement_steps_give_not_a_number) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        Ising2D model(7, 3);
        model.initialize_spins();
        run(model, kind, 2.0, 0, 10, 0);
        EXPECT_TRUE(std::isnan(model.results.mean_abs_mag));
        EXPECT_TRUE(std::isnan(model.results.binder));
        EXPECT_TRUE(std::isnan(model.results.susceptibility));
        EXPECT_TRUE(std::isnan(model.results.specific_heat));
        EXPECT_EQ(model.results.correlation_length, 0.0);
        ASSERT_EQ(model.results.correlation_function.size(), 4u);
        for (double g : model.results.correlation_function) EXPECT_TRUE(std::isnan(g));
    }
}

TEST(Runs, same_seed_gives_the_same_trajectory) {
    Ising2D a(12, 99), b(12, 99);
    // The kinds are mixed on purpose, so that the generator, spins and energy handed from one kind
    // of run to the other are covered as well.
    for (Ising2D* model : {&a, &b}) {
        model->initialize_spins();
        model->do_step_metropolis(2.5, 4, 50, 0);
        model->do_step_wolff(2.269, 5, 0);
        model->do_step_metropolis(1.5, 3, 0, 0);
    }
    expect_lattices_and_results_equal_bitwise(a, b);
    EXPECT_EQ(a.results.correlation_function, b.results.correlation_function);
    Ising2D c(12, 100);
    c.initialize_spins();
    c.do_step_metropolis(2.5, 4, 50, 0);
    EXPECT_NE(c.spins, a.spins);
}

TEST(Runs, snapshots_come_at_multiples_of_the_interval) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        TempDir dir;
        Ising2D model(4, 2);
        model.initialize_spins();
        // Separate folders, so files from the first run cannot be counted for the second.
        const std::string a = dir.path() + "/a", b = dir.path() + "/b";
        std::filesystem::create_directory(a);
        // Only measured steps are numbered, from 0 to 9 here, so the 5 equilibration attempts
        // write nothing. The temporary folder object lives until the run returns, as both are in
        // one full expression.
        run(model, kind, 2.0, 10, 5, 3, SnapshotFolder(a).hook());
        EXPECT_EQ(file_names(a),
                  (std::set<std::string>{"step_0.npy", "step_3.npy", "step_6.npy", "step_9.npy"}));
        std::filesystem::create_directory(b);
        // An interval longer than the run still gives one file, since step 0 is a multiple of any
        // interval.
        run(model, kind, 2.0, 10, 5, 11, SnapshotFolder(b).hook());
        EXPECT_EQ(file_names(b), std::set<std::string>{"step_0.npy"});
    }
}

// The last snapshot holds the configuration the run ends with.
TEST(Runs, snapshot_holds_the_measured_configuration) {
    TempDir dir;
    Ising2D model(5, 2);
    model.initialize_spins();
    const SnapshotFolder folder(dir.path());
    // Four steps are numbered 0 to 3, so with interval 3 the last step is also a snapshot step and
    // can be compared with the final spins.
    model.do_step_metropolis(2.0, 4, 0, 3, {}, folder.hook());
    std::ifstream in(dir.path() + "/step_3.npy", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An 80-byte header, then 25 spins widened from 8 to 32 bits, 4 bytes each.
    ASSERT_EQ(bytes.size(), 80u + 100u);
    for (int k = 0; k < 25; ++k) {
        std::int32_t v;
        std::memcpy(&v, &bytes[80 + 4 * k], 4);
        EXPECT_EQ(v, model.spins[k]) << k;
    }
}

TEST(Runs, interval_below_one_with_snapshots_on_is_refused_before_any_update) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        for (int interval : {0, -3}) {
            TempDir dir;
            Ising2D model(6, 2);
            model.initialize_spins();
            const SnapshotFolder folder(dir.path());
            const std::vector<std::int8_t> spins = model.spins;
            const std::uint64_t state = model.rng.state;
            EXPECT_THROW(run(model, kind, 2.0, 5, 10, interval, folder.hook()),
                         std::invalid_argument);
            EXPECT_EQ(model.spins, spins);
            EXPECT_EQ(model.rng.state, state);
            // The weights are still empty, so the interval is refused before the run even prepares
            // its tables.
            EXPECT_TRUE(model.boltzmann_weights.empty());
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
        }
    }
    // Snapshots off (no hook): the interval is never used.
    Ising2D model(6, 2);
    model.initialize_spins();
    EXPECT_NO_THROW(model.do_step_metropolis(2.0, 3, 0, 0));
    EXPECT_NO_THROW(model.do_step_wolff(2.0, 3, -1));
}

TEST(Runs, unwritable_snapshot_fails_the_run) {
    TempDir dir;
    Ising2D model(4, 2);
    model.initialize_spins();
    // The subfolder is never created, so the snapshot of step 0 already fails.
    const SnapshotFolder folder(dir.path() + "/missing");
    EXPECT_THROW(model.do_step_metropolis(2.0, 3, 0, 1, {}, folder.hook()), std::runtime_error);
    // The error leaves the run after spins may have changed, and the energy must still match them.
    EXPECT_EQ(model.energy, model.compute_energy());
}

// The runs against the step-by-step algorithm: same stream, configurations, energies and
// results. The run's correlation function, made from the summed power spectra with one
// inverse transform, agrees with the mean of the per-step functions to rounding.
TEST(Runs, bit_identical_to_the_literal_algorithm) {
    struct Case {
        int L;
        double T;
        int N_steps, equ_N;
    };
    std::vector<Case> cases = {
        {3, 1.0, 4, 0}, {33, 1.8, 3, 1000}, {5, 1e300, 3, 7}, {6, 0.01, 3, 5}};
    // Odd, even and power-of-two sizes, down to lattices whose neighbours coincide, each with
    // three sweeps' worth of equilibration attempts.
    for (int L : {1, 2, 4, 5, 7, 16, 64})
        for (int N_steps : {1, 2, 1000}) cases.push_back({L, 2.269, N_steps, 3 * L * L});
    for (const Case c : cases) {
        for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
            Ising2D fast(c.L, 500 + c.L), reference(c.L, 500 + c.L);
            fast.initialize_spins();
            reference.initialize_spins();
            // The second pass starts from what the first left, so a difference in carried-over
            // state would show even if one run alone agreed.
            for (int repeat = 0; repeat < 2; ++repeat) {
                run(fast, kind, c.T, c.N_steps, c.equ_N, 0);
                if (kind == RunKind::metropolis)
                    literal::metropolis_run(reference, c.T, c.N_steps, c.equ_N, 0);
                else
                    literal::wolff_run(reference, c.T, c.N_steps, 0);
                SCOPED_TRACE("L " + std::to_string(c.L) + " T " + std::to_string(c.T) + " steps " +
                             std::to_string(c.N_steps) +
                             (kind == RunKind::metropolis ? " metropolis" : " wolff"));
                expect_lattices_and_results_equal_bitwise(fast, reference);
                // Must stop the test on a mismatch, because the loop below indexes both vectors by
                // the length of one.
                ASSERT_EQ(fast.results.correlation_function.size(),
                          reference.results.correlation_function.size());
                for (std::size_t r = 0; r < fast.results.correlation_function.size(); ++r)
                    EXPECT_NEAR(fast.results.correlation_function[r],
                                reference.results.correlation_function[r], 1e-12);
            }
        }
    }
}
