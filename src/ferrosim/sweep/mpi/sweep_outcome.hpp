#pragma once

#include <cstdint>

#include "ferrosim/sweep/sweep_settings.hpp"

namespace ferrosim {

// What one process found at an agreement step of a sweep. All processes reduce their
// outcomes with MPI_MIN over packed(), so that they all learn the same one: a lower kind
// wins over a higher one, and within a kind the lower place (rank, then argument; or the
// global temperature index) wins. `none` packs highest, so any failure beats it.
class SweepOutcome {
public:
    enum class Kind : std::uint8_t {
        refused_argument,    // rank, argument
        failed_preparation,  // rank
        lattice_directory,   // rank (always 0)
        interrupted,         // rank
        failed_temperature,  // global temperature index; its owner follows from the split
        none,
    };

    static SweepOutcome success() { return {Kind::none, 0}; }
    static SweepOutcome refused(int rank, int setting) {
        return {Kind::refused_argument, static_cast<std::uint64_t>(rank) * argument_slots +
                                            static_cast<std::uint64_t>(setting)};
    }
    static SweepOutcome of_rank(Kind kind, int rank) {
        return {kind, static_cast<std::uint64_t>(rank)};
    }
    static SweepOutcome failed_temperature(int index) {
        return {Kind::failed_temperature, static_cast<std::uint64_t>(index)};
    }

    Kind kind() const { return kind_; }
    bool failed() const { return kind_ != Kind::none; }
    int rank() const {
        return static_cast<int>(kind_ == Kind::refused_argument ? place_ / argument_slots : place_);
    }
    // The row of the refused setting in sweep_fields.
    int argument() const { return static_cast<int>(place_ % argument_slots); }
    int temperature_index() const { return static_cast<int>(place_); }

    std::uint64_t packed() const {
        return (static_cast<std::uint64_t>(kind_) << place_bits) | place_;
    }
    static SweepOutcome unpacked(std::uint64_t bits) {
        return {static_cast<Kind>(bits >> place_bits),
                bits & ((std::uint64_t{1} << place_bits) - 1)};
    }

private:
    // A rank and an argument (31 + 4 bits) or a temperature index (31 bits) fit below
    // the kind.
    static constexpr int place_bits = 48;
    static constexpr std::uint64_t argument_slots = 16;
    static_assert(sweep_setting_count <= 16, "an argument index must fit in its slot");

    SweepOutcome(Kind kind, std::uint64_t place) : kind_(kind), place_(place) {}

    Kind kind_;
    std::uint64_t place_;
};

}  // namespace ferrosim
