#pragma once

namespace ferrosim {

// The threads a process runs its block of `temperatures` on: what OpenMP would start
// (OMP_NUM_THREADS, or one per CPU), but no more than the block can use and at least one,
// so that an absurd OMP_NUM_THREADS never reaches the OpenMP runtime.
int team_size_for(int temperatures);

// The threads the process may use beside a team of `team` threads (OpenMP's limit, as in
// team_size_for, less the team), or 0: those its runs can take for their measurements.
int threads_beyond_team(int team);

// Makes sure that a team of `threads` can be started from the calling thread, before the
// OpenMP runtime tries: it ends the process when it cannot create a thread. Starts the
// missing threads once, with the stack size the runtime would give them, and lets them
// end again; a team of that size started from this thread before needs no check. Throws
// std::runtime_error with the system's reason when they cannot all be started.
void check_team_can_start(int threads);

}  // namespace ferrosim
