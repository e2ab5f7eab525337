#pragma once

namespace ferrosim {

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

}  // namespace ferrosim
