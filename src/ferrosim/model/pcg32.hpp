#pragma once

#include <cstdint>

namespace ferrosim {

// PCG-XSH-RR with 64-bit state and 32-bit output, on the generator's default stream.
// Every random decision of a simulation comes from one of these, so its outputs must
// match the published generator bit for bit.
class Pcg32 {
public:
    static constexpr std::uint64_t multiplier = 0x5851F42D4C957F2DULL;
    static constexpr std::uint64_t default_increment = 0x14057B7EF767814FULL;

    std::uint64_t inc = default_increment;
    std::uint64_t state = 0;

    // Equals the reference seeding with initial state `seed` and sequence
    // selector 0x0A02BDBF7BB3C0A7 (increment = 2 * selector + 1).
    explicit Pcg32(std::uint32_t seed)
        : inc(default_increment),
          state((static_cast<std::uint64_t>(seed) + default_increment) * multiplier +
                default_increment) {}

    // The output is taken from the state before the advance.
    std::uint32_t next() {
        const std::uint64_t old = state;
        state = old * multiplier + inc;
        return output(old);
    }

    static std::uint32_t output(std::uint64_t old) {
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const auto rot = static_cast<std::uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // Moves the state by `delta` steps in O(log delta); a delta of 2^64 - k steps back by k.
    void advance(std::uint64_t delta) { state = advanced_state(state, delta); }

    // The state `delta` steps after `from`: the affine step x -> a*x + c composed
    // with itself by repeated squaring, all modulo 2^64.
    std::uint64_t advanced_state(std::uint64_t from, std::uint64_t delta) const {
        std::uint64_t acc_mult = 1, acc_plus = 0;
        std::uint64_t cur_mult = multiplier, cur_plus = inc;
        while (delta > 0) {
            if (delta & 1u) {
                acc_mult *= cur_mult;
                acc_plus = acc_plus * cur_mult + cur_plus;
            }
            cur_plus = (cur_mult + 1) * cur_plus;
            cur_mult *= cur_mult;
            delta >>= 1u;
        }
        return acc_mult * from + acc_plus;
    }
};

}  // namespace ferrosim
