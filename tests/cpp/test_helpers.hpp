#pragma once

// Helpers shared by the unit tests.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ferrosim-test-XXXXXX").string();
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

// Every result a run leaves in the model, and the state it leaves the lattice and the
// stream in, equal to the bit. The correlation function is left to the caller: the paired
// transforms of the runs change it by rounding.
inline void expect_results_identical(const ferrosim::Ising2D& a, const ferrosim::Ising2D& b) {
    EXPECT_EQ(a.spins, b.spins);
    EXPECT_EQ(a.energy, b.energy);
    EXPECT_EQ(a.rng.state, b.rng.state);
    EXPECT_EQ(a.mean_abs_mag, b.mean_abs_mag);
    EXPECT_EQ(a.mean_m2, b.mean_m2);
    EXPECT_EQ(a.mean_m4, b.mean_m4);
    EXPECT_EQ(a.mean_E, b.mean_E);
    EXPECT_EQ(a.mean_E2, b.mean_E2);
    EXPECT_EQ(a.mean_E4, b.mean_E4);
    EXPECT_EQ(a.binder, b.binder);
    EXPECT_EQ(a.susceptibility, b.susceptibility);
    EXPECT_EQ(a.specific_heat, b.specific_heat);
    EXPECT_EQ(a.correlation_length, b.correlation_length);
    EXPECT_EQ(a.boltzmann_weights, b.boltzmann_weights);
}
