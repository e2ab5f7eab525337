#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrosim/model/acceptance_threshold.hpp"
#include "ferrosim/model/exact_divider.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/lattice_geometry.hpp"
#include "ferrosim/model/run_capture.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/stream_ahead.hpp"

namespace ferrosim {

namespace {

// One cluster, with the same draws, clusters and flips as the step-by-step algorithm
// (seed draw, then one real draw per bond test in depth-first order), but without the
// visited flags: a pushed site is marked by setting its spin to 0 until it is popped.
//
// Why that is the same: a site is pushed at most once and then popped, so at any time a
// site is either untouched (spin as before), on the stack (marked, spin still a), or
// popped (spin -a). The bond test "not marked and spin == a" fails for the last two and
// holds for the first exactly when its spin is a; with the marking by 0 the single test
// "spin == a" gives the same answers, since 0 != a and -a != a. Every marked site is
// popped before the cluster ends, so the lattice is all +-1 again afterwards and nothing
// needs clearing.
//
// The energy is kept incrementally and exactly: flipping pos from a to -a changes it by
// 2 a h, h the sum of the neighbours as the step-by-step algorithm sees them at that
// moment, where sites on the stack still have spin a (read here as 0, counted as a).
// This holds for L >= 2, where no site is its own neighbour.
struct WolffKernel {
    std::int8_t* spins;
    LatticeGeometry geometry;
    ExactDivider32 site_of;
    std::uint32_t site_limit;
    AcceptanceThreshold add;  // "p > r" on the two outputs of r

    static constexpr std::ptrdiff_t margin = 8;  // four bond draws at most per popped site

    // Adds the energy change of the cluster to `energy_change` and returns its size.
    // `stack` has at least N entries: each site
    // is pushed at most once per cluster and the one being processed has been popped, so
    // fewer than N are ever on it, and the slot above the top that every bond test writes
    // is inside. Nothing here allocates or throws, so a cluster is never left half done.
    std::int64_t flip(StreamAhead& stream, const std::uint32_t*& position, std::int32_t* stack,
                      std::int64_t& energy_change) const {
        const std::uint32_t* p = position;
        const std::uint32_t* end = stream.end();
        std::uint32_t o;
        for (;;) {
            if (end - p < margin) {
                p = stream.refill(p);
                end = stream.end();
            }
            o = *p++;
            if (o < site_limit) break;
        }
        const auto seed = static_cast<std::int32_t>(site_of(o));
        const int a = spins[seed];
        std::int32_t* const st = stack;
        std::size_t top = 0;
        st[top++] = seed;
        spins[seed] = 0;
        std::int64_t h_sum = 0;  // sum of a * h over the flipped sites
        std::int64_t flipped = 0;
        while (top > 0) {
            if (end - p < margin) {
                p = stream.refill(p);
                end = stream.end();
            }
            const auto pos = static_cast<std::uint32_t>(st[--top]);
            spins[pos] = static_cast<std::int8_t>(-a);
            std::uint32_t nb[4];
            geometry.neighbours(pos, nb);
            int h = 0;
            for (int e = 0; e < 4; ++e) {
                const int v = spins[nb[e]];
                h += v == 0 ? a : v;
                const int same = v == a;
                std::uint64_t x;
                std::memcpy(&x, p, sizeof x);
                p += 2 * same;  // a draw only for an aligned, unmarked neighbour
                const int join = same & static_cast<int>((x < add.below) | add.all);
                // Written always, counted only when the neighbour joins.
                st[top] = static_cast<std::int32_t>(nb[e]);
                top += static_cast<std::size_t>(join);
                spins[nb[e]] = static_cast<std::int8_t>(join ? 0 : v);
            }
            h_sum += a * h;
            ++flipped;
        }
        position = p;
        energy_change += 2 * h_sum;
        return flipped;
    }
};

// The 200 clusters, then further clusters until those have flipped `spins` spins, from
// where `progress` stands. `cluster` flips one and returns its size; `charge` then counts
// its work at an interruption point, once the progress shows the cluster.
template <class Cluster, class Charge>
void equilibrate(Cluster cluster, Charge charge, double spins, RunProgress& progress) {
    while (progress.equ_clusters < wolff_equilibration_clusters) {
        const std::int64_t flipped = cluster();
        ++progress.equ_clusters;
        charge(flipped);
    }
    while (static_cast<double>(progress.equ_flipped) < spins) {
        const std::int64_t flipped = cluster();
        progress.equ_flipped += flipped;
        charge(flipped);
    }
}

// A measured step's cluster, unless the step continues after it.
template <class Cluster, class Charge>
auto measured_cluster(Cluster cluster, Charge charge, RunProgress& progress) {
    return [cluster, charge, &progress] {
        if (progress.unit_left <= 0) return;
        const std::int64_t flipped = cluster();
        progress.unit_left = 0;
        charge(flipped);
    };
}

}  // namespace

std::int64_t Ising2D::wolff_flip(double p, std::vector<std::int32_t>& stack,
                                 std::vector<bool>& visited) {
    std::size_t top = 0;
    std::int64_t flipped = 0;
    const int seed = site_dist(rng);
    const int a = spins[seed];
    stack[top++] = seed;
    visited[seed] = true;
    while (top > 0) {
        const int pos = stack[--top];
        spins[pos] = static_cast<std::int8_t>(-a);
        ++flipped;
        for (int e = 0; e < 4; ++e) {
            const int nb = neighbors[4 * static_cast<std::size_t>(pos) + e];
            if (!visited[nb] && spins[nb] == a) {
                const double r = unit_dist(rng);
                if (p > r) {
                    stack[top++] = nb;
                    visited[nb] = true;
                }
            }
        }
    }
    energy = compute_energy();
    std::fill(visited.begin(), visited.end(), false);
    return flipped;
}

void Ising2D::wolff_run_fast(double T, double p, int N_steps, const RunSnapshots& snapshots,
                             std::optional<double> equ_sweeps, double equilibration_spins,
                             InterruptionPoints& points) {
    const WolffKernel kernel{spins.data(), LatticeGeometry(L), ExactDivider32(site_dist.scale()),
                             site_dist.limit(), AcceptanceThreshold::for_weight(p)};
    // The step-by-step run recomputes the energy after every cluster; from a consistent
    // start the exact increments give the same values.
    energy = compute_energy();
    StreamAhead stream(rng);
    const std::uint32_t* position = stream.begin();
    RunCourse course =
        start_course(RunState::Update::wolff, T, N_steps, 0, snapshots.interval, equ_sweeps, 1);
    RunCapture capture{*this,        course, RunState::Update::wolff, T,
                       N_steps,      0,      snapshots.interval,      equ_sweeps,
                       spins.data(), &stream};
    capture.register_with(points);
    const auto cluster = [&] {
        std::int64_t change = 0;
        const std::int64_t flipped = kernel.flip(stream, position, wolff_stack_.data(), change);
        energy += static_cast<double>(change);
        stream.set_position(position);
        return flipped;
    };
    // Work of a cluster: its four bond tests per site, plus its fixed cost.
    const auto charge = [&](std::int64_t flipped) { points.charge(4 * flipped + 4); };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshots, course, 1,
        [&] { equilibrate(cluster, charge, equilibration_spins, course.progress); },
        points.measured(N, measured_cluster(cluster, charge, course.progress)));
}

void Ising2D::do_step_wolff(double T, int N_steps, int snapshot_interval,
                            std::optional<double> equ_sweeps, const RunInterruption& interruption,
                            const SnapshotHook& snapshot_hook) {
    RunMeasurement::require_valid_step_count(N_steps);
    const RunSnapshots snapshots{snapshot_hook, snapshot_interval};
    RunMeasurement::require_valid_snapshot_interval(snapshots);
    if (equ_sweeps) {
        if (const std::optional<std::string> refusal = wolff_equ_sweeps_refusal(*equ_sweeps))
            throw std::invalid_argument("wolff_equ_sweeps " + *refusal);
    }
    const double equilibration_spins = equ_sweeps ? *equ_sweeps * static_cast<double>(N) : 0.0;
    const double p = 1.0 - std::exp(-2.0 / T);
    // A cluster may hold every site; its stack is allocated before the first cluster, so
    // that running out of memory cannot stop one halfway.
    if (wolff_stack_.size() < static_cast<std::size_t>(N))
        wolff_stack_.resize(static_cast<std::size_t>(N));
    InterruptionPoints points(interruption);
    const ContinuationOfOneRun continuation_ends{continuation_};
    if (L >= 2 && neighbors_built_) {
        wolff_run_fast(T, p, N_steps, snapshots, equ_sweeps, equilibration_spins, points);
        return;
    }
    // A 1 x 1 lattice, or a neighbour table that compute_neighbors() has not built yet
    // (all zeros: every neighbour is site 0).
    std::vector<bool> visited(static_cast<std::size_t>(N), false);
    RunCourse course =
        start_course(RunState::Update::wolff, T, N_steps, 0, snapshot_interval, equ_sweeps, 1);
    RunCapture capture{*this,        course, RunState::Update::wolff, T,
                       N_steps,      0,      snapshot_interval,       equ_sweeps,
                       spins.data(), nullptr};
    capture.register_with(points);
    const auto cluster = [&] { return wolff_flip(p, wolff_stack_, visited); };
    // The energy and the flags cost a pass over the lattice per cluster.
    const auto charge = [&](std::int64_t) { points.charge(N + 4); };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshots, course, 1,
        [&] { equilibrate(cluster, charge, equilibration_spins, course.progress); },
        points.measured(N, measured_cluster(cluster, charge, course.progress)));
}

}  // namespace ferrosim
