#pragma once

#include <cstdint>

#include "ferrosim/model/uniform_real.hpp"

namespace ferrosim {

// The test "w > u" of a real draw u made from the two outputs o1, o2, decided on the
// integer X = o2 * 2^32 + o1 without forming u.
//
// u(X) = min(round(X) * 2^-64, 1 - 2^-53), where round is the single rounding of
// o1 + o2 * 2^32 to double (to nearest, ties to even), is non-decreasing in X: rounding to
// nearest is monotone, the scaling by 2^-64 is exact, and the clamp is monotone. So the
// set of X with w > u(X) is an initial segment [0, t) of [0, 2^64), and "w > u" is exactly
// "X < t". t ranges over 0 .. 2^64 and is held as 65 bits: `all` says t = 2^64 (every X
// accepted, as for w = 1.0), otherwise `below` is t itself.
struct AcceptanceThreshold {
    std::uint64_t below = 0;
    std::uint64_t all = 0;  // 1 when every draw is accepted, else 0

    bool accepts(std::uint64_t x) const {
        return (static_cast<std::uint64_t>(x < below) | all) != 0;
    }

    static double unit(std::uint64_t x) {
        return UniformReal::unit_from_outputs(static_cast<std::uint32_t>(x),
                                              static_cast<std::uint32_t>(x >> 32));
    }

    // The smallest X with u(X) >= w, found by bisection on the monotone u itself.
    static AcceptanceThreshold for_weight(double w) {
        AcceptanceThreshold t;
        const std::uint64_t top = ~std::uint64_t{0};
        if (w > unit(top)) {
            t.all = 1;  // even the largest draw is accepted
            return t;
        }
        // Invariant: u(hi) >= w, and every X < lo has u(X) < w.
        std::uint64_t lo = 0, hi = top;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (w > unit(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        t.below = lo;
        return t;
    }
};

}  // namespace ferrosim
