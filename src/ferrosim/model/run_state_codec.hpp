#pragma once

#include "ferrosim/model/run_results.hpp"
#include "ferrosim/model/run_state.hpp"
#include "ferrosim/model/state_file.hpp"

namespace ferrosim {

// The payload forms of a run's state and of a run's results. Reading checks what a run
// relies on (a side in range, N spins of +-1, a power sum of the side's size, known
// phases), so that no file can make a run misbehave: anything else is StateFileDamaged.
void write_run_state(ByteWriter& out, const RunState& state);
RunState read_run_state(ByteReader& in);

void write_run_results(ByteWriter& out, const RunResults& results);
RunResults read_run_results(ByteReader& in);

}  // namespace ferrosim
