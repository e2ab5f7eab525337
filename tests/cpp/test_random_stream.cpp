/*
 * Pins the random stream to exact numbers, so that a change in seeding, jumping or the mapping
 * from raw outputs to draws fails a comparison. The generator's state and outputs are compared
 * directly. The distributions draw instead from a scripted engine, which needs no more than
 * next(), so boundary outputs can be fed in at will and the number consumed can be checked.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/pcg32.hpp"
#include "ferrosim/model/uniform_int.hpp"
#include "ferrosim/model/uniform_real.hpp"

using ferrosim::Pcg32;
using ferrosim::UniformInt;
using ferrosim::UniformReal;

namespace {

// Hands out a fixed list of outputs and counts how many were taken.
struct ScriptedEngine {
    std::vector<std::uint32_t> outputs;
    std::size_t taken = 0;
    // Throws std::out_of_range once the list is used up, so a draw that takes too many outputs
    // fails its test.
    std::uint32_t next() { return outputs.at(taken++); }
};

}  // namespace

TEST(RandomStream, seed_zero_matches_published_pcg32_values) {
    Pcg32 rng(0);
    EXPECT_EQ(rng.state, 0x1A08EE1184BA6D32ULL);
    EXPECT_EQ(rng.inc, 0x14057B7EF767814FULL);
    const std::uint32_t expected[] = {3894649422u, 2055130073u, 2315086854u, 2925816488u};
    for (std::uint32_t value : expected) EXPECT_EQ(rng.next(), value);
}

TEST(RandomStream, seed_42_matches_published_pcg32_values) {
    Pcg32 rng(42);
    EXPECT_EQ(rng.state, 0x977AFD8015414A94ULL);
    EXPECT_EQ(rng.next(), 3270867926u);
}

TEST(RandomStream, advance_equals_stepping_forward_and_back) {
    Pcg32 stepped(7), jumped(7);
    for (int i = 0; i < 1000; ++i) stepped.next();
    jumped.advance(1000);
    EXPECT_EQ(jumped.state, stepped.state);
    // Steps count modulo 2^64, so adding this to the 1000 already made completes a full cycle of
    // the state.
    jumped.advance(~std::uint64_t{0} - 999);  // 2^64 - 1000: back to the start
    EXPECT_EQ(jumped.state, Pcg32(7).state);
}

TEST(RandomStream, integer_draw_with_single_value_discards_only_the_largest_output) {
    const UniformInt single(0, 0);
    ScriptedEngine engine{{4294967295u, 4294967294u}};
    EXPECT_EQ(single(engine), 0);
    EXPECT_EQ(engine.taken, 2u);
    ScriptedEngine zero{{0u}};
    EXPECT_EQ(single(zero), 0);
}

TEST(RandomStream, coin_draw_boundaries) {
    const UniformInt coin(0, 1);
    struct Case {
        std::vector<std::uint32_t> outputs;
        int value;
        std::size_t taken;
    };
    // With two values the scale is 4294967295 / 2 = 2147483647 and the limit 4294967294. Outputs
    // below the limit are divided by the scale; the others are redrawn, which raises taken.
    const Case cases[] = {
        {{0u}, 0, 1},
        {{2147483646u}, 0, 1},
        {{2147483647u}, 1, 1},
        {{4294967293u}, 1, 1},
        {{4294967294u, 5u}, 0, 2},
        {{4294967295u, 4294967294u, 4294967293u}, 1, 3},
    };
    for (const Case& c : cases) {
        ScriptedEngine engine{c.outputs};
        EXPECT_EQ(coin(engine), c.value) << c.outputs.front();
        EXPECT_EQ(engine.taken, c.taken) << c.outputs.front();
    }
}

TEST(RandomStream, site_draw_divides_by_scale_and_rejects_above_limit) {
    const int N = 100;
    const UniformInt site(0, N - 1);
    const std::uint32_t scale = 4294967295u / N;  // 42949672
    const std::uint32_t limit = N * scale;        // 4294967200
    // limit + 95 is 4294967295, the largest output. limit - 1 divides to 99, scale - 1 to 0 and
    // scale to 1.
    ScriptedEngine engine{{limit, limit + 95u, limit - 1u, scale - 1u, scale}};
    EXPECT_EQ(site(engine), N - 1);  // the two outputs at and above limit are skipped
    EXPECT_EQ(engine.taken, 3u);
    EXPECT_EQ(site(engine), 0);
    EXPECT_EQ(site(engine), 1);
}

TEST(RandomStream, full_range_integer_draw_takes_one_output) {
    // The minimum is written as a difference because 2147483648 does not fit an int.
    const UniformInt full(-2147483647 - 1, 2147483647);
    ScriptedEngine engine{{0u, 4294967295u}};
    EXPECT_EQ(full(engine), -2147483647 - 1);
    EXPECT_EQ(full(engine), 2147483647);
}

TEST(RandomStream, real_draw_combines_two_outputs_and_never_reaches_one) {
    const UniformReal unit(0.0, 1.0);
    struct Case {
        std::uint32_t o1, o2;
        double expected;
    };
    // The first output is the low word and the second the high word: u = (o2 * 2^32 + o1) / 2^64.
    // In the last case the sum 2^64 - 1024 lies halfway between two doubles and rounds up to 2^64.
    const Case cases[] = {
        {0u, 0u, 0.0},
        {0u, 2147483648u, 0.5},
        {1u, 0u, 0x1p-64},
        // Rounds to 2^64, so it is clamped to the largest double below 1.
        {4294967295u, 4294967295u, 0.9999999999999999},
        {4294966272u, 4294967295u, 0.9999999999999999},
    };
    for (const Case& c : cases) {
        ScriptedEngine engine{{c.o1, c.o2}};
        const double u = unit(engine);
        EXPECT_EQ(u, c.expected) << c.o1 << " " << c.o2;
        EXPECT_LT(u, 1.0);
        EXPECT_EQ(engine.taken, 2u);
    }
}

TEST(RandomStream, real_draw_scales_to_its_bounds) {
    const UniformReal shifted(2.0, 6.0);
    ScriptedEngine engine{{0u, 1073741824u}};  // u = 0.25
    // 2 + 0.25 * (6 - 2) = 3, exact in binary, so plain equality holds.
    EXPECT_EQ(shifted(engine), 3.0);
}
