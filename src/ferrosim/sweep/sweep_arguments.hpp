#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ferrosim {

// The nine arguments of one sweep call, as every process passed them.
struct SweepArguments {
    const std::vector<double>& temps;
    int L;
    int N_steps;
    int equ_N;
    int snapshot_interval;
    unsigned seed_base;
    const std::string& output_dir;
    bool use_wolff;
    bool save_all_configs;
};

// The arguments in call order; messages name them by argument_name().
enum class SweepArgument : int {
    temps,
    L,
    N_steps,
    equ_N,
    snapshot_interval,
    seed_base,
    output_dir,
    use_wolff,
    save_all_configs,
};
constexpr int sweep_argument_count = 9;

const char* argument_name(SweepArgument argument);

// An argument this process refuses, with the exception it raises for it.
struct ArgumentRefusal {
    SweepArgument argument;
    std::exception_ptr error;
};

// Refuses only values that would make a worker throw on every temperature or the model
// misbehave, or that would send output somewhere else than the caller named. Sees nothing
// but the arguments, and makes no MPI call.
std::optional<ArgumentRefusal> refusal_of(const SweepArguments& args);

// One 64-bit hash per argument, output_dir excepted (processes may rightly write to
// storage of their own node, under different names): the temperatures bit for bit, with
// their count, and every other argument by value. Equal arguments give equal hashes on
// every process, whatever its architecture's byte order.
using ArgumentFingerprint = std::array<std::uint64_t, sweep_argument_count>;
ArgumentFingerprint fingerprint_of(const SweepArguments& args);

}  // namespace ferrosim
