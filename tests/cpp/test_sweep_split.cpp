// The sweep's pure pieces: the block split over processes and the temperature text.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/mpi/sweep_outcome.hpp"
#include "ferrosim/sweep/sweep_settings.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {
namespace {

// Pins block_of against written-out splits: the remainder goes to the lowest ranks, one item each,
// and ranks left without items get an empty block.
TEST(BlockSplit, TenOverFourAndTheEdges) {
    struct Case {
        int n, size;
        std::vector<std::pair<int, int>> blocks;  // (start, count) per rank
    };
    // 10 over 4 is 2 with remainder 2, so ranks 0 and 1 take 3 items and ranks 2 and 3 take 2.
    // With 2 items over 4 ranks, the idle ranks start at 2, the end of the range, with count 0.
    const std::vector<Case> cases = {
        {10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}}, {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        {2, 4, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}},  {5, 1, {{0, 5}}},
        {8, 4, {{0, 2}, {2, 2}, {4, 2}, {6, 2}}},
    };
    for (const Case& c : cases) {
        for (int rank = 0; rank < c.size; ++rank) {
            const Block b = block_of(c.n, c.size, rank);
            EXPECT_EQ(std::make_pair(b.start, b.count), c.blocks[rank])
                << c.n << " over " << c.size << ", rank " << rank;
        }
    }
}

// Checks owner_of as the inverse of block_of for 1 to 9 ranks and 1 to 40 items. If one of the two
// functions changes its way of splitting, the other has to follow.
TEST(BlockSplit, OwnerIsTheRankWhoseBlockHoldsTheIndex) {
    for (int size = 1; size <= 9; ++size) {
        for (int n = 1; n <= 40; ++n) {
            int next = 0;  // blocks follow each other without gaps
            for (int rank = 0; rank < size; ++rank) {
                const Block b = block_of(n, size, rank);
                ASSERT_EQ(b.start, next);
                // An empty block, found whenever there are more ranks than items, skips this loop
                // and leaves next where it was.
                for (int i = b.start; i < b.start + b.count; ++i) {
                    ASSERT_EQ(owner_of(i, n, size), rank) << i << " of " << n << " over " << size;
                }
                next = b.start + b.count;
            }
            // Together with the gap check this shows that the blocks cover 0 to n - 1 exactly
            // once.
            ASSERT_EQ(next, n);
        }
    }
}

TEST(TemperatureText, ThreeDecimalsRoundedToNearest) {
    // Rounding works on the stored double, not on the decimal literal. A negative value that
    // rounds to zero keeps its sign, and large values are written out in full, without an
    // exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.269185, "2.269"},
        {1.5, "1.500"},
        {10.0, "10.000"},
        {-1.0, "-1.000"},
        {2.2695, "2.269"},  // the double is just below ...95
        {2.2696, "2.270"},
        {0.0005, "0.001"},
        {0.0004, "0.000"},
        {-0.0004, "-0.000"},
        {1e20, "100000000000000000000.000"},
        {0.0, "0.000"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(fixed_three_decimals(x), text) << x;
    EXPECT_EQ(fixed_three_decimals(-INFINITY), "-inf");
    // The largest double has 309 digits before the point, and ".000" adds 4 more. Whatever holds
    // the text must have room for all 313 characters.
    EXPECT_EQ(fixed_three_decimals(1.7976931348623157e308).size(), 309u + 4u);
    // The directory is the given path, "/T_" and the three-decimal text, with a doubled slash left
    // as it is. Temperatures that agree after rounding share one text: 2.2691 and 2.2694 both give
    // 2.269.
    EXPECT_EQ(temperature_directory("runs/L_32", 2.269185), "runs/L_32/T_2.269");
    EXPECT_EQ(temperature_directory("runs//L_32", -1.0), "runs//L_32/T_-1.000");
}

TEST(TemperatureText, IgnoresACommaDecimalLocale) {
    // With a null pointer setlocale only reports the current locale. The result is copied into a
    // string because a later setlocale call may overwrite the buffer it points to.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // The set-up script generates this locale; without it the test cannot show anything.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "run scripts/setup.sh";
    // Confirms that the C library really uses a comma now; otherwise the expectations below would
    // hold trivially.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    // Both texts are made while the comma locale is active but compared after it is restored,
    // since the locale is shared by the whole process and would affect later tests.
    const std::string fixed = fixed_three_decimals(2.269185);
    const std::string shortest = shortest_decimal(2.5);
    std::setlocale(LC_NUMERIC, old.c_str());
    EXPECT_EQ(fixed, "2.269");
    EXPECT_EQ(shortest, "2.5");
}

// The processes reduce packed outcomes with MPI_MIN: the order of the packed values must be
// the order of precedence, and each must come back whole.
TEST(SweepOutcome, PackedOrderIsThePrecedenceAndUnpacksWhole) {
    using Kind = SweepOutcome::Kind;
    const int top_rank = 2147483647;
    // Success packs to the largest value, so a minimum over the processes yields it only if no
    // process failed. Among refusals the rank weighs more than the argument: temps has a lower
    // index than L, yet its refusal at top_rank comes after both refusals at rank 0. Within the
    // other kinds, the lower rank or temperature index comes first.
    const std::vector<SweepOutcome> in_precedence = {
        SweepOutcome::refused(0, setting_index(&SweepSettings::L)),
        SweepOutcome::refused(0, setting_index(&SweepSettings::output_dir)),
        SweepOutcome::refused(top_rank, setting_index(&SweepSettings::temps)),
        SweepOutcome::of_rank(Kind::failed_preparation, 0),
        SweepOutcome::of_rank(Kind::failed_preparation, top_rank),
        SweepOutcome::of_rank(Kind::lattice_directory, 0),
        SweepOutcome::of_rank(Kind::interrupted, 3),
        SweepOutcome::failed_temperature(0),
        SweepOutcome::failed_temperature(2147483647),
        SweepOutcome::success(),
    };
    // Comparing neighbours is enough, because a strict order between them carries over to the
    // whole list.
    for (std::size_t i = 0; i + 1 < in_precedence.size(); ++i) {
        EXPECT_LT(in_precedence[i].packed(), in_precedence[i + 1].packed()) << i;
    }
    // Rank and temperature index are tried at the largest 32-bit int, so a field packed too narrow
    // would come back changed or spill into its neighbour.
    const SweepOutcome refused = SweepOutcome::unpacked(in_precedence[2].packed());
    EXPECT_EQ(refused.kind(), Kind::refused_argument);
    EXPECT_EQ(refused.rank(), top_rank);
    EXPECT_EQ(refused.argument(), setting_index(&SweepSettings::temps));
    EXPECT_EQ(SweepOutcome::unpacked(in_precedence[8].packed()).temperature_index(), 2147483647);
    EXPECT_EQ(SweepOutcome::unpacked(in_precedence[6].packed()).rank(), 3);
    EXPECT_FALSE(SweepOutcome::unpacked(SweepOutcome::success().packed()).failed());
}

// Each argument changes its own hash and no other; output_dir changes none.
TEST(SweepSettings, FingerprintTellsEachSettingApart) {
    const std::vector<double> temps = {2.0, 2.5};
    const std::string dir = "runs";
    const SweepSchedule queue{};
    // The values are matched to the members by position. A member added or moved in SweepSettings
    // shifts the lists in this file, and neighbours of like type can swap without a compile error.
    const SweepSettings base{temps, 4,     10,           5,     1,  7,    dir,
                             false, false, std::nullopt, queue, {}, 60.0, std::nullopt};
    const SettingsFingerprint reference = fingerprint_of(base);

    const std::vector<double> longer = {2.0, 2.5, 3.0};
    // The next double after 2.5, about 4.4e-16 away. Even this smallest possible change of a
    // temperature must change the hash.
    const std::vector<double> one_ulp = {2.0, std::nextafter(2.5, 3.0)};
    const std::vector<double> negative_zero = {-0.0, 2.5};
    const std::vector<double> zero = {0.0, 2.5};
    const std::vector<double> swapped = {2.5, 2.0};
    const std::string other_dir = "elsewhere";
    // Each case differs from base in one argument, and changed is the index of the hash that has
    // to differ.
    struct Case {
        SweepSettings args;
        int changed;  // -1: none
    };
    const std::vector<Case> cases = {
        {{longer, 4, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         0},
        {{one_ulp, 4, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         0},
        {{swapped, 4, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         0},
        {{temps, 5, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         1},
        {{temps, 4, 11, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         2},
        {{temps, 4, 10, 6, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         3},
        {{temps, 4, 10, 5, 2, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         4},
        {{temps, 4, 10, 5, 1, 8, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         5},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          other_dir,
          false,
          false,
          std::nullopt,
          queue,
          {},
          60.0,
          std::nullopt},
         -1},
        {{temps, 4, 10, 5, 1, 7, dir, true, false, std::nullopt, queue, {}, 60.0, std::nullopt}, 7},
        {{temps, 4, 10, 5, 1, 7, dir, false, true, std::nullopt, queue, {}, 60.0, std::nullopt}, 8},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          dir,
          false,
          false,
          std::nullopt,
          SweepSchedule{"static"},
          {},
          60.0,
          std::nullopt},
         setting_index(&SweepSettings::schedule)},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const SettingsFingerprint f = fingerprint_of(cases[c].args);
        for (int k = 0; k < sweep_setting_count; ++k) {
            // This is an equivalence, so it fails both when the expected hash stays the same and
            // when another one moves. The -1 of the output_dir case equals no k, so there all
            // hashes must match the reference.
            EXPECT_EQ(f[k] != reference[k], k == cases[c].changed) << "case " << c << ", " << k;
        }
    }
    // The keyword-only Wolff equilibration: absent, 0 and 1 are three values; -0.0 is 0.
    SweepSettings absent = base, none = base, one = base, negative_none = base;
    none.wolff_equ_sweeps = 0.0;
    one.wolff_equ_sweeps = 1.0;
    negative_none.wolff_equ_sweeps = -0.0;
    const int k = setting_index(&SweepSettings::wolff_equ_sweeps);
    // Settings are numbered from 0 with the positional ones first, so the first keyword-only
    // setting has the positional count as its index.
    ASSERT_EQ(k, static_cast<int>(sweep_positional_count));
    const std::uint64_t hashes[] = {fingerprint_of(absent)[k], fingerprint_of(none)[k],
                                    fingerprint_of(one)[k]};
    EXPECT_NE(hashes[0], hashes[1]);
    EXPECT_NE(hashes[0], hashes[2]);
    EXPECT_NE(hashes[1], hashes[2]);
    // Here -0.0 counts as 0.0, unlike in the list of temperatures, where the sign of zero changes
    // the hash.
    EXPECT_EQ(fingerprint_of(negative_none)[k], hashes[1]);
    // The loop ends before k, so it covers the positional settings and shows that this one leaves
    // them alone.
    for (int other = 0; other < k; ++other) EXPECT_EQ(fingerprint_of(one)[other], reference[other]);
    // Bit for bit: -0.0 and 0.0 compare equal as numbers, not as arguments.
    const SweepSettings with_zero{zero,  4,     10,           5,     1,  7,    dir,
                                  false, false, std::nullopt, queue, {}, 60.0, std::nullopt};
    const SweepSettings with_negative_zero{
        negative_zero, 4,     10,           5,     1,  7,    dir,
        false,         false, std::nullopt, queue, {}, 60.0, std::nullopt};
    EXPECT_NE(fingerprint_of(with_zero)[0], fingerprint_of(with_negative_zero)[0]);
    // The step counts per temperature: absent, empty, and lists that differ in one count,
    // their order or their length are all apart, and change no other hash.
    const int steps = setting_index(&SweepSettings::N_steps_per_temperature);
    std::vector<std::uint64_t> list_hashes;
    // An absent list and a present but empty one are different inputs. {1, 2} against {1, 2, 0}
    // shows that a trailing zero counts as well.
    for (const std::optional<std::vector<int>>& counts :
         {std::optional<std::vector<int>>(), std::optional<std::vector<int>>(std::vector<int>{}),
          std::optional<std::vector<int>>({1, 2}), std::optional<std::vector<int>>({2, 1}),
          std::optional<std::vector<int>>({1, 3}), std::optional<std::vector<int>>({1, 2, 0})}) {
        SweepSettings s = base;
        s.N_steps_per_temperature = counts;
        const SettingsFingerprint f = fingerprint_of(s);
        for (int other = 0; other < sweep_setting_count; ++other) {
            if (other != steps) {
                EXPECT_EQ(f[other], reference[other]) << other;
            }
        }
        // Comparing with the hashes collected so far covers all pairs: six lists make 15
        // comparisons.
        for (const std::uint64_t seen : list_hashes) EXPECT_NE(f[steps], seen);
        list_hashes.push_back(f[steps]);
    }
    // The first list is the absent one, which is also what base has, so its hash must equal the
    // reference.
    EXPECT_EQ(list_hashes[0], reference[steps]);
}

// Refusals in argument order, each naming its argument; everything else is accepted.
TEST(SweepSettings, RefusesWhatWouldMisleadOrCrash) {
    const std::vector<double> temps = {2.0};
    const std::string dir = "runs";
    // The explicit length keeps the zero byte inside the string; without it the constructor would
    // stop at "run".
    const std::string nul_dir("run\0s", 5);
    const SweepSchedule queue{};
    // An empty refused means the settings must be accepted; otherwise it is the index of the
    // setting that must be named.
    struct Case {
        SweepSettings args;
        std::optional<int> refused;
    };
    // The second of the two flags turns on the check of snapshot_interval: an interval of 0 passes
    // while it is false and is refused once it is true. A case with several bad values at once
    // expects L, the earliest of them. For the schedule, "static" and the default pass and
    // "dynamic" is refused.
    std::vector<Case> cases = {
        {{temps, 4, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         std::nullopt},
        {{temps, 4, 0, -5, 0, 7, dir, true, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         std::nullopt},  // no snapshots, no check
        {{temps, 0, 10, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         setting_index(&SweepSettings::L)},
        {{temps,
          23171,
          10,
          5,
          1,
          7,
          dir,
          false,
          false,
          std::nullopt,
          queue,
          {},
          60.0,
          std::nullopt},
         setting_index(&SweepSettings::L)},
        {{temps, 4, -1, 5, 1, 7, dir, false, false, std::nullopt, queue, {}, 60.0, std::nullopt},
         setting_index(&SweepSettings::N_steps)},
        {{temps, 4, 10, 5, 0, 7, dir, false, true, std::nullopt, queue, {}, 60.0, std::nullopt},
         setting_index(&SweepSettings::snapshot_interval)},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          nul_dir,
          false,
          false,
          std::nullopt,
          queue,
          {},
          60.0,
          std::nullopt},
         setting_index(&SweepSettings::output_dir)},
        {{temps, 0, -1, 5, 0, 7, nul_dir, false, true, std::nullopt, queue, {}, 60.0, std::nullopt},
         setting_index(&SweepSettings::L)},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          dir,
          false,
          false,
          std::nullopt,
          SweepSchedule{"static"},
          {},
          60.0,
          std::nullopt},
         std::nullopt},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          dir,
          false,
          false,
          std::nullopt,
          SweepSchedule{"dynamic"},
          {},
          60.0,
          std::nullopt},
         setting_index(&SweepSettings::schedule)},
        {{temps,
          4,
          10,
          5,
          1,
          7,
          dir,
          false,
          false,
          std::nullopt,
          SweepSchedule{""},
          {},
          60.0,
          std::nullopt},
         setting_index(&SweepSettings::schedule)},
    };
    const int equ = setting_index(&SweepSettings::wolff_equ_sweeps);
    // The accepted range is 0 to 1e9 with both ends included. NaN needs its own case because each
    // ordered comparison with it is false, so a test for "below 0 or above 1e9" would let it
    // through.
    for (double refused : {-1.0, -1e-300, std::nan(""), HUGE_VAL, 1.0000001e9}) {
        SweepSettings s{
            temps,           4,  10,   5,           1, 7, dir, true, false, std::nullopt,
            SweepSchedule{}, {}, 60.0, std::nullopt};
        s.wolff_equ_sweeps = refused;
        cases.push_back({s, equ});
    }
    // -0.0 is not less than 0, so it is accepted although its sign bit is set.
    for (double accepted : {0.0, -0.0, 0.25, 1e9}) {
        SweepSettings s{
            temps,           4,  10,   5,           1, 7, dir, true, false, std::nullopt,
            SweepSchedule{}, {}, 60.0, std::nullopt};
        s.wolff_equ_sweeps = accepted;
        cases.push_back({s, std::nullopt});
    }
    // One count per temperature, each at least 0; it is checked after N_steps.
    const int steps = setting_index(&SweepSettings::N_steps_per_temperature);
    const std::vector<double> three = {2.0, 2.5, 3.0};
    struct StepsCase {
        std::vector<int> counts;
        int N_steps;
        std::optional<int> refused;
    };
    // Three temperatures need exactly three counts, so lists of 2, 4 and 0 entries are refused. A
    // count of 0 is fine, -1 is not. In the last case the list is valid, and the refusal must name
    // N_steps.
    for (const StepsCase& c : std::vector<StepsCase>{
             {{0, 7, 1}, 10, std::nullopt},
             {{0, 7}, 10, steps},
             {{0, 7, 1, 1}, 10, steps},
             {{}, 10, steps},
             {{0, -1, 1}, 10, steps},
             {{0, 7, 1}, -1, setting_index(&SweepSettings::N_steps)},
         }) {
        SweepSettings s{three, 4,     c.N_steps,    5,     1,  7,    dir,
                        false, false, std::nullopt, queue, {}, 60.0, std::nullopt};
        // Assigning a vector makes the optional present even when the vector is empty, so the {}
        // case is a list of wrong length and not an absent one.
        s.N_steps_per_temperature = c.counts;
        cases.push_back({s, c.refused});
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::optional<SettingRefusal> refusal = refusal_of(cases[c].args);
        // Has to be an ASSERT: the lines below dereference both optionals, which is valid only
        // once they are known to agree.
        ASSERT_EQ(refusal.has_value(), cases[c].refused.has_value()) << "case " << c;
        if (!refusal) continue;
        EXPECT_EQ(refusal->setting, *cases[c].refused) << "case " << c;
        try {
            // The refusal carries its exception as a pointer, so it has to be rethrown to read the
            // message. An exception of a type other than std::invalid_argument is not caught here
            // and fails the test.
            std::rethrow_exception(refusal->error);
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(setting_name(refusal->setting)),
                      std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace ferrosim
