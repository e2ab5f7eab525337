#pragma once

// What the Metropolis block kernel shares between its scalar code (metropolis.cpp) and its
// AVX2 code (metropolis_avx2.cpp).

#include <cstddef>
#include <cstdint>

#include "ferrosim/model/exact_divider.hpp"

namespace ferrosim::metropolis_block {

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
constexpr std::uint32_t always_accepted =
    (1u << 0) | (1u << 2) | (1u << 4) | (1u << 13) | (1u << 15) | (1u << 17);
constexpr std::uint32_t accepted_at_plus4 = (1u << 6) | (1u << 11);
constexpr std::uint32_t accepted_at_plus8 = (1u << 8) | (1u << 9);

inline std::uint32_t acceptance_mask(const MetropolisSetup& c, std::uint64_t draw) {
    const bool plus4 = ((draw < c.below[3]) | c.all[3]) != 0;
    const bool plus8 = ((draw < c.below[4]) | c.all[4]) != 0;
    return always_accepted | (plus4 ? accepted_at_plus4 : 0u) | (plus8 ? accepted_at_plus8 : 0u);
}

// Outputs a block may need beyond the ones at hand before the scalar path takes over.
constexpr std::ptrdiff_t group_outputs = 24;

// Eight attempts from the 24 outputs at p into out from entry i on (a multiple of eight),
// or false, with nothing written, when one of their site outputs is discarded. AVX2: call
// it only where StreamAhead::avx2_available().
__attribute__((target("avx2"))) bool prepare_eight(const MetropolisSetup& c, const std::uint32_t* p,
                                                   PreparedBlock& out, int i);

}  // namespace ferrosim::metropolis_block
