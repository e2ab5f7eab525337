/*
 * Checks compute_correlation() of Ising2D against hand-worked values and against direct sums over
 * the lattice. The tests set the spins through fill() or initialize_spins() and then compare bin
 * by bin. Bins run from 0 to L / 2 in integer division; a displacement belongs to the bin of its
 * minimum-image length rounded to the nearest integer, and lengths that round beyond L / 2 count
 * nowhere.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

using ferrosim::Ising2D;

namespace {

constexpr double transform_tolerance = 1e-12;

void fill(Ising2D& model, const std::function<int(int x, int y)>& spin) {
    for (int y = 0; y < model.L; ++y)
        for (int x = 0; x < model.L; ++x)
            model.spins[y * model.L + x] = static_cast<std::int8_t>(spin(x, y));
}

// (1/N) sum_x s(x) s(x + d) for the displacement of i rows and j columns, summed directly.
double direct_correlation(const Ising2D& model, int i, int j) {
    const int L = model.L;
    // Each product is +1 or -1, so the integer sum is exact and rounding enters only at the
    // division by N.
    long sum = 0;
    for (int y = 0; y < L; ++y)
        for (int x = 0; x < L; ++x)
            sum += model.spins[y * L + x] * model.spins[((y + i) % L) * L + (x + j) % L];
    return static_cast<double>(sum) / model.N;
}

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected) {
    // A size mismatch returns from this helper before the loop can index past the shorter vector;
    // the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t r = 0; r < expected.size(); ++r)
        EXPECT_NEAR(actual[r], expected[r], transform_tolerance) << "bin " << r;
}

}  // namespace

TEST(Correlation, single_site_is_exactly_one) {
    for (int spin : {1, -1}) {
        Ising2D model(1, 0);
        model.spins[0] = static_cast<std::int8_t>(spin);
        EXPECT_EQ(model.compute_correlation(), std::vector<double>{1.0});
    }
}

TEST(Correlation, uniform_lattices_are_one_in_every_bin) {
    for (int L : {2, 3, 4, 7, 16, 33}) {
        for (int spin : {1, -1}) {
            Ising2D model(L, 0);
            fill(model, [&](int, int) { return spin; });
            SCOPED_TRACE(L);
            expect_near_all(model.compute_correlation(), std::vector<double>(L / 2 + 1, 1.0));
        }
    }
}

// L = 4: bin 1 holds the 8 displacements of minimum image (0,1), (1,0), (1,1); bin 2 the 6
// of (2,0), (0,2), (1,2), (2,1); (2,2) rounds to 3 and is dropped. Column stripes make
// every class count differently, so a wrong count or a kept (2,2) changes the values.
TEST(Correlation, four_by_four_bins_checkerboard_and_stripes) {
    Ising2D model(4, 0);
    fill(model, [](int x, int y) { return (x + y) % 2 == 0 ? 1 : -1; });
    // The correlation is (-1)^(i + j). Bin 1 has 4 straight displacements at -1 and 4 diagonal at
    // +1, giving 0; bin 2 has 2 at +1 and 4 at -1, giving -2/6.
    expect_near_all(model.compute_correlation(), {1.0, 0.0, -1.0 / 3.0});
    fill(model, [](int x, int) { return x % 2 == 0 ? 1 : -1; });
    // Only the column offset j sets the sign. Bin 1 sums to 2 - 6 = -4 over 8 displacements, bin 2
    // to 4 - 2 = 2 over 6.
    expect_near_all(model.compute_correlation(), {1.0, -0.5, 1.0 / 3.0});
}

// Odd L = 5: offsets 3 and 4 are the images of 2 and 1, so the bins hold 1, 8 and 12
// displacements, and the 4 displacements of image (2,2) are dropped.
TEST(Correlation, odd_side_bins_follow_minimum_images) {
    const int L = 5;
    Ising2D model(L, 11);
    model.initialize_spins();
    const auto image = [](int i) { return i <= 2 ? i : L - i; };
    std::vector<double> sums(3, 0.0);
    std::vector<int> counts(3, 0);
    for (int i = 0; i < L; ++i) {
        for (int j = 0; j < L; ++j) {
            const int a = std::min(image(i), image(j)), b = std::max(image(i), image(j));
            // Sorted image pairs stand in for the rounded length: (1,2) has length 2.24 and goes
            // to bin 2, while (2,2) has 2.83, rounds to 3 and exceeds L / 2 = 2.
            const int bin = (a == 0 && b == 0) ? 0 : (b == 1) ? 1 : (a == 2) ? -1 : 2;
            if (bin < 0) continue;
            sums[bin] += direct_correlation(model, i, j);
            ++counts[bin];
        }
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 8, 12}));
    expect_near_all(model.compute_correlation(), {sums[0] / 1, sums[1] / 8, sums[2] / 12});
}

// Random configurations against a direct O(N^2) evaluation of the binned mean.
TEST(Correlation, random_configurations_match_direct_sums) {
    for (int L : {2, 3, 6, 7, 10, 16}) {
        Ising2D model(L, 100 + L);
        model.initialize_spins();
        const int half = L / 2;
        std::vector<double> expected(half + 1, 0.0);
        std::vector<int> counts(half + 1, 0);
        for (int i = 0; i < L; ++i) {
            for (int j = 0; j < L; ++j) {
                const int di = std::min(i, L - i), dj = std::min(j, L - j);
                // For L = 7, images (2,2) round from 2.83 to 3 and stay, while (2,3) round from
                // 3.61 to 4 and drop out. No tie can occur, since the square of a half-integer is
                // not an integer.
                const int r = static_cast<int>(std::lround(std::sqrt(di * di + dj * dj)));
                if (r > half) continue;
                expected[r] += direct_correlation(model, i, j);
                ++counts[r];
            }
        }
        // No count is zero, because displacement (r, 0) always lands in bin r.
        for (int r = 0; r <= half; ++r) expected[r] /= counts[r];
        SCOPED_TRACE(L);
        expect_near_all(model.compute_correlation(), expected);
    }
}

TEST(Correlation, repeated_calls_are_identical_and_leave_spins_alone) {
    Ising2D model(12, 5);
    model.initialize_spins();
    const std::vector<std::int8_t> spins = model.spins;
    const std::uint64_t state = model.rng.state;
    const std::vector<double> first = model.compute_correlation();
    // The second call must give equal values, so nothing left over from the first may affect it.
    const std::vector<double> second = model.compute_correlation();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 7u);
    EXPECT_NEAR(first[0], 1.0, transform_tolerance);
    EXPECT_EQ(model.spins, spins);
    EXPECT_EQ(model.rng.state, state);
}
