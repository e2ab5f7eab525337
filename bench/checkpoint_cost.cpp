// What a sweep's checkpoint of a running temperature costs, per lattice side: the time from
// the run's decision to keep its state (at an interruption point) to the renamed file on
// the disk (drain of the second thread, the state's copy, its encoding with the checksum,
// the write, fsync and rename), and its share of a run that keeps one every 60 s, the
// default checkpoint_seconds. Also the run with a hook that never fires against one with
// none: the price of the clock read at the interruption points.
//
//   build/bench/checkpoint_cost <folder> [sides...]     (scripts/bench.sh checkpoint)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/run_state_codec.hpp"
#include "ferrosim/model/state_file.hpp"

using Clock = std::chrono::steady_clock;
using ferrosim::Ising2D;

namespace {

struct Timed {
    int folder_fd;
    int wanted;  // checkpoints still to make
    Clock::time_point decided;
    std::vector<double> seconds;
    std::size_t bytes = 0;
    ferrosim::RunCheckpointHook hook{
        [](void* self, bool) {
            auto& t = *static_cast<Timed*>(self);
            if (t.wanted <= 0) return false;
            --t.wanted;
            t.decided = Clock::now();
            return true;
        },
        [](void* self, const ferrosim::RunState& state) {
            auto& t = *static_cast<Timed*>(self);
            ferrosim::ByteWriter out;
            out.u64(0);
            out.i32(0);
            out.i64(0);
            ferrosim::write_run_state(out, state);
            ferrosim::write_state_file(t.folder_fd, "run-0.state", "run-0.state",
                                       ferrosim::StateFileKind::run_state, out.bytes);
            t.bytes = out.bytes.size();
            t.seconds.push_back(std::chrono::duration<double>(Clock::now() - t.decided).count());
        },
        this};
};

// Never fires, but reads the clock at every poll as the sweep's hook does.
struct Idle {
    Clock::time_point never = Clock::time_point::max();
    ferrosim::RunCheckpointHook hook{
        [](void* self, bool) { return Clock::now() >= static_cast<Idle*>(self)->never; },
        [](void*, const ferrosim::RunState&) {}, this};
};

double run_seconds(int L, int steps, const ferrosim::RunCheckpointHook* hook) {
    Ising2D model(L, 1);
    model.initialize_spins();
    model.measurement_overlap = ferrosim::MeasurementOverlap::off;
    model.run_checkpoints = hook;
    const auto start = Clock::now();
    model.do_step_metropolis(2.3, steps, 0, 1);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [sides...]\n", argv[0]);
        return 2;
    }
    const int folder_fd = ::open(argv[1], O_RDONLY | O_DIRECTORY);
    if (folder_fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<int> sides = {64, 128, 256, 512, 1024, 2048};
    if (argc > 2) {
        sides.clear();
        for (int k = 2; k < argc; ++k) sides.push_back(std::atoi(argv[k]));
    }
    std::printf("%6s %10s %14s %14s %16s %14s %14s\n", "L", "MiB", "checkpoint ms", "(min .. max)",
                "share at 60 s %", "run, no hook s", "idle hook s");
    for (const int L : sides) {
        // Steps enough for a few polls at every side, and a run of a second or so.
        const int steps = std::max(20, static_cast<int>(4e7 / (static_cast<double>(L) * L)));
        Timed timed{folder_fd, 5, {}, {}};
        Ising2D model(L, 1);
        model.initialize_spins();
        model.measurement_overlap = ferrosim::MeasurementOverlap::off;
        model.run_checkpoints = &timed.hook;
        model.do_step_metropolis(2.3, steps, 0, 1);
        std::sort(timed.seconds.begin(), timed.seconds.end());
        const double median = timed.seconds[timed.seconds.size() / 2];
        Idle idle;
        const double plain = run_seconds(L, steps, nullptr);
        const double idling = run_seconds(L, steps, &idle.hook);
        std::printf("%6d %10.2f %14.2f %6.2f .. %5.2f %16.3f %14.3f %14.3f\n", L,
                    static_cast<double>(timed.bytes) / (1 << 20), 1e3 * median,
                    1e3 * timed.seconds.front(), 1e3 * timed.seconds.back(),
                    100.0 * median / (60.0 + median), plain, idling);
    }
    ::unlinkat(folder_fd, "run-0.state", 0);
    return 0;
}
