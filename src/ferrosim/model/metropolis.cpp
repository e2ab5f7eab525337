#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "ferrosim/model/acceptance_threshold.hpp"
#include "ferrosim/model/exact_divider.hpp"
#include "ferrosim/model/ising2d.hpp"
#include "ferrosim/model/lattice_geometry.hpp"
#include "ferrosim/model/run_interruption.hpp"
#include "ferrosim/model/run_measurement.hpp"
#include "ferrosim/model/stream_ahead.hpp"

namespace ferrosim {

namespace {

// Metropolis attempts in blocks, with the same stream, configurations and energies as
// metropolis_attempt().
//
// An attempt reads three outputs: the site output (discarded and replaced by the next one
// when at or above the limit), then the two outputs of the acceptance draw. Nothing of
// that depends on the spins, so a block of attempts is prepared first: its sites (output
// / scale by an exact reciprocal multiplication), their neighbours (computed, see
// LatticeGeometry) and the draws' output pairs, eight attempts at a time with AVX2 when no
// site output of the eight is discarded, else one at a time. The acceptance draw is
// reduced there to a mask (see acceptance_mask). Then a short loop applies the block:
// five spin loads, one bit of the mask, and the flip and energy change without a
// branch. The next block is prepared before the current one is applied, so its sites are
// known one block ahead and, at large L, fetched into the cache early.
struct MetropolisSetup {
    std::int8_t* spins;
    std::uint32_t L, last_column, last_row_start;
    RowDivider row_of;
    ExactDivider32 site_of;    // output / scale of the site draw
    std::uint32_t site_limit;  // site outputs at or above it are discarded
    std::uint64_t below[5];    // AcceptanceThreshold by (dE + 8) / 4
    std::uint64_t all[5];
};

constexpr int block_size = 64;

struct PreparedBlock {
    int count = 0;
    alignas(32) std::uint32_t site[block_size];
    alignas(32) std::uint32_t nb[4][block_size];
    alignas(32) std::uint32_t accept[block_size];  // acceptance_mask of the draw
};

// The outcome of an attempt for every spin s and neighbour sum h, as bit
// (h + 4) + (s < 0 ? 9 : 0) of a mask: the flip is accepted when the weight of
// dE = 2 s h exceeds the draw. Weights of dE <= 0 are 1.0 and always win, so only the
// tests of dE = +4 and +8 depend on the draw: for s = +1 they are h = 2 and 4 (bits 6
// and 8), for s = -1 they are h = -2 and -4 (bits 11 and 9).
constexpr std::uint32_t always_accepted = (1u << 0) | (1u << 2) | (1u << 4) | (1u << 13) | (1u << 15) | (1u << 17);
constexpr std::uint32_t accepted_at_plus4 = (1u << 6) | (1u << 11);
constexpr std::uint32_t accepted_at_plus8 = (1u << 8) | (1u << 9);

inline std::uint32_t acceptance_mask(const MetropolisSetup& c, std::uint64_t draw) {
    const bool plus4 = ((draw < c.below[3]) | c.all[3]) != 0;
    const bool plus8 = ((draw < c.below[4]) | c.all[4]) != 0;
    return always_accepted | (plus4 ? accepted_at_plus4 : 0u) | (plus8 ? accepted_at_plus8 : 0u);
}

// Outputs a block may need beyond the ones at hand before the scalar path takes over.
constexpr std::ptrdiff_t group_outputs = 24;

// One attempt's preparation; false when the site output is discarded (p moves by one).
inline bool prepare_one(const MetropolisSetup& c, const std::uint32_t*& p, PreparedBlock& out, int i) {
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

// floor(a * m / 2^64) for the even 32-bit elements of a (the low halves of the 64-bit
// lanes), m = m_hi * 2^32 + m_lo: floor((a * m_hi + floor(a * m_lo / 2^32)) / 2^32),
// which is the same floor since the dropped low part is below 2^32. Every term fits in
// 64 bits for a < 2^32 and m < 2^63.
__attribute__((target("avx2"))) inline __m256i mul_high_even(__m256i a, __m256i m_lo, __m256i m_hi,
                                                             int final_shift) {
    const __m256i low = _mm256_srli_epi64(_mm256_mul_epu32(a, m_lo), 32);
    const __m256i sum = _mm256_add_epi64(_mm256_mul_epu32(a, m_hi), low);
    return _mm256_srl_epi64(sum, _mm_cvtsi32_si128(final_shift));
}

// The same for all eight 32-bit elements: even and odd ones separately, then merged.
__attribute__((target("avx2"))) inline __m256i mul_high8(__m256i a, __m256i m_lo, __m256i m_hi, int final_shift) {
    const __m256i even = mul_high_even(a, m_lo, m_hi, final_shift);
    const __m256i odd = mul_high_even(_mm256_srli_epi64(a, 32), m_lo, m_hi, final_shift);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// draw < below, with the 65-bit threshold, for four 64-bit draws: all ones or zero.
// Unsigned order is signed order after flipping the top bit of both sides.
__attribute__((target("avx2"))) inline __m256i accepted4(const MetropolisSetup& c, __m256i draws, int index) {
    const __m256i top = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    const __m256i below = _mm256_set1_epi64x(static_cast<long long>(c.below[index] ^ 0x8000000000000000ull));
    const __m256i all = _mm256_set1_epi64x(-static_cast<long long>(c.all[index]));
    return _mm256_or_si256(_mm256_cmpgt_epi64(below, _mm256_xor_si256(draws, top)), all);
}

// acceptance_mask of four draws, in the low halves of 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i acceptance_masks4(const MetropolisSetup& c, __m256i draws) {
    const __m256i plus4 = _mm256_and_si256(accepted4(c, draws, 3), _mm256_set1_epi64x(accepted_at_plus4));
    const __m256i plus8 = _mm256_and_si256(accepted4(c, draws, 4), _mm256_set1_epi64x(accepted_at_plus8));
    return _mm256_or_si256(_mm256_or_si256(plus4, plus8), _mm256_set1_epi64x(always_accepted));
}

// Eight attempts from the 24 outputs at p, or false (nothing written) when one of their
// site outputs is discarded. site = output * M >> 64 with M = ceil(2^64 / scale)
// (ExactDivider32); row = site * R >> 44 with R = ceil(2^44 / L) (RowDivider).
__attribute__((target("avx2"))) bool prepare_eight(const MetropolisSetup& c, const std::uint32_t* p,
                                                   PreparedBlock& out, int i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    // Site outputs at 0, 3, ..., 21: a[0 3 6], b[1 4 7], d[2 5].
    const __m256i from_a = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0));
    const __m256i from_b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 1, 4, 7, 0, 0));
    const __m256i from_d = _mm256_permutevar8x32_epi32(d, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 5));
    const __m256i sites_out = _mm256_blend_epi32(_mm256_blend_epi32(from_a, from_b, 0x38), from_d, 0xC0);
    // All below the limit: max(o, limit - 1) == limit - 1 in unsigned comparison.
    const __m256i last_kept = _mm256_set1_epi32(static_cast<int>(c.site_limit - 1));
    const __m256i kept = _mm256_cmpeq_epi32(_mm256_max_epu32(sites_out, last_kept), last_kept);
    if (_mm256_movemask_epi8(kept) != -1) return false;

    // Draw pairs at 1-2, 4-5, ..., 22-23.
    const __m256i draws_lo = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(1, 2, 4, 5, 7, 0, 0, 0)),
        _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 3)), 0xE0);
    const __m256i draws_hi = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0)),
        _mm256_permutevar8x32_epi32(d, _mm256_setr_epi32(0, 0, 0, 1, 3, 4, 6, 7)), 0xFC);
    // Low halves of the 64-bit masks, in order (as in StreamAhead::generate_avx2).
    const __m256i packed = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(acceptance_masks4(c, draws_lo)),
                                                                 _mm256_castsi256_ps(acceptance_masks4(c, draws_hi)), 0x88));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.accept[i]), _mm256_permute4x64_epi64(packed, 0xD8));

    const std::uint64_t site_magic = c.site_of.magic();
    const __m256i k = mul_high8(sites_out, _mm256_set1_epi64x(static_cast<long long>(site_magic & 0xFFFFFFFFu)),
                                _mm256_set1_epi64x(static_cast<long long>(site_magic >> 32)), 32);
    const std::uint64_t row_magic = c.row_of.magic();
    const __m256i row = mul_high8(k, _mm256_set1_epi64x(static_cast<long long>(row_magic & 0xFFFFFFFFu)),
                                  _mm256_set1_epi64x(static_cast<long long>(row_magic >> 32)),
                                  static_cast<int>(RowDivider::shift) - 32);
    const __m256i L = _mm256_set1_epi32(static_cast<int>(c.L));
    const __m256i last_column = _mm256_set1_epi32(static_cast<int>(c.last_column));
    const __m256i last_row_start = _mm256_set1_epi32(static_cast<int>(c.last_row_start));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i x = _mm256_sub_epi32(k, _mm256_mullo_epi32(row, L));
    // Sites are below 2^30, so signed comparisons order them correctly.
    const __m256i nb0 = _mm256_blendv_epi8(_mm256_add_epi32(k, one), _mm256_sub_epi32(k, last_column),
                                           _mm256_cmpeq_epi32(x, last_column));
    const __m256i nb1 = _mm256_blendv_epi8(_mm256_sub_epi32(k, one), _mm256_add_epi32(k, last_column),
                                           _mm256_cmpeq_epi32(x, _mm256_setzero_si256()));
    const __m256i nb2 = _mm256_blendv_epi8(_mm256_add_epi32(k, L), _mm256_sub_epi32(k, last_row_start),
                                           _mm256_cmpgt_epi32(k, _mm256_sub_epi32(last_row_start, one)));
    const __m256i nb3 = _mm256_blendv_epi8(_mm256_sub_epi32(k, L), _mm256_add_epi32(k, last_row_start),
                                           _mm256_cmpgt_epi32(L, k));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.site[i]), k);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[0][i]), nb0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[1][i]), nb1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[2][i]), nb2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[3][i]), nb3);
    return true;
}

// Prepares `count` (<= block_size) attempts from p on; returns the position after them.
const std::uint32_t* prepare_block(const MetropolisSetup& c, StreamAhead& stream, const std::uint32_t* p,
                                   int count, bool vector, PreparedBlock& out) {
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
std::int64_t apply_block(const MetropolisSetup& c, const PreparedBlock& block, const PreparedBlock& next) {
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
std::int64_t metropolis_attempts(const MetropolisSetup& c, StreamAhead& stream, const std::uint32_t*& p,
                                 std::int64_t count, bool prefetch) {
    const bool vector = StreamAhead::avx2_available();
    PreparedBlock blocks[2];
    int current = 0;
    std::int64_t dE_sum = 0;
    const auto next_count = [&] { return static_cast<int>(count < block_size ? count : block_size); };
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
        dE_sum += prefetch ? apply_block<true>(c, blocks[current], next) : apply_block<false>(c, blocks[current], next);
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

void Ising2D::metropolis_run_fast(double T, int N_steps, int equ_N, int snapshot_interval,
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
    const auto attempts = [&](std::int64_t count) {
        const CopyBack copy_back{setup.spins, spins.data(), static_cast<std::size_t>(N)};
        // Chunks end between attempts, where the spins, the energy and the stream agree.
        points.in_chunks(count, [&](std::int64_t chunk) {
            // Integer changes summed exactly, so adding them at once gives the same energy.
            energy += static_cast<double>(metropolis_attempts(setup, stream, p, chunk, prefetch));
            stream.set_position(p);
        });
    };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshot_interval, [&] { attempts(equ_N); }, [&] { attempts(N); });
}

void Ising2D::do_step_metropolis(double T, int N_steps, int equ_N, int snapshot_interval,
                                 const RunInterruption& interruption) {
    RunMeasurement::require_valid_step_count(N_steps);
    RunMeasurement::require_valid_snapshot_interval(*this, snapshot_interval);
    boltzmann_weights.resize(5);
    boltzmann_weights[0] = 1.0;
    for (int dE = -4; dE <= 8; dE += 4) {
        boltzmann_weights[(dE + 8) / 4] = dE <= 0 ? 1.0 : std::exp(static_cast<double>(-dE) / T);
    }

    InterruptionPoints points(interruption);
    if (L >= 2 && neighbors_built_) {
        metropolis_run_fast(T, N_steps, equ_N, snapshot_interval, points);
        return;
    }
    // A 1 x 1 lattice, or a neighbour table that compute_neighbors() has not built yet
    // (all zeros: every neighbour is site 0).
    const auto attempts = [&](std::int64_t count) {
        points.in_chunks(count, [&](std::int64_t chunk) {
            for (std::int64_t a = 0; a < chunk; ++a) metropolis_attempt();
        });
    };
    RunMeasurement::measured_run(
        *this, T, N_steps, snapshot_interval, [&] { attempts(equ_N); }, [&] { attempts(N); });
}

}  // namespace ferrosim
