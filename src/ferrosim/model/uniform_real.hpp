#pragma once

#include "ferrosim/model/pcg32.hpp"

namespace ferrosim {

// Double in [a, b) from two engine outputs. The sum o1 + o2 * 2^32 rounds once (to
// nearest even); when it rounds up to 2^64 the result is clamped below 1.
class UniformReal {
public:
    double a = 0.0;
    double b = 1.0;

    UniformReal(double lo, double hi) : a(lo), b(hi) {}

    static double unit_from_outputs(std::uint32_t o1, std::uint32_t o2) {
        const double sum = static_cast<double>(o1) + static_cast<double>(o2) * 4294967296.0;
        double u = sum * 0x1p-64;
        if (u >= 1.0) u = 0x1.fffffffffffffp-1;  // 1 - 2^-53
        return u;
    }

    template <class Engine>
    double operator()(Engine& engine) const {
        const std::uint32_t o1 = engine.next();
        const std::uint32_t o2 = engine.next();
        return unit_from_outputs(o1, o2) * (b - a) + a;
    }
};

}  // namespace ferrosim
