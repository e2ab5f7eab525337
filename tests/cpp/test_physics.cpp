#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

using ferrosim::Ising2D;

namespace {

struct Averages {
    double abs_m = 0, m2 = 0, E = 0, E2 = 0;
};

// Exact canonical averages of the periodic 4 x 4 lattice from all 2^16 configurations.
Averages exact_four_by_four(double T) {
    const int L = 4, N = 16;
    double Z = 0;
    Averages sum;
    for (int state = 0; state < (1 << N); ++state) {
        int s[N];
        for (int k = 0; k < N; ++k) s[k] = (state >> k) & 1 ? 1 : -1;
        int bonds = 0, M = 0;
        for (int y = 0; y < L; ++y)
            for (int x = 0; x < L; ++x) {
                const int k = y * L + x;
                bonds += s[k] * s[y * L + (x + 1) % L] + s[k] * s[((y + 1) % L) * L + x];
                M += s[k];
            }
        const double E = -bonds, m = static_cast<double>(M) / N;
        const double w = std::exp(-(E + 2.0 * N) / T);  // shifted by the ground state
        Z += w;
        sum.abs_m += w * std::fabs(m);
        sum.m2 += w * m * m;
        sum.E += w * E;
        sum.E2 += w * E * E;
    }
    return {sum.abs_m / Z, sum.m2 / Z, sum.E / Z, sum.E2 / Z};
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
        samples.push_back({model.mean_abs_mag, model.mean_m2, model.mean_E, model.mean_E2});
    }
    const auto check = [&](double Averages::*field, double expected, const char* name) {
        double mean = 0, var = 0;
        for (const Averages& a : samples) mean += a.*field;
        mean /= runs;
        for (const Averages& a : samples) var += (a.*field - mean) * (a.*field - mean);
        const double se = std::sqrt(var / (runs - 1) / runs);
        EXPECT_GT(se, 0.0) << name;
        EXPECT_LT(std::fabs(mean - expected), sigmas * se)
            << name << ": exact " << expected << ", simulated " << mean << " +- " << se;
        // The runs must also be precise enough for the comparison to mean something.
        EXPECT_LT(se, 0.01 * std::fabs(expected)) << name;
    };
    check(&Averages::abs_m, exact.abs_m, "|m|");
    check(&Averages::m2, exact.m2, "m^2");
    check(&Averages::E, exact.E, "E");
    check(&Averages::E2, exact.E2, "E^2");
}

}  // namespace

TEST(Physics, exact_enumeration_sanity) {
    // Far below T_c the lattice is ordered; far above, E approaches 0.
    const Averages cold = exact_four_by_four(0.1), hot = exact_four_by_four(1e6);
    EXPECT_NEAR(cold.abs_m, 1.0, 1e-12);
    EXPECT_NEAR(cold.E, -32.0, 1e-9);
    EXPECT_NEAR(hot.E, 0.0, 1e-3);
    EXPECT_NEAR(hot.m2, 1.0 / 16.0, 1e-4);  // independent spins: <m^2> = 1/N
}

TEST(Physics, metropolis_matches_exact_four_by_four_averages) {
    for (double T : {1.8, 2.269, 3.0}) {
        SCOPED_TRACE(T);
        expect_agreement(T, 12, 4.0, [T](Ising2D& model) { model.do_step_metropolis(T, 20000, 1600, 0); });
    }
}

TEST(Physics, wolff_matches_exact_four_by_four_averages) {
    for (double T : {1.8, 2.269, 3.0}) {
        SCOPED_TRACE(T);
        expect_agreement(T, 12, 4.0, [T](Ising2D& model) { model.do_step_wolff(T, 20000, 0); });
    }
}
