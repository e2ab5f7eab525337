// The AVX2 half of the Metropolis block kernel: eight attempts prepared at once.

#include <cstdint>

#include <immintrin.h>

#include "ferrosim/model/exact_divider.hpp"
#include "ferrosim/model/metropolis_block.hpp"

namespace ferrosim::metropolis_block {

namespace {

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
__attribute__((target("avx2"))) inline __m256i mul_high8(__m256i a, __m256i m_lo, __m256i m_hi,
                                                         int final_shift) {
    const __m256i even = mul_high_even(a, m_lo, m_hi, final_shift);
    const __m256i odd = mul_high_even(_mm256_srli_epi64(a, 32), m_lo, m_hi, final_shift);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// draw < below, with the 65-bit threshold, for four 64-bit draws: all ones or zero.
// Unsigned order is signed order after flipping the top bit of both sides.
__attribute__((target("avx2"))) inline __m256i accepted4(const MetropolisSetup& c, __m256i draws,
                                                         int index) {
    const __m256i top = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    const __m256i below =
        _mm256_set1_epi64x(static_cast<long long>(c.below[index] ^ 0x8000000000000000ull));
    const __m256i all = _mm256_set1_epi64x(-static_cast<long long>(c.all[index]));
    return _mm256_or_si256(_mm256_cmpgt_epi64(below, _mm256_xor_si256(draws, top)), all);
}

// acceptance_mask of four draws, in the low halves of 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i acceptance_masks4(const MetropolisSetup& c,
                                                                 __m256i draws) {
    const __m256i plus4 =
        _mm256_and_si256(accepted4(c, draws, 3), _mm256_set1_epi64x(accepted_at_plus4));
    const __m256i plus8 =
        _mm256_and_si256(accepted4(c, draws, 4), _mm256_set1_epi64x(accepted_at_plus8));
    return _mm256_or_si256(_mm256_or_si256(plus4, plus8), _mm256_set1_epi64x(always_accepted));
}

}  // namespace

// Eight attempts from the 24 outputs at p, or false (nothing written) when one of their
// site outputs is discarded. site = output * M >> 64 with M = ceil(2^64 / scale)
// (ExactDivider32); row = site * R >> 44 with R = ceil(2^44 / L) (RowDivider).
__attribute__((target("avx2"))) bool prepare_eight(const MetropolisSetup& c, const std::uint32_t* p,
                                                   PreparedBlock& out, int i) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    // Site outputs at 0, 3, ..., 21: a[0 3 6], b[1 4 7], d[2 5].
    const __m256i from_a =
        _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 3, 6, 0, 0, 0, 0, 0));
    const __m256i from_b =
        _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 0, 0, 1, 4, 7, 0, 0));
    const __m256i from_d =
        _mm256_permutevar8x32_epi32(d, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 5));
    const __m256i sites_out =
        _mm256_blend_epi32(_mm256_blend_epi32(from_a, from_b, 0x38), from_d, 0xC0);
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
    const __m256i packed = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(acceptance_masks4(c, draws_lo)),
                          _mm256_castsi256_ps(acceptance_masks4(c, draws_hi)), 0x88));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.accept[i]),
                       _mm256_permute4x64_epi64(packed, 0xD8));

    const std::uint64_t site_magic = c.site_of.magic();
    const __m256i k =
        mul_high8(sites_out, _mm256_set1_epi64x(static_cast<long long>(site_magic & 0xFFFFFFFFu)),
                  _mm256_set1_epi64x(static_cast<long long>(site_magic >> 32)), 32);
    const std::uint64_t row_magic = c.row_of.magic();
    const __m256i row =
        mul_high8(k, _mm256_set1_epi64x(static_cast<long long>(row_magic & 0xFFFFFFFFu)),
                  _mm256_set1_epi64x(static_cast<long long>(row_magic >> 32)),
                  static_cast<int>(RowDivider::shift) - 32);
    const __m256i L = _mm256_set1_epi32(static_cast<int>(c.L));
    const __m256i last_column = _mm256_set1_epi32(static_cast<int>(c.last_column));
    const __m256i last_row_start = _mm256_set1_epi32(static_cast<int>(c.last_row_start));
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i x = _mm256_sub_epi32(k, _mm256_mullo_epi32(row, L));
    // Sites are below 2^30, so signed comparisons order them correctly.
    const __m256i nb0 =
        _mm256_blendv_epi8(_mm256_add_epi32(k, one), _mm256_sub_epi32(k, last_column),
                           _mm256_cmpeq_epi32(x, last_column));
    const __m256i nb1 =
        _mm256_blendv_epi8(_mm256_sub_epi32(k, one), _mm256_add_epi32(k, last_column),
                           _mm256_cmpeq_epi32(x, _mm256_setzero_si256()));
    const __m256i nb2 =
        _mm256_blendv_epi8(_mm256_add_epi32(k, L), _mm256_sub_epi32(k, last_row_start),
                           _mm256_cmpgt_epi32(k, _mm256_sub_epi32(last_row_start, one)));
    const __m256i nb3 = _mm256_blendv_epi8(
        _mm256_sub_epi32(k, L), _mm256_add_epi32(k, last_row_start), _mm256_cmpgt_epi32(L, k));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.site[i]), k);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[0][i]), nb0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[1][i]), nb1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[2][i]), nb2);
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.nb[3][i]), nb3);
    return true;
}

}  // namespace ferrosim::metropolis_block
