/*
 * Range checks for run arguments: each returns nullopt for an accepted value, otherwise message
 * text ending in the refused value, with no argument name in it.
 */
#include "ferrosim/model/run_arguments.hpp"

#include <charconv>

namespace ferrosim {

std::optional<std::string> lattice_side_refusal(int L) {
    if (L >= 1 && L <= max_lattice_side) return std::nullopt;
    return "must be between 1 and " + std::to_string(max_lattice_side) + ", got " +
           std::to_string(L);
}

std::optional<std::string> step_count_refusal(int N_steps, const char* rule) {
    if (N_steps >= 0) return std::nullopt;
    return std::string(rule) + ", got " + std::to_string(N_steps);
}

std::optional<std::string> snapshot_interval_refusal(bool snapshots_on, int interval,
                                                     const std::string& when) {
    // With snapshots off the interval is not checked, so 0 or a negative value passes.
    if (!snapshots_on || interval >= 1) return std::nullopt;
    return "must be at least 1 when " + when + ", got " + std::to_string(interval);
}

std::optional<std::string> wolff_equ_sweeps_refusal(double sweeps) {
    // NaN fails both comparisons and is refused; testing for sweeps < 0 or > max instead would let
    // it through.
    if (sweeps >= 0.0 && sweeps <= max_wolff_equ_sweeps) return std::nullopt;
    char buffer[32];  // the shortest text of any double; to_chars ignores the locale
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, sweeps).ptr;
    // to_chars writes no terminating zero, so the string needs the end pointer.
    return "must be a number from 0 to 1e9 (sweeps of N flipped spins), got " +
           std::string(buffer, end);
}

}  // namespace ferrosim
