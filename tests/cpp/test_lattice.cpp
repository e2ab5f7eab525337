/*
 * Checks the basic state of an Ising2D without making a run: construction, neighbour table,
 * energy, magnetization, random start and phase tables. A new object has its spins up but a zeroed
 * neighbour table, and compute_energy() follows that table as it stands, so compute_neighbors()
 * has to come first for the periodic lattice energy. Small integer energies are compared exactly.
 */
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

using ferrosim::Ising2D;
using ferrosim::Pcg32;

namespace {

void fill_checkerboard(Ising2D& model) {
    for (int y = 0; y < model.L; ++y)
        for (int x = 0; x < model.L; ++x) model.spins[y * model.L + x] = (x + y) % 2 == 0 ? 1 : -1;
}

}  // namespace

TEST(Lattice, fresh_object_is_all_up_with_zero_neighbour_table) {
    Ising2D model(5, 1);
    EXPECT_EQ(model.N, 25);
    // The stored energy is not computed by the constructor: it stays 0 although compute_energy()
    // gives -(25 * 4) / 2 = -50 below.
    EXPECT_EQ(model.energy, 0.0);
    EXPECT_EQ(model.get_configuration(), std::vector<int>(25, 1));
    EXPECT_EQ(model.neighbors, std::vector<std::int32_t>(100, 0));
    // Every neighbour entry names site 0, which is +1: the sum is 4 per site.
    EXPECT_EQ(model.compute_energy(), -50.0);
    EXPECT_EQ(model.magnetization(), 1.0);
    EXPECT_EQ(model.site_dist.a, 0);
    EXPECT_EQ(model.site_dist.b, 24);
    EXPECT_GT(model.correlation_workspace.bytes(), 0u);
}

TEST(Lattice, neighbour_table_wraps_periodically) {
    Ising2D model(3, 1);
    model.compute_neighbors();
    // Site 0 = (x 0, y 0): +x is 1, -x is 2, +y is 3, -y is 6.
    const std::vector<std::int32_t> site0 = {1, 2, 3, 6};
    // The last site wraps in both positive directions, +x to 6 and +y to 2. Its entries start at 4
    // * 8 = 32.
    const std::vector<std::int32_t> site8 = {6, 7, 2, 5};  // (x 2, y 2)
    EXPECT_EQ(std::vector<std::int32_t>(model.neighbors.begin(), model.neighbors.begin() + 4),
              site0);
    EXPECT_EQ(std::vector<std::int32_t>(model.neighbors.begin() + 32, model.neighbors.end()),
              site8);
}

TEST(Lattice, smallest_lattices_see_themselves_as_neighbours) {
    Ising2D one(1, 3);
    one.initialize_spins();
    EXPECT_EQ(one.neighbors, std::vector<std::int32_t>(4, 0));
    // The site is its own neighbour four times, so the energy is -4 / 2 = -2 whichever spin was
    // drawn, and flipping it changes nothing.
    EXPECT_EQ(one.energy, -2.0);
    one.spins[0] = static_cast<std::int8_t>(-one.spins[0]);
    EXPECT_EQ(one.compute_energy(), -2.0);

    Ising2D two(2, 3);
    two.compute_neighbors();
    // Site 1 = (x 1, y 0): both x-neighbours are site 0, both y-neighbours site 3.
    EXPECT_EQ(std::vector<std::int32_t>(two.neighbors.begin() + 4, two.neighbors.begin() + 8),
              (std::vector<std::int32_t>{0, 0, 3, 3}));
    // Opposite neighbours coincide but both count: 4 sites with 4 aligned entries, halved, give
    // -8.
    EXPECT_EQ(two.compute_energy(), -8.0);
}

TEST(Lattice, uniform_and_checkerboard_energies) {
    for (int L : {2, 4, 7, 16}) {
        Ising2D model(L, 9);
        model.compute_neighbors();
        const double N = L * L;
        EXPECT_EQ(model.compute_energy(), -2 * N) << L;
        EXPECT_EQ(model.magnetization(), 1.0) << L;
        for (auto& s : model.spins) s = -1;
        EXPECT_EQ(model.compute_energy(), -2 * N) << L;
        EXPECT_EQ(model.magnetization(), -1.0) << L;
        // On an odd side the pattern breaks at the wrap: for L = 7, columns 0 and 6 of a row have
        // equal spins, so the energy would not be 2N.
        if (L % 2 == 0) {
            fill_checkerboard(model);
            EXPECT_EQ(model.compute_energy(), 2 * N) << L;
            EXPECT_EQ(model.magnetization(), 0.0) << L;
        }
    }
}

TEST(Lattice, initialize_spins_consumes_one_output_per_site_plus_rejections) {
    for (unsigned seed : {0u, 1u, 42u}) {
        Ising2D model(8, seed);
        model.initialize_spins();
        // Replay the stream: an output of 2^32 - 2 or more is rejected and costs another.
        Pcg32 replay(seed);
        std::vector<int> expected;
        while (expected.size() < 64) {
            const std::uint32_t out = replay.next();
            if (out >= 4294967294u) continue;
            // Outputs from 0 to 2147483646 give -1 and those from 2147483647 to 4294967293 give
            // +1, an equal number each. Without the rejection above, 4294967294 would give a
            // quotient of 2.
            expected.push_back(out / 2147483647u == 1 ? 1 : -1);
        }
        EXPECT_EQ(model.get_configuration(), expected) << seed;
        EXPECT_EQ(model.rng.state, replay.state) << seed;
        EXPECT_EQ(model.energy, model.compute_energy()) << seed;
    }
}

TEST(Lattice, same_seed_gives_same_configuration) {
    Ising2D a(16, 77), b(16, 77), c(16, 78);
    a.initialize_spins();
    b.initialize_spins();
    c.initialize_spins();
    EXPECT_EQ(a.get_configuration(), b.get_configuration());
    EXPECT_NE(a.get_configuration(), c.get_configuration());
}

TEST(Lattice, phase_tables_hold_cosines_and_sines_of_the_smallest_wave_vector) {
    Ising2D model(4, 1);
    // Site 6 = (x 2, y 1): angle x * 2pi/4 = pi and y * 2pi/4 = pi/2.
    EXPECT_DOUBLE_EQ(model.cos_x[6], -1.0);
    // The double nearest to pi is not exactly pi, so its sine is about 1e-16 and not 0; the cosine
    // of pi / 2 behaves alike.
    EXPECT_NEAR(model.sin_x[6], 0.0, 1e-15);
    EXPECT_NEAR(model.cos_y[6], 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(model.sin_y[6], 1.0);
}

TEST(Lattice, side_outside_the_supported_range_is_refused) {
    // The smallest int is written as a difference because 2147483648 does not fit in an int. The
    // check must precede L * L, which overflows for 2147483647.
    for (int L : {0, -1, -2147483647 - 1, 23171, 2147483647}) {
        EXPECT_THROW(Ising2D(L, 1), std::invalid_argument) << L;
    }
    EXPECT_NO_THROW(Ising2D(1, 1));
}
