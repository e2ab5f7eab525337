#pragma once

// Helpers shared by the unit tests.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ferrosim-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Bit for bit, so that two NaN results (a run on a lattice whose magnetization is
// always 0, say) count as the same.
inline ::testing::AssertionResult same_bits(double a, double b) {
    if (std::memcmp(&a, &b, sizeof a) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " differ";
}

// The scalar results of two runs equal to the bit; the correlation function is not
// compared (see below).
inline void expect_scalar_results_equal_bitwise(const ferrosim::RunResults& a,
                                                const ferrosim::RunResults& b) {
    EXPECT_TRUE(same_bits(a.mean_abs_mag, b.mean_abs_mag)) << "mean_abs_mag";
    EXPECT_TRUE(same_bits(a.mean_m2, b.mean_m2)) << "mean_m2";
    EXPECT_TRUE(same_bits(a.mean_m4, b.mean_m4)) << "mean_m4";
    EXPECT_TRUE(same_bits(a.mean_E, b.mean_E)) << "mean_E";
    EXPECT_TRUE(same_bits(a.mean_E2, b.mean_E2)) << "mean_E2";
    EXPECT_TRUE(same_bits(a.mean_E4, b.mean_E4)) << "mean_E4";
    EXPECT_TRUE(same_bits(a.binder, b.binder)) << "binder";
    EXPECT_TRUE(same_bits(a.susceptibility, b.susceptibility)) << "susceptibility";
    EXPECT_TRUE(same_bits(a.specific_heat, b.specific_heat)) << "specific_heat";
    EXPECT_TRUE(same_bits(a.correlation_length, b.correlation_length)) << "correlation_length";
}

// Two models after their runs: the spins, energy, stream state and Boltzmann weights they
// were left with, and their scalar results, equal to the bit. The correlation function is left to
// the caller: the run makes it from summed power spectra, which changes it by rounding.
inline void expect_lattices_and_results_equal_bitwise(const ferrosim::Ising2D& a,
                                                      const ferrosim::Ising2D& b) {
    EXPECT_EQ(a.spins, b.spins);
    EXPECT_EQ(a.energy, b.energy);
    EXPECT_EQ(a.rng.state, b.rng.state);
    expect_scalar_results_equal_bitwise(a.results, b.results);
    EXPECT_EQ(a.boltzmann_weights, b.boltzmann_weights);
}
