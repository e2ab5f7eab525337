#pragma once

#include <cstdint>
#include <optional>

#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/run_state.hpp"

namespace ferrosim {

class Ising2D;
class StreamAhead;

// The state capture of one run: at a poll of its InterruptionPoints, when the model's
// checkpoint hook asks for a state, it makes the RunState of that moment (the lattice is
// whole there and the stream stands after the last attempt or cluster) and gives it to the
// hook. Registered with the points only when the model has a hook.
struct RunCapture {
    Ising2D& model;
    RunCourse& course;
    RunState::Update update;
    double T;
    int N_steps;
    int equ_N;
    int snapshot_interval;
    std::optional<double> equ_sweeps;
    const std::int8_t* spins;   // where the run keeps its spins (a working copy at large L)
    const StreamAhead* stream;  // null: the model's generator is current

    void register_with(InterruptionPoints& points);
    static void at_poll(void* self, bool stopping);
    RunState state_now() const;
};

}  // namespace ferrosim
