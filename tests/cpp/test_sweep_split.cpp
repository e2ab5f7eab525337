// The sweep's pure pieces: the block split over processes and the temperature text.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ferrosim/sweep/block_split.hpp"
#include "ferrosim/sweep/decimal_text.hpp"
#include "ferrosim/sweep/temperature_worker.hpp"

namespace ferrosim {
namespace {

TEST(BlockSplit, TenOverFourAndTheEdges) {
    struct Case {
        int n, size;
        std::vector<std::pair<int, int>> blocks;  // (start, count) per rank
    };
    const std::vector<Case> cases = {
        {10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        {2, 4, {{0, 1}, {1, 1}, {2, 0}, {2, 0}}},
        {5, 1, {{0, 5}}},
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

TEST(BlockSplit, OwnerIsTheRankWhoseBlockHoldsTheIndex) {
    for (int size = 1; size <= 9; ++size) {
        for (int n = 1; n <= 40; ++n) {
            int next = 0;  // blocks follow each other without gaps
            for (int rank = 0; rank < size; ++rank) {
                const Block b = block_of(n, size, rank);
                ASSERT_EQ(b.start, next);
                for (int i = b.start; i < b.start + b.count; ++i) {
                    ASSERT_EQ(owner_of(i, n, size), rank) << i << " of " << n << " over " << size;
                }
                next = b.start + b.count;
            }
            ASSERT_EQ(next, n);
        }
    }
}

TEST(TemperatureText, ThreeDecimalsRoundedToNearest) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.269185, "2.269"}, {1.5, "1.500"},     {10.0, "10.000"},  {-1.0, "-1.000"},
        {2.2695, "2.269"},   // the double is just below ...95
        {2.2696, "2.270"},   {0.0005, "0.001"},  {0.0004, "0.000"}, {-0.0004, "-0.000"},
        {1e20, "100000000000000000000.000"},      {0.0, "0.000"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(fixed_three_decimals(x), text) << x;
    EXPECT_EQ(fixed_three_decimals(-INFINITY), "-inf");
    EXPECT_EQ(fixed_three_decimals(1.7976931348623157e308).size(), 309u + 4u);
    EXPECT_EQ(temperature_directory("runs/L_32", 2.269185), "runs/L_32/T_2.269");
    EXPECT_EQ(temperature_directory("runs//L_32", -1.0), "runs//L_32/T_-1.000");
}

TEST(TemperatureText, IgnoresACommaDecimalLocale) {
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // The set-up script generates this locale; without it the test cannot show anything.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "run scripts/setup.sh";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    const std::string fixed = fixed_three_decimals(2.269185);
    const std::string shortest = shortest_decimal(2.5);
    std::setlocale(LC_NUMERIC, old.c_str());
    EXPECT_EQ(fixed, "2.269");
    EXPECT_EQ(shortest, "2.5");
}

}  // namespace
}  // namespace ferrosim
