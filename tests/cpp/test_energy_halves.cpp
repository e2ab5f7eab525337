#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/energy_halves.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/pcg32.hpp"
#include "ferrosim/model/uniform_real.hpp"

namespace ferrosim {
namespace {

HalvesComparison compared(const std::vector<double>& energies) {
    EnergyHalves halves(static_cast<int>(energies.size()));
    for (double E : energies) halves.add(E);
    return halves.compared();
}

// Independent noise of spread 1 around `level`, from a fixed stream.
std::vector<double> noise(int n, double level, unsigned seed) {
    Pcg32 rng(seed);
    UniformReal unit(0.0, 1.0);
    std::vector<double> E(static_cast<std::size_t>(n));
    for (double& e : E) e = level + std::sqrt(12.0) * (unit(rng) - 0.5);
    return E;
}

TEST(EnergyHalves, TooFewStepsAreNotJudged) {
    std::vector<double> E(63, 0.0);
    for (std::size_t i = 32; i < E.size(); ++i) E[i] = -100.0;
    EXPECT_FALSE(compared(E).judged);
    EXPECT_FALSE(compared(E).disagree());
    EXPECT_TRUE(compared(std::vector<double>(64, -8.0)).judged);
}

TEST(EnergyHalves, BlocksCoverTheFirstStepsAndIgnoreTheRest) {
    // 100 steps: 32 blocks of 3, steps 96 .. 99 left out, whatever they hold.
    std::vector<double> E(100, 4.0);
    for (std::size_t i = 48; i < 96; ++i) E[i] = 2.0;
    for (std::size_t i = 96; i < 100; ++i) E[i] = 1e9;
    const HalvesComparison c = compared(E);
    EXPECT_EQ(c.first_mean, 4.0);
    EXPECT_EQ(c.second_mean, 2.0);
    EXPECT_EQ(c.second_error, 0.0);
    EXPECT_TRUE(std::isinf(c.separation()));
    EXPECT_TRUE(c.disagree());
}

TEST(EnergyHalves, ConstantOrStationaryEnergiesAgree) {
    const HalvesComparison constant = compared(std::vector<double>(1000, -2.0));
    EXPECT_TRUE(constant.judged);
    EXPECT_EQ(constant.separation(), 0.0);
    for (unsigned seed = 1; seed <= 50; ++seed) {
        const HalvesComparison c = compared(noise(2000, -3.0, seed));
        EXPECT_LT(c.separation(), 6.0) << "seed " << seed;
        EXPECT_FALSE(c.disagree());
    }
}

// A first half that starts far off, as a lattice still relaxing from a random start.
TEST(EnergyHalves, ARelaxingStartDisagrees) {
    std::vector<double> E = noise(2000, -3.0, 7);
    for (int i = 0; i < 100; ++i) E[static_cast<std::size_t>(i)] += 40.0 * std::exp(-i / 30.0);
    const HalvesComparison c = compared(E);
    EXPECT_GT(c.separation(), HalvesComparison::disagreement_threshold);
    EXPECT_TRUE(c.disagree());
    // The same shift spread evenly over the run is no disagreement.
    EXPECT_FALSE(compared(noise(2000, -3.0 + 0.5, 7)).disagree());
}

// The run's finish keeps the comparison of its own energies.
TEST(EnergyHalves, ARunKeepsTheComparisonOfItsMeasurements) {
    Ising2D model(16, 3);
    model.initialize_spins();
    model.do_step_wolff(1.0, 10, 0);
    EXPECT_FALSE(model.results.halves.judged);
    model.do_step_wolff(1.0, 640, 0, 5.0);  // ordered, equilibrated
    const HalvesComparison& c = model.results.halves;
    ASSERT_TRUE(c.judged);
    EXPECT_FALSE(c.disagree());
    EXPECT_NEAR(c.first_mean / 256.0, model.results.mean_E / 256.0, 0.05);
}

}  // namespace
}  // namespace ferrosim
