// Runs that measure on a second thread beside the next update give the results, spins,
// energy and stream of the one-thread run to the bit, and leave no thread behind.

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/measurement_thread.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/snapshots/snapshot_folder.hpp"
#include "test_helpers.hpp"
#include "thread_count.hpp"

using ferrosim::Ising2D;
using ferrosim::MeasurementOverlap;
using ferrosim::overlaps_measurements;
using ferrosim::RunInterruption;

namespace {

enum class RunKind { metropolis, wolff };

// Records the most threads the process had at any poll of a run: the polls come on the
// run's own thread while the second thread, if any, is alive.
struct ThreadWatch {
    int most = 0;
    RunInterruption hook() {
        return RunInterruption(
            [](const void* c) {
                auto* self = static_cast<ThreadWatch*>(const_cast<void*>(c));
                const int now = threads_of_this_process();
                if (now > self->most) self->most = now;
                return false;
            },
            this);
    }
};

void run(Ising2D& model, RunKind kind, int N_steps, const RunInterruption& interruption = {},
         const ferrosim::SnapshotHook& snapshots = {}) {
    if (kind == RunKind::metropolis)
        model.do_step_metropolis(2.269, N_steps, 2 * model.N, 1, interruption, snapshots);
    else
        model.do_step_wolff(2.269, N_steps, 1, interruption, snapshots);
}

void expect_bits_equal(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(MeasurementOverlap, second_thread_gives_the_one_thread_results_to_the_bit) {
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        for (int L : {1, 2, 3, 4, 5, 7, 8, 16, 33, 64}) {
            Ising2D one(L, 900 + L), two(L, 900 + L);
            one.measurement_overlap = MeasurementOverlap::off;
            two.measurement_overlap = MeasurementOverlap::always;
            one.initialize_spins();
            two.initialize_spins();
            // Repeated runs on one object, each starting from where the last one ended.
            for (int N_steps : {0, 1, 2, 1000, 2}) {
                SCOPED_TRACE("L " + std::to_string(L) + " steps " + std::to_string(N_steps) +
                             (kind == RunKind::metropolis ? " metropolis" : " wolff"));
                run(one, kind, N_steps);
                run(two, kind, N_steps);
                expect_lattices_and_results_equal_bitwise(one, two);
                expect_bits_equal(one.results.correlation_function,
                                  two.results.correlation_function);
            }
        }
    }
}

TEST(MeasurementOverlap, snapshots_hold_the_measured_configurations) {
    TempDir dir;
    for (MeasurementOverlap setting : {MeasurementOverlap::off, MeasurementOverlap::always}) {
        const std::string sub = dir.path() + (setting == MeasurementOverlap::off ? "/one" : "/two");
        std::filesystem::create_directories(sub);
        Ising2D model(16, 3);
        model.measurement_overlap = setting;
        model.initialize_spins();
        const ferrosim::SnapshotFolder folder(sub);
        model.do_step_metropolis(1.5, 20, 0, 4, {}, folder.hook());
    }
    for (int step = 0; step < 20; step += 4) {
        const std::string name = "/step_" + std::to_string(step) + ".npy";
        const std::string one = file_bytes(dir.path() + "/one" + name);
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(one, file_bytes(dir.path() + "/two" + name)) << name;
    }
}

// The thread lives while its run measures and is gone when the run ends, whether the run
// finished, was interrupted, or failed on its own thread while the second one worked.
TEST(MeasurementOverlap, second_thread_ends_with_its_run) {
    TempDir dir;
    for (RunKind kind : {RunKind::metropolis, RunKind::wolff}) {
        SCOPED_TRACE(kind == RunKind::metropolis ? "metropolis" : "wolff");
        Ising2D model(64, 5);
        model.measurement_overlap = MeasurementOverlap::always;
        model.initialize_spins();
        const int before = threads_after_a_first_thread();

        ThreadWatch watch;
        run(model, kind, 2000, watch.hook());
        EXPECT_EQ(watch.most, before + 1);
        EXPECT_TRUE(threads_return_to(before));

        std::atomic<bool> stop{true};
        EXPECT_THROW(run(model, kind, 1 << 30, RunInterruption::when_set(stop)),
                     ferrosim::RunInterrupted);
        EXPECT_TRUE(threads_return_to(before));
        EXPECT_EQ(model.energy, model.compute_energy());

        // The first snapshot fails, after the step has been handed to the second thread.
        const ferrosim::SnapshotFolder missing(dir.path() + "/missing");
        EXPECT_THROW(run(model, kind, 1000, {}, missing.hook()), std::runtime_error);
        EXPECT_TRUE(threads_return_to(before));
        EXPECT_EQ(model.energy, model.compute_energy());
        for (std::int8_t s : model.spins) ASSERT_TRUE(s == 1 || s == -1);
    }
}

// The ring of slots, filled to the last slot before the thread reads the first one: every
// step still reaches the work once, in order, with its own spins and energy.
TEST(MeasurementOverlap, every_handed_step_is_measured_once_in_order_with_its_spins) {
    using ferrosim::MeasurementThread;
    for (std::size_t sites : {std::size_t{3}, std::size_t{1} << 21}) {
        SCOPED_TRACE("sites " + std::to_string(sites));
        const auto slots = static_cast<int>(MeasurementThread::slot_count_for(sites));
        struct Seen {
            std::atomic<int> handed{0};
            int gate = 0;
            std::size_t sites = 0;
            std::vector<double> energies;
            std::vector<int> spin_sums;
            int transforms = 0;
        } seen;
        seen.gate = slots;
        seen.sites = sites;
        const MeasurementThread::StepWork work{
            [](void* c, const std::int8_t* spins, double energy) {
                auto& s = *static_cast<Seen*>(c);
                // The first step waits until the run has filled every slot.
                while (s.energies.empty() && s.handed.load() < s.gate) std::this_thread::yield();
                int sum = 0;
                for (std::size_t i = 0; i < s.sites; ++i) sum += spins[i];
                s.energies.push_back(energy);
                s.spin_sums.push_back(sum);
            },
            [](void* c) { ++static_cast<Seen*>(c)->transforms; }, &seen};
        const int steps = 3 * slots + 1;
        {
            MeasurementThread thread(sites, work);
            std::vector<std::int8_t> spins(sites);
            for (int step = 0; step < steps; ++step) {
                // Step k holds k spins +1 at its start, the rest -1.
                for (std::size_t i = 0; i < sites; ++i)
                    spins[i] = i < static_cast<std::size_t>(step) % sites ? 1 : -1;
                thread.hand_over(spins.data(), 0.5 * step);
                seen.handed.store(step + 1);
            }
            thread.finish();
        }
        ASSERT_EQ(seen.energies.size(), static_cast<std::size_t>(steps));
        EXPECT_EQ(seen.transforms, steps);
        for (int step = 0; step < steps; ++step) {
            EXPECT_EQ(seen.energies[step], 0.5 * step) << step;
            const int up = static_cast<int>(static_cast<std::size_t>(step) % sites);
            EXPECT_EQ(seen.spin_sums[step], 2 * up - static_cast<int>(sites)) << step;
        }
    }
}

// Small lattices get a deep ring, large ones keep two slots; the slots beyond two stay
// within their memory limit.
TEST(MeasurementOverlap, slot_ring_deep_for_small_spins_and_bounded_in_memory) {
    using ferrosim::MeasurementThread;
    EXPECT_EQ(MeasurementThread::slot_count_for(256 * 256), MeasurementThread::most_slots);
    EXPECT_EQ(MeasurementThread::slot_count_for(std::size_t{4096} * 4096), 2u);
    for (std::size_t side : {1, 128, 512, 724, 1024, 2048, 4096}) {
        const std::size_t sites = side * side;
        const std::size_t slots = MeasurementThread::slot_count_for(sites);
        EXPECT_GE(slots, 2u) << side;
        EXPECT_LE(slots, MeasurementThread::most_slots) << side;
        EXPECT_LE((slots - 2) * sites, MeasurementThread::slot_bytes_beyond_two) << side;
    }
}

TEST(MeasurementOverlap, second_thread_only_where_a_core_is_spare_and_it_pays) {
    using M = MeasurementOverlap;
    const int big = ferrosim::overlap_min_side;
    struct Case {
        M setting;
        int L, N_steps;
        bool expected;
    } cases[] = {
        {M::always, 1, 1, true},
        {M::always, 64, 0, false},
        {M::off, 1024, 1000, false},
        {M::spare_core, big, 2, true},
        {M::spare_core, big - 1, 1000, false},
        {M::spare_core, 1024, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overlaps_measurements(c.setting, c.L, c.N_steps), c.expected)
            << static_cast<int>(c.setting) << " L " << c.L << " steps " << c.N_steps;

    // A direct call follows OpenMP's thread limit, and no thread of a team takes another.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_FALSE(overlaps_measurements(M::automatic, 1024, 1000));
    omp_set_num_threads(2);
    EXPECT_TRUE(overlaps_measurements(M::automatic, 1024, 1000));
    EXPECT_FALSE(overlaps_measurements(M::automatic, big - 1, 1000));
    bool in_team = true;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        in_team = overlaps_measurements(M::automatic, 1024, 1000);
    }
    EXPECT_FALSE(in_team);
    omp_set_num_threads(threads);

    // And the run measures where the rule says.
    Ising2D model(big, 1);
    model.measurement_overlap = M::spare_core;
    EXPECT_TRUE(ferrosim::RunMeasurement(model, 2).on_second_thread());
    model.measurement_overlap = M::off;
    EXPECT_FALSE(ferrosim::RunMeasurement(model, 2).on_second_thread());
}
