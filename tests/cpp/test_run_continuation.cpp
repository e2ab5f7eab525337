// A run's state taken at any of its interruption points, given to a fresh lattice, lets that
// lattice finish the run with the results, lattice and stream of the run left alone.

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/run_state.hpp"
#include "test_helpers.hpp"

using ferrosim::Ising2D;
using ferrosim::MeasurementOverlap;
using ferrosim::RunCheckpointHook;
using ferrosim::RunProgress;
using ferrosim::RunState;

namespace {

// Runs the same simulation undisturbed, with a hook that collects states, and once more from each
// collected state, then compares the outcomes bit for bit. Case holds the arguments, and run()
// turns them into a Metropolis or a Wolff call, so the runs compared can't differ in their
// arguments. Two further tests cover states that don't fit the run or the lattice they are given
// to.
struct Case {
    const char* name;
    bool wolff;
    int L;
    double T;
    int N_steps;
    // Reaches only the Metropolis call; the Wolff cases set it to 0.
    int equ_N;
    // Reaches only the Wolff call; the Metropolis cases leave it empty.
    std::optional<double> equ_sweeps;
    MeasurementOverlap overlap;
};

// Keeps every state the run offers.
struct KeepAll {
    std::vector<RunState> states;
    // The hook carries this as its void* argument, so a KeepAll must stay where it was built: a
    // copy's hook would still push into the original's states.
    RunCheckpointHook hook{[](void*, bool) { return true; },
                           [](void* self, const RunState& state) {
                               static_cast<KeepAll*>(self)->states.push_back(state);
                           },
                           this};
};

// Sets the overlap on the model before stepping, since it is a member and not an argument of the
// step calls.
void run(Ising2D& model, const Case& c) {
    model.measurement_overlap = c.overlap;
    if (c.wolff) {
        model.do_step_wolff(c.T, c.N_steps, 1, c.equ_sweeps);
    } else {
        model.do_step_metropolis(c.T, c.N_steps, c.equ_N, 1);
    }
}

// The size check comes first and returns on a mismatch, because memcmp reads the length of a's
// function from both buffers.
void expect_same_correlation(const Ising2D& a, const Ising2D& b) {
    ASSERT_EQ(a.results.correlation_function.size(), b.results.correlation_function.size());
    EXPECT_EQ(
        0, std::memcmp(a.results.correlation_function.data(), b.results.correlation_function.data(),
                       a.results.correlation_function.size() * sizeof(double)));
}

class RunContinuation : public ::testing::TestWithParam<Case> {};

// The whole and kept runs start from the same seed, so any difference between them comes from the
// hook. Each state then goes to a lattice of its own, and no continued run can inherit anything
// from the one before.
TEST_P(RunContinuation, EveryStateContinuesToTheUninterruptedResults) {
    const Case& c = GetParam();
    Ising2D whole(c.L, 7);
    whole.initialize_spins();
    run(whole, c);

    Ising2D kept(c.L, 7);
    kept.initialize_spins();
    KeepAll keeper;
    kept.run_checkpoints = &keeper.hook;
    run(kept, c);
    expect_lattices_and_results_equal_bitwise(whole, kept);  // keeping states changes nothing

    // These flags make the test fail if the hook was offered no states, when the loop below would
    // compare nothing and pass.
    bool equilibrating = false, measuring = false;
    for (const RunState& state : keeper.states) {
        (state.progress.phase == RunProgress::Phase::measurement ? measuring : equilibrating) =
            true;
        Ising2D continued(c.L, 99);  // another seed: the state brings the stream
        continued.initialize_spins();
        // Must precede run(), which is then called with the full arguments of the original run,
        // not with the steps that remain.
        continued.continue_run(state);
        run(continued, c);
        expect_lattices_and_results_equal_bitwise(whole, continued);
        expect_same_correlation(whole, continued);
        EXPECT_EQ(whole.results.halves.first_mean, continued.results.halves.first_mean);
    }
    EXPECT_TRUE(equilibrating) << "no state in the equilibration";
    EXPECT_TRUE(measuring) << "no state in the measurement";
}

// The last argument names each instance after its Case, so names must be unique and use only
// characters GoogleTest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Runs, RunContinuation,
                         ::testing::Values(Case{"metropolis", false, 16, 2.3, 300, 300000,
                                                std::nullopt, MeasurementOverlap::off},
                                           Case{"metropolis_second_thread", false, 16, 2.3, 300,
                                                300000, std::nullopt, MeasurementOverlap::always},
                                           Case{"metropolis_one_site", false, 1, 2.3, 3000, 100000,
                                                std::nullopt, MeasurementOverlap::off},
                                           Case{"wolff_further_equilibration", true, 16, 2.2, 1500,
                                                0, 400.0, MeasurementOverlap::off},
                                           Case{"wolff_second_thread", true, 16, 2.2, 1500, 0,
                                                400.0, MeasurementOverlap::always}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two runs differ only in temperature, 2.0 against 2.5. The state is accepted by continue_run,
// and the mismatch surfaces when the step call brings its arguments.
TEST(RunContinuationRefusal, ARunOfOtherArgumentsRefusesTheStateAndDropsIt) {
    Ising2D source(8, 1);
    source.initialize_spins();
    KeepAll keeper;
    source.run_checkpoints = &keeper.hook;
    source.do_step_metropolis(2.0, 2000, 0, 1);
    // Stops the test here if nothing was kept, since front() on an empty vector is undefined.
    ASSERT_FALSE(keeper.states.empty());

    Ising2D other(8, 1);
    other.initialize_spins();
    other.continue_run(keeper.states.front());
    EXPECT_THROW(other.do_step_metropolis(2.5, 2000, 0, 1), std::invalid_argument);
    EXPECT_FALSE(other.has_continuation());
}

// Sixteen spins match side 4, so the state agrees with itself and only the model's side of 8
// conflicts. Here continue_run itself throws, before any step call.
TEST(RunContinuationRefusal, AStateOfAnotherSideIsRefused) {
    RunState state;
    state.L = 4;
    state.spins.assign(16, 1);
    Ising2D model(8, 1);
    EXPECT_THROW(model.continue_run(state), std::invalid_argument);
}

}  // namespace
