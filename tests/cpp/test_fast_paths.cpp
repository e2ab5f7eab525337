/*
 * Compares fast division, acceptance, neighbour arithmetic and read-ahead random numbers, and then
 * whole runs, with plain slow computations. Comparisons are exact except for the correlation
 * function, which gets a small tolerance. In the run tests, two models with equal seeds, or one
 * model restored from a Snapshot, go through the fast method and its literal:: counterpart. The
 * generator state is compared along with the spins, so one extra or missing draw shows even if the
 * lattices agree. The vector code switch of StreamAhead is static, so its setting outlives the
 * objects of a test.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/acceptance_threshold.hpp"
#include "ferrosim/model/exact_divider.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/lattice_geometry.hpp"
#include "ferrosim/model/stream_ahead.hpp"
#include "ferrosim/model/uniform_int.hpp"
#include "literal_reference.hpp"
#include "test_helpers.hpp"

using ferrosim::AcceptanceThreshold;
using ferrosim::ExactDivider32;
using ferrosim::Ising2D;
using ferrosim::LatticeGeometry;
using ferrosim::Pcg32;
using ferrosim::RowDivider;
using ferrosim::StreamAhead;

namespace {

// The divisors the runs use: scale = (2^32 - 1) / N of the site draw, for a spread of L
// up to the largest, plus the extremes of the range.
std::vector<std::uint32_t> divisors_under_test() {
    std::vector<std::uint32_t> d = {2,           3,          5,           7,           10,
                                    255,         256,        257,         65535,       65536,
                                    65537,       1000003,    2147483647u, 2147483648u, 2147483649u,
                                    4294967294u, 4294967295u};
    // L = 2 gives the divisor 1073741823 and L = 23170 gives 8, so the list covers both large and
    // small scales.
    for (std::uint64_t L :
         {2u, 3u, 4u, 5u, 7u, 16u, 31u, 64u, 100u, 1000u, 1024u, 4096u, 9999u, 21845u, 23170u})
        d.push_back(static_cast<std::uint32_t>(4294967295ull / (L * L)));
    return d;
}

// Whether `table` holds exactly the neighbours LatticeGeometry computes.
bool is_standard_neighbour_table(const std::vector<std::int32_t>& table, int L) {
    // The size is checked before the loop because the table is indexed without bounds checks;
    // sides below 2 are reported as not standard.
    if (L < 2 || table.size() != 4 * static_cast<std::size_t>(L) * L) return false;
    const LatticeGeometry geometry(L);
    for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(L * L); ++k) {
        std::uint32_t expected[4];
        geometry.neighbours(k, expected);
        for (int e = 0; e < 4; ++e)
            if (table[4 * k + e] != static_cast<std::int32_t>(expected[e])) return false;
    }
    return true;
}

// Turns the vector code off for a scope. The destructor switches it on whatever the setting was
// before, and it also runs when a failed ASSERT leaves the test early.
struct VectorCodeOff {
    VectorCodeOff() { StreamAhead::set_vector_code_enabled(false); }
    ~VectorCodeOff() { StreamAhead::set_vector_code_enabled(true); }
};

// The fields the test puts back between two runs on one model. The spins are a full copy, so the
// first run cannot change them.
struct Snapshot {
    std::vector<std::int8_t> spins;
    std::uint64_t state;
    double energy;
};

}  // namespace

TEST(ExactDivider, boundary_inputs) {
    for (std::uint32_t d : divisors_under_test()) {
        const ExactDivider32 divide(d);
        std::vector<std::uint64_t> inputs = {
            0, 1, d - 1ull, d, d + 1ull, 4294967295ull, 4294967294ull};
        // Around the largest multiples of d and around every multiple for small quotients.
        const std::uint64_t top = 4294967295ull / d;
        // The products are formed in 64 bits because some exceed the 32-bit range, for example 2 *
        // d for d = 4294967295.
        for (std::uint64_t q : {top, top - 1, std::uint64_t{2}, std::uint64_t{3}, top / 2})
            for (std::int64_t offset : {-1, 0, 1}) inputs.push_back(q * d + offset);
        for (std::uint64_t n : inputs) {
            // Drops inputs that do not fit the divider's 32-bit argument. This includes wrapped
            // ones: for d = 4294967295, q = top - 1 is 0, and offset -1 turns it into 2^64 - 1.
            if (n > 4294967295ull) continue;
            ASSERT_EQ(divide(static_cast<std::uint32_t>(n)), static_cast<std::uint32_t>(n / d))
                << n << " / " << d;
        }
    }
}

TEST(ExactDivider, large_random_sample) {
    std::mt19937_64 random(12345);
    std::vector<std::uint32_t> divisors = divisors_under_test();
    // The remainder is at most 4294967293, so adding 2 gives divisors from 2 to 4294967295 without
    // overflow.
    for (int i = 0; i < 200; ++i)
        divisors.push_back(static_cast<std::uint32_t>(random() % 4294967294u) + 2);
    for (std::uint32_t d : divisors) {
        const ExactDivider32 divide(d);
        for (int i = 0; i < 20000; ++i) {
            const auto n = static_cast<std::uint32_t>(random());
            ASSERT_EQ(divide(n), n / d) << n << " / " << d;
        }
    }
}

TEST(RowDivider, every_site_of_small_sides_and_boundaries_of_large_ones) {
    // Unlike the divisors above, sides start at 1. The check is exhaustive, ending with sites 0 to
    // 39999 for L = 200.
    for (std::uint32_t L = 1; L <= 200; ++L) {
        const RowDivider row(L);
        for (std::uint32_t k = 0; k < L * L; ++k) ASSERT_EQ(row(k), k / L) << k << " / " << L;
    }
    std::mt19937 random(7);
    for (std::uint32_t L : {1000u, 1023u, 1024u, 4096u, 9999u, 16384u, 23169u, 23170u}) {
        const RowDivider row(L);
        const std::uint32_t N = L * L;
        // The first and last columns of a row are where a quotient off by one would appear: y * L
        // - 1 already belongs to the row before.
        for (std::uint32_t y : {0u, 1u, L / 2, L - 2, L - 1})
            for (std::uint32_t x : {0u, 1u, L - 1}) ASSERT_EQ(row(y * L + x), y) << L;
        ASSERT_EQ(row(N - 1), L - 1);
        for (int i = 0; i < 100000; ++i) {
            const std::uint32_t k = random() % N;
            ASSERT_EQ(row(k), k / L) << k << " / " << L;
        }
    }
}

// accepts(X) must agree with "w > u" for the u the two outputs of X give.
TEST(AcceptanceThreshold, agrees_with_the_real_comparison) {
    // The largest double below 1, which is 1 - 2^-53.
    const double below_one = 0x1.fffffffffffffp-1;
    std::vector<double> weights = {0.0,
                                   1.0,
                                   below_one,
                                   0.5,
                                   0x1p-64,
                                   0x1p-63,
                                   0x1.8p-64,
                                   1e-300,
                                   4.9e-324,
                                   1.5,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   -0.25};
    for (double T : {0.01, 0.3, 1.0, 2.0, 2.269, 3.5, 10.0, 1e6, 1e300}) {
        // Weights for the two energy rises, 4 and 8, that one flip can cause with four neighbours.
        // The temperatures reach both ends: at T = 0.01, exp(-800) underflows to 0, and at T =
        // 1e300 both weights round to exactly 1.
        weights.push_back(std::exp(-4.0 / T));
        weights.push_back(std::exp(-8.0 / T));
    }
    std::mt19937_64 random(99);
    for (double w : weights) {
        const AcceptanceThreshold t = AcceptanceThreshold::for_weight(w);
        // An ASSERT inside the lambda returns from the lambda only, so later draws are still
        // checked after a failure.
        const auto check = [&](std::uint64_t x) {
            ASSERT_EQ(t.accepts(x), w > AcceptanceThreshold::unit(x)) << "w " << w << " x " << x;
        };
        // A double holds 2^53 exactly but not 2^53 + 1, so this pair probes rounding in the
        // conversion of a draw.
        std::vector<std::uint64_t> xs = {0,
                                         1,
                                         ~std::uint64_t{0},
                                         ~std::uint64_t{0} - 1,
                                         std::uint64_t{1} << 63,
                                         std::uint64_t{1} << 53,
                                         (std::uint64_t{1} << 53) + 1};
        // When all is not 0, below is not used as a boundary here. Otherwise a thousand draws on
        // each side test that the switch from accept to reject falls at exactly the right integer.
        if (t.all == 0) {
            for (std::uint64_t d = 0; d < 1000; ++d) {
                xs.push_back(t.below + d);
                // The condition stops the subtraction from wrapping under 0. The addition above
                // may wrap past 2^64, which merely yields another valid draw.
                if (t.below >= d) xs.push_back(t.below - d);
            }
        }
        for (std::uint64_t x : xs) check(x);
        for (int i = 0; i < 20000; ++i) check(random());
        // Draws whose high output is near the threshold's, where the low output decides.
        for (int i = 0; i < 20000; ++i)
            check((t.below & 0xFFFFFFFF00000000ull) ^ (random() & 0x1FFFFFFFFull));
    }
    EXPECT_EQ(AcceptanceThreshold::for_weight(1.0).all, 1u);
    // Even the weight next to 1 must not take the shortcut that accepts whatever is drawn.
    EXPECT_EQ(AcceptanceThreshold::for_weight(below_one).all, 0u);
    EXPECT_EQ(AcceptanceThreshold::for_weight(0.0).below, 0u);
}

TEST(LatticeGeometry, neighbours_equal_the_table) {
    for (int L : {2, 3, 4, 5, 16, 17, 64, 100}) {
        Ising2D model(L, 0);
        model.compute_neighbors();
        EXPECT_TRUE(is_standard_neighbour_table(model.neighbors, L)) << L;
    }
    // At this side only the geometry object is built, not a model with its table. N is 536848900,
    // which fits in an int.
    const int L = 23170;
    const LatticeGeometry geometry(L);
    const std::uint32_t N = L * L;
    std::uint32_t nb[4];
    geometry.neighbours(0, nb);
    EXPECT_EQ(std::vector<std::uint32_t>(nb, nb + 4),
              (std::vector<std::uint32_t>{1, L - 1, L, N - L}));
    // The last site wraps in both positive directions: +x goes to the start of its row, N - L, and
    // +y to the end of the first row, L - 1.
    geometry.neighbours(N - 1, nb);
    EXPECT_EQ(std::vector<std::uint32_t>(nb, nb + 4),
              (std::vector<std::uint32_t>{N - L, N - 2, L - 1, N - 1 - L}));
    // Random sites against the modular formula of compute_neighbors().
    std::mt19937 random(5);
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t k = random() % N, x = k % L, y = k / L;
        geometry.neighbours(k, nb);
        ASSERT_EQ(nb[0], y * L + (x + 1) % L) << k;
        // L is added before 1 is taken away so that column 0 does not wrap the unsigned value: (0
        // + 23170 - 1) % 23170 = 23169.
        ASSERT_EQ(nb[1], y * L + (x + L - 1) % L) << k;
        ASSERT_EQ(nb[2], ((y + 1) % L) * L + x) << k;
        ASSERT_EQ(nb[3], ((y + L - 1) % L) * L + x) << k;
    }
}

TEST(StreamAhead, lane_generators_reproduce_the_stream) {
    for (std::uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
        const Pcg32 start(seed);
        std::uint64_t lanes[StreamAhead::lanes];
        std::uint64_t s = start.state;
        // Lane i starts at stream position i. Each round takes one output per lane and moves each
        // lane on by the number of lanes, so the outputs interleave into the original order.
        for (std::uint64_t& lane : lanes) {
            lane = s;
            s = s * Pcg32::multiplier + start.inc;
        }
        // Several generator steps together are still one map s * mult + plus modulo 2^64. Its
        // value at 0 is plus, and its value at 1 less plus is mult.
        const std::uint64_t plus = start.advanced_state(0, StreamAhead::lanes);
        const std::uint64_t mult = start.advanced_state(1, StreamAhead::lanes) - plus;
        for (bool avx2 : {false, true}) {
            if (avx2 && !StreamAhead::avx2_available()) continue;
            std::uint64_t copy[StreamAhead::lanes];
            std::copy(lanes, lanes + StreamAhead::lanes, copy);
            std::vector<std::uint32_t> out(4096);
            // The buffer size has to be a multiple of the lane count, or the last entries would
            // stay unwritten and fail the comparison below.
            const std::size_t rounds = out.size() / StreamAhead::lanes;
            if (avx2)
                StreamAhead::generate_avx2(copy, mult, plus, out.data(), rounds);
            else
                StreamAhead::generate_portable(copy, mult, plus, out.data(), rounds);
            Pcg32 reference = start;
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], reference.next()) << i << (avx2 ? " avx2" : "");
            EXPECT_EQ(copy[0], reference.state);  // the lanes stand at the next positions
        }
    }
}

// Whatever is read ahead, the generator ends where reading one number at a time would
// have left it, and a following reader continues the same stream.
TEST(StreamAhead, gives_back_what_it_did_not_use) {
    for (bool vector : {true, false}) {
        StreamAhead::set_vector_code_enabled(vector);
        // The counts include no reads at all and the values on either side of 2048, as well as
        // runs long enough to need refills.
        for (std::size_t used : {0ul, 1ul, 7ul, 256ul, 2047ul, 2048ul, 2049ul, 5000ul, 100000ul}) {
            Pcg32 rng(123), reference(123);
            {
                // The inner scope matters: the stream must be destroyed before rng is compared, so
                // that the generator has been put back to the position given to set_position().
                StreamAhead stream(rng);
                const std::uint32_t* p = stream.begin();
                for (std::size_t i = 0; i < used; ++i) {
                    // Up to two numbers may still be unread here. refill() has to carry them over,
                    // since the next value read is compared with the next of the reference.
                    if (stream.end() - p < 3) p = stream.refill(p);
                    ASSERT_EQ(*p++, reference.next()) << i;
                }
                stream.set_position(p);
            }
            EXPECT_EQ(rng.state, reference.state) << used;
            EXPECT_EQ(rng.next(), reference.next());
        }
    }
    StreamAhead::set_vector_code_enabled(true);
}

// The portable code paths (no AVX2) give the same runs as the literal algorithm.
TEST(FastRuns, portable_paths_match_the_literal_algorithm) {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement
    // and switch the vector code on again before the runs.
    const VectorCodeOff off;
    for (int L : {2, 5, 16, 33}) {
        for (double T : {1.5, 2.269, 1e300}) {
            Ising2D fast(L, 40 + L), reference(L, 40 + L);
            fast.initialize_spins();
            reference.initialize_spins();
            fast.do_step_metropolis(T, 4, 3 * L, 0);
            literal::metropolis_run(reference, T, 4, 3 * L, 0);
            // The Wolff run continues from the lattice and generator state left by the Metropolis
            // run, so a difference in the first also disturbs the second.
            fast.do_step_wolff(T, 3, 0);
            literal::wolff_run(reference, T, 3, 0);
            SCOPED_TRACE(L);
            expect_lattices_and_results_equal_bitwise(fast, reference);
        }
    }
}

// Without compute_neighbors() the table is all zeros; the runs then follow it as the
// literal algorithm does (every neighbour is site 0) instead of the computed neighbours.
TEST(FastRuns, a_table_that_is_not_built_is_followed_as_it_is) {
    for (bool wolff : {false, true}) {
        // Neither model is initialized, so both start with spins up and a stored energy of 0.
        Ising2D fast(6, 3), reference(6, 3);
        if (wolff) {
            fast.do_step_wolff(2.269, 4, 0);
            literal::wolff_run(reference, 2.269, 4, 0);
        } else {
            fast.do_step_metropolis(2.269, 4, 11, 0);
            literal::metropolis_run(reference, 2.269, 4, 11, 0);
        }
        expect_lattices_and_results_equal_bitwise(fast, reference);
    }
}

// At L = 1024 about one site output in 4096 is discarded and shifts the draws of the
// attempts after it; the spins are also fetched ahead at this size. At L = 2048 the
// attempts work on a copy of the spins in huge pages. One object at a time: the state
// is saved, the fast run made, the state restored and the literal run made.
TEST(FastRuns, discarded_site_outputs_prefetching_and_working_copy) {
    for (int L : {1024, 2048}) {
        Ising2D model(L, 77);
        model.initialize_spins();
        const Snapshot start{model.spins, model.rng.state, model.energy};
        const int equ_N = L == 1024 ? 600000 : 100000;

        // How many site outputs the run meets at or above the limit.
        Pcg32 replay = model.rng;
        const ferrosim::UniformInt site(0, model.N - 1);
        long discarded = 0;
        // The run makes equ_N attempts and one sweep of N more. Each uses one site output below
        // the limit and two outputs for the acceptance draw; the state check below holds only if
        // those two are consumed whether or not the decision needs them.
        for (long a = 0; a < equ_N + static_cast<long>(model.N); ++a) {
            while (replay.next() >= site.limit()) ++discarded;
            replay.advance(2);
        }
        if (L == 1024) {
            // About (600000 + 1048576) / 4096 = 402 discards are expected, so this bound shows
            // that the rejection path really was exercised.
            EXPECT_GT(discarded, 100);
        }

        model.do_step_metropolis(2.269, 1, equ_N, 0);
        const Snapshot fast{model.spins, model.rng.state, model.energy};
        // Must be copied now, because the literal run writes its results into the same object.
        const ferrosim::RunResults fast_results = model.results;
        EXPECT_EQ(fast.state, replay.state);
        // Spins, generator state and energy all go back together; the literal run must start from
        // the same energy for the final energies to match exactly.
        model.spins = start.spins;
        model.rng.state = start.state;
        model.energy = start.energy;
        literal::metropolis_run(model, 2.269, 1, equ_N, 0);
        SCOPED_TRACE(L);
        EXPECT_EQ(fast.spins, model.spins);
        EXPECT_EQ(fast.state, model.rng.state);
        EXPECT_EQ(fast.energy, model.energy);
        expect_scalar_results_equal_bitwise(fast_results, model.results);
    }
}

// The cluster of a uniform lattice at low T covers it all: the stack, made once with N
// entries, is filled to the last.
TEST(FastRuns, wolff_cluster_may_cover_the_whole_lattice) {
    Ising2D fast(96, 5), reference(96, 5);
    for (Ising2D* m : {&fast, &reference}) {
        m->compute_neighbors();
        // The energy is set by hand because initialize_spins() would replace the uniform lattice.
        // Here it is -2 * 96 * 96 = -18432.
        m->energy = m->compute_energy();
    }
    fast.do_step_wolff(0.5, 2, 0);
    literal::wolff_run(reference, 0.5, 2, 0);
    expect_lattices_and_results_equal_bitwise(fast, reference);
    // The same objects go on at another temperature, so weights or stack contents left from T =
    // 0.5 would show up as a difference.
    fast.do_step_wolff(2.269, 20, 0);
    literal::wolff_run(reference, 2.269, 20, 0);
    expect_lattices_and_results_equal_bitwise(fast, reference);
}

TEST(FastRuns, correlation_matches_the_literal_evaluation) {
    for (int L : {1, 2, 3, 4, 5, 8, 9, 31, 64}) {
        Ising2D model(L, 9);
        model.initialize_spins();
        const std::vector<double> fast = model.compute_correlation();
        const std::vector<double> reference = literal::correlation(model);
        // Stops before the loop if the bin counts differ, since it indexes both vectors by the
        // size of the first.
        ASSERT_EQ(fast.size(), reference.size());
        for (std::size_t r = 0; r < fast.size(); ++r)
            EXPECT_NEAR(fast[r], reference[r], 1e-13) << L << " " << r;
    }
}
