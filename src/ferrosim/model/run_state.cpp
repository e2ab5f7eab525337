/*
 * Takes a run's state out at its polls and puts one back into a lattice for the next run. A
 * capture registered with the interruption points builds a RunState whenever the checkpoint hook
 * asks for one. In the other direction, continue_run() loads the spins, energy and stream and
 * keeps the state; start_course() then compares it with the new run's arguments and hands out its
 * progress and sums.
 */
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_capture.hpp"
#include "ferrosim/model/stream_ahead.hpp"

namespace ferrosim {

namespace {

// Bitwise, so a NaN matches the same NaN and 0.0 does not match -0.0, where == would say the
// opposite.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_optional(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_bits(*a, *b);
}

}  // namespace

void Ising2D::continue_run(RunState state) {
    if (state.L != L || state.spins.size() != static_cast<std::size_t>(N)) {
        throw std::invalid_argument("the state is of a lattice of side " + std::to_string(state.L) +
                                    ", this lattice has side " + std::to_string(L));
    }
    // An equilibration state has an empty power sum, so the size counts only in the measurement
    // phase. Both refusals come before the first assignment, so a refused state leaves the lattice
    // as it was.
    const bool measuring = state.progress.phase == RunProgress::Phase::measurement;
    if (measuring && state.sums.power_sum.size() != correlation_workspace.spectrum_size())
        throw std::invalid_argument("the state's power spectrum sum has the wrong size");
    spins = state.spins;
    energy = state.energy;
    rng.state = state.rng_state;
    rng.inc = state.rng_inc;
    continuation_ = std::move(state);
}

RunCourse Ising2D::start_course(RunState::Update update, double T, int N_steps, int equ_N,
                                int snapshot_interval, std::optional<double> equ_sweeps,
                                std::int64_t full_unit) {
    RunCourse course;
    if (!continuation_) {
        course.progress.equ_left = equ_N;
        course.progress.unit_left = full_unit;
        return course;
    }
    const RunState& c = *continuation_;
    const bool metropolis = update == RunState::Update::metropolis;
    if (c.update != update || !same_bits(c.T, T) || c.N_steps != N_steps ||
        c.snapshot_interval != snapshot_interval || (metropolis && c.equ_N != equ_N) ||
        (!metropolis && !same_optional(c.wolff_equ_sweeps, equ_sweeps))) {
        // Only the kept state is dropped: the spins, energy and stream that continue_run() loaded
        // stay in the model.
        continuation_.reset();
        throw std::invalid_argument(
            "the run to continue had other arguments (update, T, N_steps, equ_N, "
            "snapshot_interval or wolff_equ_sweeps) than this run");
    }
    course.progress = c.progress;
    // Points into continuation_, which must stay set until the measurement has restored these
    // sums.
    course.resumed = &continuation_->sums;
    return course;
}

void RunCapture::register_with(InterruptionPoints& points) {
    if (model.run_checkpoints != nullptr) points.capture_with(&RunCapture::at_poll, this);
}

void RunCapture::at_poll(void* self, bool stopping) {
    const RunCapture& capture = *static_cast<const RunCapture*>(self);
    const RunCheckpointHook& hook = *capture.model.run_checkpoints;
    if (!hook.due(hook.context, stopping)) return;
    hook.keep(hook.context, capture.state_now());
}

RunState RunCapture::state_now() const {
    RunState s;
    s.update = update;
    s.T = T;
    s.N_steps = N_steps;
    s.equ_N = equ_N;
    s.snapshot_interval = snapshot_interval;
    s.wolff_equ_sweeps = equ_sweeps;
    s.L = model.L;
    s.spins.assign(spins, spins + model.N);
    s.energy = model.energy;
    s.rng_state = stream != nullptr ? stream->state_at_position() : model.rng.state;
    s.rng_inc = model.rng.inc;
    s.progress = course.progress;
    // The measurement object exists during the equilibration too, so the phase decides. sums_now()
    // waits for the second thread, so the sums cover every step before progress.step.
    if (course.measurement != nullptr && s.progress.phase == RunProgress::Phase::measurement)
        s.sums = course.measurement->sums_now();
    return s;
}

}  // namespace ferrosim
