#include "ferrosim/model/stream_ahead.hpp"

#include <atomic>
#include <cstring>

#include <immintrin.h>

namespace ferrosim {

StreamAhead::StreamAhead(Pcg32& rng)
    : rng_(rng), start_state_(rng.state), use_avx2_(avx2_available()) {
    // A = a^16 and C = c (a^15 + ... + 1): the state sixteen steps on from x is A x + C.
    plus_ = rng.advanced_state(0, lanes);
    mult_ = rng.advanced_state(1, lanes) - plus_;
    std::uint64_t s = start_state_;
    for (std::uint64_t& lane : lanes_) {
        lane = s;
        s = s * Pcg32::multiplier + rng.inc;
    }
    position_ = buffer_;
    end_ = buffer_;
}

StreamAhead::~StreamAhead() { give_back(); }

void StreamAhead::give_back() { rng_.state = state_at_position(); }

std::uint64_t StreamAhead::state_at_position() const {
    const auto consumed = buffer_start_ + static_cast<std::uint64_t>(position_ - buffer_);
    return rng_.advanced_state(start_state_, consumed);
}

namespace {
std::atomic<bool> vector_code_allowed{true};
}  // namespace

bool StreamAhead::avx2_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available && vector_code_allowed.load(std::memory_order_relaxed);
}

void StreamAhead::set_vector_code_enabled(bool enabled) { vector_code_allowed.store(enabled); }

const std::uint32_t* StreamAhead::refill(const std::uint32_t* p) {
    const auto kept = static_cast<std::size_t>(end_ - p);
    buffer_start_ += static_cast<std::uint64_t>(p - buffer_);
    std::memmove(buffer_, p, kept * sizeof(std::uint32_t));
    // Callers refill with fewer than max_margin outputs left, so a whole block fits; the
    // bound only guards the buffer if one does not.
    std::uint32_t* out = buffer_ + kept;
    const std::size_t room = (block + max_margin - kept) / lanes;
    const std::size_t rounds = room < block / lanes ? room : block / lanes;
    if (use_avx2_)
        generate_avx2(lanes_, mult_, plus_, out, rounds);
    else
        generate_portable(lanes_, mult_, plus_, out, rounds);
    position_ = buffer_;
    end_ = out + lanes * rounds;
    return position_;
}

void StreamAhead::generate_portable(std::uint64_t* states, std::uint64_t mult, std::uint64_t plus,
                                    std::uint32_t* out, std::size_t rounds) {
    std::uint64_t s[lanes];
    std::memcpy(s, states, sizeof s);
    for (std::size_t r = 0; r < rounds; ++r, out += lanes) {
        for (int j = 0; j < lanes; ++j) {
            out[j] = Pcg32::output(s[j]);
            s[j] = s[j] * mult + plus;
        }
    }
    std::memcpy(states, s, sizeof s);
}

namespace {

// Low 64 bits of x * m for four lanes, from three 32 x 32 -> 64-bit products:
// x*m = xl*ml + ((xh*ml + xl*mh) << 32) modulo 2^64.
__attribute__((target("avx2"))) inline __m256i mul_lo64(__m256i x, __m256i m_lo, __m256i m_hi) {
    const __m256i lo = _mm256_mul_epu32(x, m_lo);
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), m_lo),
                                           _mm256_mul_epu32(x, m_hi));
    return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

// The PCG output of four states, left in the low 32 bits of each 64-bit lane.
__attribute__((target("avx2"))) inline __m256i output4(__m256i old) {
    const __m256i x = _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(old, 18), old), 27);
    const __m256i rot = _mm256_srli_epi64(old, 59);
    // Per-element shifts by 32 give 0, so rot = 0 needs no mask.
    const __m256i left = _mm256_sub_epi32(_mm256_set1_epi64x(32), rot);
    return _mm256_or_si256(_mm256_srlv_epi32(x, rot), _mm256_sllv_epi32(x, left));
}

}  // namespace

__attribute__((target("avx2"))) void StreamAhead::generate_avx2(std::uint64_t* states,
                                                                std::uint64_t mult,
                                                                std::uint64_t plus,
                                                                std::uint32_t* out,
                                                                std::size_t rounds) {
    const __m256i m_lo = _mm256_set1_epi64x(static_cast<long long>(mult & 0xFFFFFFFFu));
    const __m256i m_hi = _mm256_set1_epi64x(static_cast<long long>(mult >> 32));
    const __m256i add = _mm256_set1_epi64x(static_cast<long long>(plus));
    constexpr int vectors = lanes / 4;
    __m256i s[vectors];
    for (int v = 0; v < vectors; ++v)
        s[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states + 4 * v));
    for (std::size_t r = 0; r < rounds; ++r, out += lanes) {
        for (int v = 0; v < vectors; v += 2) {
            // Low halves of a's four lanes, then of b's: [a0 a1 b0 b1 | a2 a3 b2 b3], then
            // the middle two 64-bit pieces swapped into order.
            const __m256 a = _mm256_castsi256_ps(output4(s[v]));
            const __m256 b = _mm256_castsi256_ps(output4(s[v + 1]));
            const __m256i ab = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * v),
                                _mm256_permute4x64_epi64(ab, 0xD8));
        }
        for (int v = 0; v < vectors; ++v) s[v] = _mm256_add_epi64(mul_lo64(s[v], m_lo, m_hi), add);
    }
    for (int v = 0; v < vectors; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(states + 4 * v), s[v]);
}

}  // namespace ferrosim
