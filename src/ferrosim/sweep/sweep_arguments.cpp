/*
 * Checks one process's sweep arguments and condenses them into hashes that can be compared between
 * processes. refusal_of hands back the first bad value as a stored exception instead of throwing,
 * which leaves the moment of raising to the caller. fingerprint_of fills an array indexed by the
 * enum's values, so the enum's order fixes the layout. Neither function needs the other to have
 * run.
 */
#include "ferrosim/sweep/sweep_arguments.hpp"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "ferrosim/model/ising2d.hpp"

namespace ferrosim {

const char* argument_name(SweepArgument argument) {
    switch (argument) {
        case SweepArgument::temps: return "temps";
        case SweepArgument::L: return "L";
        case SweepArgument::N_steps: return "N_steps";
        case SweepArgument::equ_N: return "equ_N";
        case SweepArgument::snapshot_interval: return "snapshot_interval";
        case SweepArgument::seed_base: return "seed_base";
        case SweepArgument::output_dir: return "output_dir";
        case SweepArgument::use_wolff: return "use_wolff";
        case SweepArgument::save_all_configs: return "save_all_configs";
    }
    // Reached only by a value cast from outside the enum.
    return "an unknown argument";
}

namespace {

template <class Error>
ArgumentRefusal refuse(SweepArgument argument, const std::string& text) {
    // The exception pointer keeps the concrete Error type, so a later rethrow can still be caught
    // as std::invalid_argument or std::length_error.
    return {argument, std::make_exception_ptr(Error("run_parallel_metropolis: " + text))};
}

// The finaliser of SplitMix64: every input bit reaches every output bit, so hashes that
// differ in one argument bit differ everywhere.
std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t hash_of(std::uint64_t value, SweepArgument argument) {
    // The offset depends on the argument's position: 100 as L enters as 100 + 2c, as N_steps as
    // 100 + 3c. The + 1 keeps a zero in the first position from entering as 0, which mixed()
    // returns unchanged. For one argument, different values never collide, since each step of
    // mixed() is reversible.
    return mixed(value + 0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(argument) + 1));
}

std::uint64_t hash_of(const std::vector<double>& temps) {
    std::uint64_t h = hash_of(temps.size(), SweepArgument::temps);
    for (double T : temps) {
        std::uint64_t bits = 0;
        // Compares representations, not numbers: 0.0 and -0.0 hash differently, while a NaN
        // matches another of the same bits.
        std::memcpy(&bits, &T, sizeof bits);
        // Each step feeds on the previous hash, so the order of the temperatures counts too.
        h = mixed(h ^ bits) + 0x9e3779b97f4a7c15ULL;
    }
    return h;
}

}  // namespace

std::optional<ArgumentRefusal> refusal_of(const SweepArguments& a) {
    // An empty list passes.
    if (a.temps.size() > static_cast<std::size_t>(INT_MAX)) {
        return refuse<std::length_error>(SweepArgument::temps,
                                         "more than " + std::to_string(INT_MAX) + " temperatures");
    }
    if (a.L < 1 || a.L > max_lattice_side) {
        return refuse<std::invalid_argument>(
            SweepArgument::L, "L must be between 1 and " + std::to_string(max_lattice_side) +
                                  ", got " + std::to_string(a.L));
    }
    // A negative count would give averages over no steps that look like data (-0.0).
    if (a.N_steps < 0) {
        return refuse<std::invalid_argument>(
            SweepArgument::N_steps, "N_steps must be at least 0, got " + std::to_string(a.N_steps));
    }
    // Without save_all_configs any interval passes, even 0 or a negative one.
    if (a.save_all_configs && a.snapshot_interval < 1) {
        return refuse<std::invalid_argument>(
            SweepArgument::snapshot_interval,
            "snapshot_interval must be at least 1 when save_all_configs is set, got " +
                std::to_string(a.snapshot_interval));
    }
    // The file system would read the path only up to the NUL, somewhere else than named.
    if (a.output_dir.find('\0') != std::string::npos) {
        return refuse<std::invalid_argument>(SweepArgument::output_dir,
                                             "output_dir contains an embedded null byte");
    }
    return std::nullopt;
}

ArgumentFingerprint fingerprint_of(const SweepArguments& a) {
    const auto as_bits = [](int value) {
        // Going through 32 bits avoids sign extension: -1 becomes 4294967295, not the largest
        // 64-bit value.
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value));
    };
    // A new argument needs its own line below; its slot would otherwise stay 0 on every process
    // and hide a difference.
    ArgumentFingerprint f{};
    f[static_cast<int>(SweepArgument::temps)] = hash_of(a.temps);
    f[static_cast<int>(SweepArgument::L)] = hash_of(as_bits(a.L), SweepArgument::L);
    f[static_cast<int>(SweepArgument::N_steps)] =
        hash_of(as_bits(a.N_steps), SweepArgument::N_steps);
    f[static_cast<int>(SweepArgument::equ_N)] = hash_of(as_bits(a.equ_N), SweepArgument::equ_N);
    f[static_cast<int>(SweepArgument::snapshot_interval)] =
        hash_of(as_bits(a.snapshot_interval), SweepArgument::snapshot_interval);
    f[static_cast<int>(SweepArgument::seed_base)] = hash_of(a.seed_base, SweepArgument::seed_base);
    // Not compared: the same value on every process.
    f[static_cast<int>(SweepArgument::output_dir)] = 0;
    f[static_cast<int>(SweepArgument::use_wolff)] =
        hash_of(a.use_wolff ? 1 : 0, SweepArgument::use_wolff);
    f[static_cast<int>(SweepArgument::save_all_configs)] =
        hash_of(a.save_all_configs ? 1 : 0, SweepArgument::save_all_configs);
    return f;
}

}  // namespace ferrosim
