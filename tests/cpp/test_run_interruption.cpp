// Runs that stop early, because their caller asked or because memory ran out, leave a
// lattice that a later run can continue: spins +-1, an exact energy, the previous results,
// and the stream right after the last attempt or cluster they completed.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/measurement_overlap.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/snapshots/snapshot_folder.hpp"
#include "literal_reference.hpp"
#include "test_helpers.hpp"
#include "thread_count.hpp"

using ferrosim::Ising2D;
using ferrosim::MeasurementOverlap;
using ferrosim::RunInterrupted;
using ferrosim::RunInterruption;

namespace {

struct Results {
    std::vector<double> values;  // the scalar results, then the correlation function
    bool operator==(const Results& other) const {
        // Bit for bit, so that the NaN results of an empty run compare equal.
        return values.size() == other.values.size() &&
               std::memcmp(values.data(), other.values.data(), values.size() * sizeof(double)) == 0;
    }
};

Results results_of(const Ising2D& m) {
    const ferrosim::RunResults& s = m.results;
    Results r{{s.mean_abs_mag, s.mean_m2, s.mean_m4, s.mean_E, s.mean_E2, s.mean_E4, s.binder,
               s.susceptibility, s.specific_heat, s.correlation_length}};
    r.values.insert(r.values.end(), s.correlation_function.begin(), s.correlation_function.end());
    return r;
}

// What is wrong with a model that a run left early, or an empty text. The reference
// started where the model did; it is stepped one attempt or cluster at a time until its
// stream stands where the model's does, and must then hold the same lattice.
std::string unsound_state(const Ising2D& model, const Results& before, Ising2D& reference,
                          bool wolff, double T, std::int64_t max_units) {
    for (std::int8_t s : model.spins)
        if (s != 1 && s != -1) return "a spin is " + std::to_string(s);
    if (model.energy != model.compute_energy()) return "energy is not the configuration's";
    if (!(results_of(model) == before)) return "the previous results changed";
    if (!wolff) literal::set_boltzmann_weights(reference, T);
    const double p = 1.0 - std::exp(-2.0 / T);
    std::int64_t units = 0;
    while (reference.rng.state != model.rng.state) {
        if (units++ == max_units) return "the stream is not after a whole attempt or cluster";
        if (wolff)
            literal::wolff_flip(reference, p);
        else
            literal::metropolis_attempt(reference);
    }
    if (reference.spins != model.spins) return "the lattice is not the one of its stream position";
    if (reference.energy != model.energy) return "the energy is not the one of its stream position";
    return "";
}

// Stops a run at its n-th poll.
struct StopAtPoll {
    int polls = 0;
    int stop_at;
    explicit StopAtPoll(int n) : stop_at(n) {}
    RunInterruption hook() {
        return RunInterruption(
            [](const void* c) {
                auto* self = static_cast<StopAtPoll*>(const_cast<void*>(c));
                return ++self->polls >= self->stop_at;
            },
            this);
    }
};

struct RunCase {
    const char* name;
    int L;
    bool wolff;
    bool build_neighbours;  // false: the step-by-step path on the all-zero table
    double T;
    int N_steps, equ_N;
    int other_steps;  // of the runs before and after the interrupted one
};

// Each path through the runs: the fast paths, the working copy of the spins at large L,
// and the step-by-step paths; interrupted in the equilibration or in the measured steps.
const RunCase run_cases[] = {
    {"metropolis, equilibration", 16, false, true, 2.269, 5, 1 << 20, 2},
    {"metropolis, measured steps", 64, false, true, 2.269, 1 << 20, 0, 2},
    {"metropolis, working copy", 2048, false, true, 2.269, 1, 1 << 20, 0},
    {"metropolis, one site", 1, false, true, 2.269, 1 << 20, 3, 2},
    {"wolff, one site", 1, true, true, 2.269, 1 << 20, 0, 2},
    {"wolff, equilibration", 32, true, true, 2.269, 0, 0, 2},
    {"wolff, measured steps, small clusters", 16, true, true, 50.0, 1 << 30, 0, 2},
    {"wolff, step by step", 8, true, false, 2.269, 1 << 20, 0, 2},
};

void run(Ising2D& m, const RunCase& c, int N_steps, const RunInterruption& interruption = {}) {
    if (c.wolff)
        m.do_step_wolff(c.T, N_steps, 1, interruption);
    else
        m.do_step_metropolis(c.T, N_steps, c.equ_N, 1, interruption);
}

// Without initialize_spins the neighbour table stays all zero and the runs take their
// step-by-step paths; the energy is made consistent by hand.
void prepare(Ising2D& m, const RunCase& c) {
    if (c.build_neighbours)
        m.initialize_spins();
    else
        m.energy = m.compute_energy();
}

}  // namespace

TEST(RunInterruption, interrupted_run_continues_one_stream) {
    // On one thread, and with the measurements on a second thread that may be in the
    // middle of a step when the run stops.
    const int threads = threads_after_a_first_thread();
    for (MeasurementOverlap overlap : {MeasurementOverlap::off, MeasurementOverlap::always}) {
        for (const RunCase& c : run_cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (overlap == MeasurementOverlap::off ? "" : ", second thread"));
            Ising2D model(c.L, 21), reference(c.L, 21);
            model.measurement_overlap = overlap;
            for (Ising2D* m : {&model, &reference}) {
                prepare(*m, c);
                run(*m, c, c.other_steps);  // results that the interrupted run must leave alone
            }
            const Results before = results_of(model);
            StopAtPoll stop(3);
            EXPECT_THROW(run(model, c, c.N_steps, stop.hook()), RunInterrupted);
            EXPECT_EQ(stop.polls, 3);
            EXPECT_TRUE(threads_return_to(threads));
            // A measured step costs N attempts or one cluster; the bound only ends the search.
            const std::int64_t max_units = std::int64_t{1} << 22;
            EXPECT_EQ(unsound_state(model, before, reference, c.wolff, c.T, max_units), "");
            // Both continue alike from there.
            if (c.wolff) {
                model.do_step_wolff(c.T, c.other_steps, 1);
                literal::wolff_run(reference, c.T, c.other_steps, 1);
            } else {
                model.do_step_metropolis(c.T, c.other_steps, 1000, 1);
                literal::metropolis_run(reference, c.T, c.other_steps, 1000, 1);
            }
            EXPECT_EQ(model.spins, reference.spins);
            EXPECT_EQ(model.rng.state, reference.rng.state);
            EXPECT_EQ(model.energy, reference.energy);
        }
    }
}

TEST(RunInterruption, stop_flag_set_by_another_thread_stops_the_run) {
    // The run is far too long to end by itself; only the flag can stop it.
    std::atomic<bool> stop{true};
    for (bool wolff : {false, true}) {
        Ising2D model(32, 4);
        model.initialize_spins();
        if (wolff) {
            EXPECT_THROW(model.do_step_wolff(2.269, 2147483647, 1, RunInterruption::when_set(stop)),
                         RunInterrupted);
        } else {
            EXPECT_THROW(model.do_step_metropolis(2.269, 2147483647, 2147483647, 1,
                                                  RunInterruption::when_set(stop)),
                         RunInterrupted);
        }
        EXPECT_EQ(model.energy, model.compute_energy());
    }
    // An unset flag lets the run finish.
    std::atomic<bool> go_on{false};
    Ising2D model(8, 4);
    model.initialize_spins();
    model.do_step_metropolis(2.269, 3, 10, 1, RunInterruption::when_set(go_on));
    EXPECT_EQ(model.results.correlation_function.size(), 5u);
}

// Steps of one tiny cluster cost little but their measurement, which must count too:
// otherwise thousands of measurements pass between two polls.
TEST(RunInterruption, steps_of_small_clusters_still_poll) {
    struct CountPolls {
        int polls = 0;
    } counter;
    const RunInterruption counting(
        [](const void* c) {
            ++static_cast<CountPolls*>(const_cast<void*>(c))->polls;
            return false;
        },
        &counter);
    Ising2D model(64, 2);
    model.initialize_spins();
    model.do_step_wolff(50.0, 1000, 1, counting);  // clusters of about one site
    EXPECT_GE(counter.polls, 10);
}

namespace {

std::size_t address_space_in_use() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif
#else
constexpr bool under_sanitizer = false;
#endif

// Outcome of one run under a limit, as the child's exit status.
enum Outcome { completed = 0, ran_out_of_memory = 1, unsound = 2, other_failure = 3, part_way = 4 };

}  // namespace

// The window in which an allocation fails inside a run is narrow, so a scan of address
// space limits, each tried in a child process on a fresh lattice, looks for it. Blocks
// from 64 KiB on are mapped on their own, so that the lattice-sized allocations meet the
// limit instead of free space left in the heap by earlier tests.
TEST(RunFailure, out_of_memory_leaves_a_sound_lattice) {
    if (under_sanitizer)
        GTEST_SKIP() << "the sanitizers need more address space than a limit leaves";
    struct Case {
        const char* name;
        bool wolff;
        double T;
        bool ordered;  // all spins +1, so that the first cluster covers most of the lattice
    } cases[] = {{"wolff, clusters of most of the lattice", true, 1.8, true},
                 {"metropolis", false, 2.269, false}};
    const int L = 128, N_steps = 2, equ_N = 1000;
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ising2D model(L, 8), reference(L, 8);
        for (Ising2D* m : {&model, &reference}) {
            if (c.ordered) {
                m->compute_neighbors();
                m->energy = m->compute_energy();
            } else {
                m->initialize_spins();
            }
        }
        const Results before = results_of(model);
        int outcomes[5] = {0, 0, 0, 0, 0};
        for (std::size_t extra = 0; extra <= (std::size_t{320} << 10);
             extra += std::size_t{16} << 10) {
            std::fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                mallopt(M_MMAP_THRESHOLD, 64 << 10);
                malloc_trim(0);
                rlimit limit{};
                getrlimit(RLIMIT_AS, &limit);
                const rlimit original = limit;
                limit.rlim_cur = address_space_in_use() + extra;
                setrlimit(RLIMIT_AS, &limit);
                Outcome outcome = completed;
                try {
                    if (c.wolff)
                        model.do_step_wolff(c.T, N_steps, 1);
                    else
                        model.do_step_metropolis(c.T, N_steps, equ_N, 1);
                } catch (const std::bad_alloc&) {
                    outcome = model.rng.state == reference.rng.state ? ran_out_of_memory : part_way;
                } catch (...) {
                    outcome = other_failure;
                }
                setrlimit(RLIMIT_AS, &original);
                if ((outcome == ran_out_of_memory || outcome == part_way) &&
                    !unsound_state(model, before, reference, c.wolff, c.T,
                                   200 + N_steps + equ_N + N_steps * L * L)
                         .empty())
                    outcome = unsound;
                _exit(outcome);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status))
                << "the child died with signal " << WTERMSIG(status) << " at " << extra << " bytes";
            const int outcome = WEXITSTATUS(status);
            ASSERT_TRUE(outcome >= 0 && outcome < 5);
            EXPECT_NE(outcome, unsound) << "at " << extra << " bytes";
            EXPECT_NE(outcome, other_failure) << "at " << extra << " bytes";
            ++outcomes[outcome];
        }
        // Failures before the first update and part way (in the measurements, which may
        // still allocate), by the limits scanned.
        std::printf("%s: %d completed, %d out of memory at the start, %d part way\n", c.name,
                    outcomes[completed], outcomes[ran_out_of_memory], outcomes[part_way]);
        EXPECT_GT(outcomes[completed], 0);
        failures += outcomes[ran_out_of_memory] + outcomes[part_way];
    }
    // The Wolff stack alone, N entries made before the first cluster, fails at the
    // lowest limits. (Grown as the cluster grew, it used to fail inside the first cluster
    // of the ordered lattice and leave the marks of that cluster, spins of 0, behind.)
    EXPECT_GT(failures, 0);
}

// Memory runs out on the run's own thread while the second thread measures: the snapshot
// of a step, written after the step was handed over, cannot get its buffer. In a child
// process, where a poll of the run lowers the address space limit part way through.
TEST(RunFailure, out_of_memory_beside_the_second_thread_leaves_a_sound_lattice) {
    if (under_sanitizer)
        GTEST_SKIP() << "the sanitizers need more address space than a limit leaves";
    struct LimitAtPoll {
        int polls = 0;
        RunInterruption hook() {
            return RunInterruption(
                [](const void* c) {
                    auto* self = static_cast<LimitAtPoll*>(const_cast<void*>(c));
                    if (++self->polls == 3) {
                        rlimit limit{};
                        getrlimit(RLIMIT_AS, &limit);
                        limit.rlim_cur = address_space_in_use() + (std::size_t{16} << 10);
                        setrlimit(RLIMIT_AS, &limit);
                    }
                    return false;
                },
                this);
        }
    };
    TempDir dir;
    // The snapshot's buffer, N 32-bit values (256 KiB), is larger than the free space that
    // the heap keeps at its top, so it has to be mapped anew.
    const int L = 256;
    for (bool wolff : {false, true}) {
        SCOPED_TRACE(wolff ? "wolff" : "metropolis");
        Ising2D model(L, 8), reference(L, 8);
        model.measurement_overlap = MeasurementOverlap::always;
        model.initialize_spins();
        reference.initialize_spins();
        const Results before = results_of(model);
        const ferrosim::SnapshotFolder folder(dir.path());
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            mallopt(M_MMAP_THRESHOLD, 64 << 10);
            mallopt(M_TOP_PAD, 0);
            malloc_trim(0);
            rlimit original{};
            getrlimit(RLIMIT_AS, &original);
            const int threads = threads_of_this_process();
            LimitAtPoll limit;
            Outcome outcome = completed;
            try {
                if (wolff)
                    model.do_step_wolff(2.269, 100, 1, limit.hook(), folder.hook());
                else
                    model.do_step_metropolis(2.269, 100, 0, 1, limit.hook(), folder.hook());
            } catch (const std::bad_alloc&) {
                outcome = ran_out_of_memory;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "the run failed otherwise: %s\n", e.what());
                outcome = other_failure;
            } catch (...) {
                outcome = other_failure;
            }
            setrlimit(RLIMIT_AS, &original);
            if (!threads_return_to(threads)) outcome = unsound;
            if (outcome == ran_out_of_memory &&
                !unsound_state(model, before, reference, wolff, 2.269, std::int64_t{1} << 24)
                     .empty())
                outcome = unsound;
            _exit(outcome);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), ran_out_of_memory);
    }
}
