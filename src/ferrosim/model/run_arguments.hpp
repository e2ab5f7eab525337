#pragma once

#include <optional>
#include <string>

namespace ferrosim {

// The rules of a run's arguments, shared by the model's own checks (a direct call) and the
// sweep's refusals of its settings. Each refusal function returns the text that follows the
// argument's name ("must be between 1 and 23170, got 0"), or nullopt for a value the rule
// allows. Where a direct call and the sweep word a rule differently, the caller passes its
// wording, and both wordings stand here (messages that callers and tests rely on).

// Largest side for which N, the neighbour table (4N entries) and the integer energy sum
// fit in signed 32-bit values: 4 * 23170^2 <= 2^31 - 1.
constexpr int max_lattice_side = 23170;

// Largest further equilibration a Wolff run takes, in sweeps of N flipped spins: far more
// than any lattice needs, and small enough that its spin count fits a 64-bit count.
constexpr double max_wolff_equ_sweeps = 1e9;

// L from 1 to max_lattice_side.
std::optional<std::string> lattice_side_refusal(int L);

// A negative step count would divide the zero sums by it and give records of -0.0 that
// look like data. Zero is allowed and gives NaN results.
constexpr const char* step_count_rule_of_a_run = "must not be negative";
constexpr const char* step_count_rule_of_a_sweep = "must be at least 0";
std::optional<std::string> step_count_refusal(int N_steps, const char* rule);

// With snapshots on, the step test divides by the interval, so it must be at least 1;
// `when` names the switch ("snapshots are saved"). Without snapshots any interval goes.
constexpr const char* snapshots_on_in_a_run = "snapshots are saved";
std::optional<std::string> snapshot_interval_refusal(bool snapshots_on, int interval,
                                                     const std::string& when);

// 0 to max_wolff_equ_sweeps (so not NaN, not infinite).
std::optional<std::string> wolff_equ_sweeps_refusal(double sweeps);

}  // namespace ferrosim
