#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

using ferrosim::Ising2D;

namespace {

struct Averages {
    double abs_m = 0, m2 = 0, E = 0, E2 = 0;
    double G0 = 0, G1 = 0, G2 = 0;  // connected correlation, with the mean of |m|
    double xi = 0;                  // second-moment correlation length
};

// Exact canonical averages of the periodic 4 x 4 lattice from all 2^16 configurations.
// The correlation function is summed in real space, displacement by displacement: bin 0
// holds (0,0); bin 1 the 8 displacements of minimum image (0,1), (1,0), (1,1); bin 2 the 6
// of (0,2), (2,0), (1,2), (2,1); (2,2) has length 2.83 and lies beyond the last bin.
Averages exact_four_by_four(double T) {
    const int L = 4, N = 16;
    const double pi = 3.141592653589793;
    const auto bin_of = [](int di, int dj) {
        const int a = std::min(di, 4 - di), b = std::min(dj, 4 - dj);
        if (a == 2 && b == 2) return -1;
        return a + b == 0 ? 0 : std::max(a, b);
    };
    const double bin_size[3] = {1, 8, 6};
    double Z = 0, C[3] = {0, 0, 0}, S = 0;
    Averages sum;
    for (int state = 0; state < (1 << N); ++state) {
        int s[N];
        for (int k = 0; k < N; ++k) s[k] = (state >> k) & 1 ? 1 : -1;
        int bonds = 0, M = 0;
        double cx = 0, sx = 0, cy = 0, sy = 0;
        for (int y = 0; y < L; ++y)
            for (int x = 0; x < L; ++x) {
                const int k = y * L + x;
                bonds += s[k] * s[y * L + (x + 1) % L] + s[k] * s[((y + 1) % L) * L + x];
                M += s[k];
                cx += s[k] * std::cos(2 * pi * x / L);
                sx += s[k] * std::sin(2 * pi * x / L);
                cy += s[k] * std::cos(2 * pi * y / L);
                sy += s[k] * std::sin(2 * pi * y / L);
            }
        double c[3] = {0, 0, 0};
        for (int di = 0; di < L; ++di)
            for (int dj = 0; dj < L; ++dj) {
                const int bin = bin_of(di, dj);
                if (bin < 0) continue;
                int pairs = 0;
                for (int y = 0; y < L; ++y)
                    for (int x = 0; x < L; ++x)
                        pairs += s[y * L + x] * s[((y + di) % L) * L + (x + dj) % L];
                c[bin] += static_cast<double>(pairs) / N / bin_size[bin];
            }
        const double E = -bonds, m = static_cast<double>(M) / N;
        const double w = std::exp(-(E + 2.0 * N) / T);  // shifted by the ground state
        Z += w;
        sum.abs_m += w * std::fabs(m);
        sum.m2 += w * m * m;
        sum.E += w * E;
        sum.E2 += w * E * E;
        for (int r = 0; r < 3; ++r) C[r] += w * c[r];
        S += w * 0.5 * ((cx * cx + sx * sx) + (cy * cy + sy * sy)) / N;
    }
    Averages exact{sum.abs_m / Z, sum.m2 / Z, sum.E / Z, sum.E2 / Z};
    const double abs_m2 = exact.abs_m * exact.abs_m;
    exact.G0 = C[0] / Z - abs_m2;
    exact.G1 = C[1] / Z - abs_m2;
    exact.G2 = C[2] / Z - abs_m2;
    exact.xi = std::sqrt(N * exact.m2 / (S / Z) - 1) / (2 * std::sin(pi / L));
    return exact;
}

// Runs `runs` independent fixed-seed simulations and checks that the mean of their
// averages lies within `sigmas` standard errors (estimated from their spread) of the
// exact value. Deterministic: the seeds are fixed.
template <class Simulate>
void expect_agreement(double T, int runs, double sigmas, Simulate simulate) {
    const Averages exact = exact_four_by_four(T);
    std::vector<Averages> samples;
    for (int r = 0; r < runs; ++r) {
        Ising2D model(4, 2024u + 31u * r);
        model.initialize_spins();
        simulate(model);
        const ferrosim::RunResults& results = model.results;
        ASSERT_EQ(results.correlation_function.size(), 3u);
        samples.push_back({results.mean_abs_mag, results.mean_m2, results.mean_E, results.mean_E2,
                           results.correlation_function[0], results.correlation_function[1],
                           results.correlation_function[2], results.correlation_length});
    }
    // `scale`: the size of the quantity that the error bar must be small against.
    const auto check = [&](double Averages::*field, double expected, double scale,
                           const char* name) {
        double mean = 0, var = 0;
        for (const Averages& a : samples) mean += a.*field;
        mean /= runs;
        for (const Averages& a : samples) var += (a.*field - mean) * (a.*field - mean);
        const double se = std::sqrt(var / (runs - 1) / runs);
        EXPECT_GT(se, 0.0) << name;
        EXPECT_LT(std::fabs(mean - expected), sigmas * se)
            << name << ": exact " << expected << ", simulated " << mean << " +- " << se;
        // The runs must also be precise enough for the comparison to mean something.
        EXPECT_LT(se, 0.01 * scale) << name;
    };
    check(&Averages::abs_m, exact.abs_m, exact.abs_m, "|m|");
    check(&Averages::m2, exact.m2, exact.m2, "m^2");
    check(&Averages::E, exact.E, std::fabs(exact.E), "E");
    check(&Averages::E2, exact.E2, exact.E2, "E^2");
    // Correlations lie in [-1, 1]; G(0) = 1 - <|m|>^2 ties them to the moments above.
    check(&Averages::G0, exact.G0, 1.0, "G(0)");
    check(&Averages::G1, exact.G1, 1.0, "G(1)");
    check(&Averages::G2, exact.G2, 1.0, "G(2)");
    check(&Averages::xi, exact.xi, exact.xi, "xi");
}

}  // namespace

TEST(Physics, exact_enumeration_sanity) {
    // Far below T_c the lattice is ordered; far above, E approaches 0.
    const Averages cold = exact_four_by_four(0.1), hot = exact_four_by_four(1e6);
    EXPECT_NEAR(cold.abs_m, 1.0, 1e-12);
    EXPECT_NEAR(cold.E, -32.0, 1e-9);
    EXPECT_NEAR(hot.E, 0.0, 1e-3);
    EXPECT_NEAR(hot.m2, 1.0 / 16.0, 1e-4);  // independent spins: <m^2> = 1/N
    // Ordered: every pair is aligned, so the plain correlation is 1 in every bin.
    for (double g : {cold.G0, cold.G1, cold.G2})
        EXPECT_NEAR(g, 1.0 - cold.abs_m * cold.abs_m, 1e-12);
    // Independent spins: only the zero displacement correlates, and S = <m^2> N = 1.
    EXPECT_NEAR(hot.G1 + hot.abs_m * hot.abs_m, 0.0, 1e-4);
    EXPECT_NEAR(hot.G2 + hot.abs_m * hot.abs_m, 0.0, 1e-4);
    EXPECT_NEAR(hot.xi, 0.0, 0.02);
}

TEST(Physics, metropolis_matches_exact_four_by_four_averages) {
    for (double T : {1.8, 2.269, 3.0}) {
        SCOPED_TRACE(T);
        expect_agreement(T, 12, 4.0,
                         [T](Ising2D& model) { model.do_step_metropolis(T, 20000, 1600, 0); });
    }
}

TEST(Physics, wolff_matches_exact_four_by_four_averages) {
    for (double T : {1.8, 2.269, 3.0}) {
        SCOPED_TRACE(T);
        expect_agreement(T, 12, 4.0, [T](Ising2D& model) { model.do_step_wolff(T, 20000, 0); });
    }
}
