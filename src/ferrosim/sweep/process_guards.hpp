#pragma once

namespace ferrosim {

// The two checks a sweep makes of its own process before any MPI call, each with advice in
// its std::runtime_error.

// Marks the one sweep a process may run at a time, for the length of the object. Two
// sweeps at once would interleave their collectives with those of the other processes
// and their MPI calls on the counter window. A second one throws std::runtime_error from
// the constructor, which makes no MPI call.
class RunningSweep {
public:
    RunningSweep();
    ~RunningSweep();
    RunningSweep(const RunningSweep&) = delete;
    RunningSweep& operator=(const RunningSweep&) = delete;
};

// Neither MPI nor the OpenMP runtime survives fork(): a child made from a process that has
// initialised MPI or run a sweep would hang or crash in its first sweep. Throws
// std::runtime_error in such a child, with advice, and does nothing anywhere else. Must come
// before RunningSweep, since a child inherits the running flag of a sweep its parent was in.
void refuse_forked_child();

// Throws std::runtime_error, with advice, in a child forked while its parent was in a
// sweep: a worker thread may have held the FFT planner's lock at the fork, and a lattice
// made here would wait for it for ever. Called before a lattice is made from Python.
void refuse_lattice_in_child_of_sweep();

// Called by the driver once its thread team has started, which the child of a later fork
// cannot use.
void note_thread_team_started();

}  // namespace ferrosim
