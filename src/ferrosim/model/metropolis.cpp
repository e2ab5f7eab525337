#include <cmath>
#include <cstdint>
#include <cstring>

#include "ferrosim/model/acceptance_threshold.hpp"
#include "ferrosim/model/exact_divider.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/lattice_geometry.hpp"
#include "ferrosim/model/metropolis_block.hpp"
#include "ferrosim/model/run_capture.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/stream_ahead.hpp"

namespace ferrosim {

using metropolis_block::acceptance_mask;
using metropolis_block::block_size;
using metropolis_block::group_outputs;
using metropolis_block::MetropolisSetup;
using metropolis_block::prepare_eight;
using metropolis_block::PreparedBlock;

namespace {

// One attempt's preparation; false when the site output is discarded (p moves by one).
inline bool prepare_one(const MetropolisSetup& c, const std::uint32_t*& p, PreparedBlock& out,
                        int i) {
    const std::uint32_t o = p[0];
    if (o >= c.site_limit) {
        ++p;
        return false;
    }
    const std::uint32_t k = c.site_of(o);
    std::uint32_t nb[4];
    LatticeGeometry::neighbours(k, nb, c.L, c.last_column, c.last_row_start, c.row_of);
    out.site[i] = k;
    for (int e = 0; e < 4; ++e) out.nb[e][i] = nb[e];
    std::uint64_t draw;  // o1 + o2 * 2^32, little-endian in memory
    std::memcpy(&draw, p + 1, sizeof draw);
    out.accept[i] = acceptance_mask(c, draw);
    p += 3;
    return true;
}

// Prepares `count` (<= block_size) attempts from p on; returns the position after them.
const std::uint32_t* prepare_block(const MetropolisSetup& c, StreamAhead& stream,
                                   const std::uint32_t* p, int count, bool vector,
                                   PreparedBlock& out) {
    out.count = count;
    int i = 0;
    while (i < count) {
        if (stream.end() - p < group_outputs) p = stream.refill(p);
        // Groups of eight start at multiples of eight, so the vector stores are aligned.
        if (vector && i % 8 == 0 && count - i >= 8 && prepare_eight(c, p, out, i)) {
            p += 24;
            i += 8;
        } else if (prepare_one(c, p, out, i)) {
            ++i;
        }
    }
    return p;
}

// Applies a prepared block; returns the sum of the accepted energy changes. At large L it
// also fetches the spins of the next block's sites.
template <bool Prefetch>
std::int64_t apply_block(const MetropolisSetup& c, const PreparedBlock& block,
                         const PreparedBlock& next) {
    // Locals only: the int8_t spin stores may alias any object in memory and would force
    // a reload of each after every store.
    std::int8_t* const sp = c.spins;
    const std::uint32_t* const site = block.site;
    const std::uint32_t* const nb0 = block.nb[0];
    const std::uint32_t* const nb1 = block.nb[1];
    const std::uint32_t* const nb2 = block.nb[2];
    const std::uint32_t* const nb3 = block.nb[3];
    const std::uint32_t* const accept = block.accept;
    const int count = block.count;
    const int next_count = next.count;
    std::int64_t dE_sum = 0;
    for (int i = 0; i < count; ++i) {
        if constexpr (Prefetch) {
            if (i < next_count) {
                __builtin_prefetch(sp + next.site[i], 1);
                __builtin_prefetch(sp + next.nb[2][i], 0);
                __builtin_prefetch(sp + next.nb[3][i], 0);
            }
        }
        const std::uint32_t k = site[i];
        const int s = sp[k];
        const int h = (sp[nb0[i]] + sp[nb1[i]]) + (sp[nb2[i]] + sp[nb3[i]]);
        // Bit (h + 4) + 9 [s < 0] of the mask; s >> 31 is 0 or -1.
        const int flip = static_cast<int>(accept[i] >> ((h + 4) + ((s >> 31) & 9))) & 1;
        // For s = +-1, s ^ 0xFE is -s.
        sp[k] = static_cast<std::int8_t>(s ^ (-2 & -flip));
        dE_sum += (2 * s * h) & -flip;
    }
    return dE_sum;
}

// `count` attempts from p on; returns the sum of the accepted energy changes.
std::int64_t metropolis_attempts(const MetropolisSetup& c, StreamAhead& stream,
                                 const std::uint32_t*& p, std::int64_t count, bool prefetch) {
    const bool vector = StreamAhead::avx2_available();
    PreparedBlock blocks[2];
    int current = 0;
    std::int64_t dE_sum = 0;
    const auto next_count = [&] {
        return static_cast<int>(count < block_size ? count : block_size);
    };
    if (count > 0) {
        const int n = next_count();
        p = prepare_block(c, stream, p, n, vector, blocks[current]);
        count -= n;
    }
    while (blocks[current].count > 0) {
        PreparedBlock& next = blocks[1 - current];
        next.count = 0;
        if (count > 0) {
            const int n = next_count();
            p = prepare_block(c, stream, p, n, vector, next);
            count -= n;
        }
        dE_sum += prefetch ? apply_block<true>(c, blocks[current], next)
                           : apply_block<false>(c, blocks[current], next);
        blocks[current].count = 0;
        current = 1 - current;
    }
    return dE_sum;
}

}  // namespace

void Ising2D::metropolis_attempt() {
    const int k = site_dist(rng);
    const int s = spins[k];
    const std::int32_t* nb = &neighbors[4 * static_cast<std::size_t>(k)];
    const int h = spins[nb[0]] + spins[nb[1]] + spins[nb[2]] + spins[nb[3]];
    const int dE = 2 * s * h;
    const double r = unit_dist(rng);
    if (boltzmann_weights[(dE + 8) / 4] > r) {
        spins[k] = static_cast<std::int8_t>(-s);
        // On a 1 x 1 lattice the site is its own neighbour four times: the flip leaves
        // the energy at -2 although 2 s h is 8.
        if (N > 1) energy += dE;
    }
}

void Ising2D::metropolis_run_fast(double T, int N_steps, int equ_N, const RunSnapshots& snapshots,
                                  InterruptionPoints& points) {
    const LatticeGeometry geometry(L);
    MetropolisSetup setup{spins.data(),
                          geometry.side(),
                          geometry.last_column(),
                          geometry.last_row_start(),
                          geometry.row_of(),
                          ExactDivider32(site_dist.scale()),
                          site_dist.limit(),
                          {},
                          {}};
    for (int i = 0; i < 5; ++i) {
        const AcceptanceThreshold t = AcceptanceThreshold::for_weight(boltzmann_weights[i]);
        setup.below[i] = t.below;
        setup.all[i] = t.all;
    }
    // Below this the spins stay in the private caches and prefetching only costs.
    const bool prefetch = N >= (1 << 19);
    // From a few megabytes on, random sites miss the TLB: the attempts then work on a copy
    // in huge pages, copied back before every measurement, at the end, and when the run
    // is left by an exception. Reserved before the run changes anything.
    const bool working_copy = N >= (1 << 22);
    if (working_copy) {
        setup.spins = metropolis_spins_.reserve(static_cast<std::size_t>(N));
        std::memcpy(setup.spins, spins.data(), static_cast<std::size_t>(N));
    }
    struct CopyBack {
        const std::int8_t* from;
        std::int8_t* to;
        std::size_t size;
        ~CopyBack() {
            if (from != to) std::memcpy(to, from, size);
        }
    };
    StreamAhead stream(rng);
    const std::uint32_t* p = stream.begin();
    RunCourse course = start_course(RunState::Update::metropolis, T, N_steps, equ_N,
                                    snapshots.interval, std::nullopt, N);
    RunCapture capture{*this,       course, RunState::Update::metropolis, T,
                       N_steps,     equ_N,  snapshots.interval,           std::nullopt,
                       setup.spins, &stream};
    capture.register_with(points);
    // `left` counts down the attempts still to make, so that a state taken at a poll
    // knows them.
    const auto attempts = [&](std::int64_t& left) {
        const CopyBack copy_back{setup.spins, spins.data(), static_cast<std::size_t>(N)};
        // Chunks end between attempts, where the spins, the energy and the stream agree.
        points.in_chunks(left, [&](std::int64_t chunk) {
            // Integer changes summed exactly, so adding them at once gives the same energy.
            energy += static_cast<double>(metropolis_attempts(setup, stream, p, chunk, prefetch));
            stream.set_position(p);
            left -= chunk;
        });
    };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshots, course, N, [&] { attempts(course.progress.equ_left); },
        points.measured(N, [&] { attempts(course.progress.unit_left); }));
}

void Ising2D::do_step_metropolis(double T, int N_steps, int equ_N, int snapshot_interval,
                                 const RunInterruption& interruption,
                                 const SnapshotHook& snapshot_hook) {
    RunMeasurement::require_valid_step_count(N_steps);
    const RunSnapshots snapshots{snapshot_hook, snapshot_interval};
    RunMeasurement::require_valid_snapshot_interval(snapshots);
    boltzmann_weights.resize(5);
    boltzmann_weights[0] = 1.0;
    for (int dE = -4; dE <= 8; dE += 4) {
        boltzmann_weights[(dE + 8) / 4] = dE <= 0 ? 1.0 : std::exp(static_cast<double>(-dE) / T);
    }

    InterruptionPoints points(interruption);
    const ContinuationOfOneRun continuation_ends{continuation_};
    if (L >= 2 && neighbors_built_) {
        metropolis_run_fast(T, N_steps, equ_N, snapshots, points);
        return;
    }
    // A 1 x 1 lattice, or a neighbour table that compute_neighbors() has not built yet
    // (all zeros: every neighbour is site 0).
    RunCourse course = start_course(RunState::Update::metropolis, T, N_steps, equ_N,
                                    snapshot_interval, std::nullopt, N);
    RunCapture capture{*this,
                       course,
                       RunState::Update::metropolis,
                       T,
                       N_steps,
                       equ_N,
                       snapshot_interval,
                       std::nullopt,
                       spins.data(),
                       nullptr};
    capture.register_with(points);
    const auto attempts = [&](std::int64_t& left) {
        points.in_chunks(left, [&](std::int64_t chunk) {
            for (std::int64_t a = 0; a < chunk; ++a) metropolis_attempt();
            left -= chunk;
        });
    };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshots, course, N, [&] { attempts(course.progress.equ_left); },
        points.measured(N, [&] { attempts(course.progress.unit_left); }));
}

}  // namespace ferrosim
