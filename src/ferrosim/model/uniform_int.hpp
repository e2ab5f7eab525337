#pragma once

#include <cstdint>

#include "ferrosim/model/pcg32.hpp"

namespace ferrosim {

// Integer in [a, b] by downscaling with rejection. This is deliberately not
// std::uniform_int_distribution: libstdc++ uses another algorithm for 32-bit engines,
// which would give a different stream.
class UniformInt {
public:
    std::int32_t a = 0;
    std::int32_t b = 0;

    UniformInt(std::int32_t lo, std::int32_t hi) : a(lo), b(hi) {}

    std::uint32_t range() const {
        return static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a);
    }
    // Outputs at or above limit are discarded; value = output / scale.
    std::uint32_t scale() const { return 4294967295u / (range() + 1u); }
    std::uint32_t limit() const { return (range() + 1u) * scale(); }

    // Templated on the engine so tests can feed scripted outputs; the model uses Pcg32.
    template <class Engine>
    std::int32_t operator()(Engine& engine) const {
        const std::uint32_t r = range();
        std::uint32_t value;
        if (r == 4294967295u) {
            value = engine.next();
        } else {
            const std::uint32_t span = r + 1u;
            const std::uint32_t sc = 4294967295u / span;
            const std::uint32_t lim = span * sc;
            std::uint32_t out;
            do {
                out = engine.next();
            } while (out >= lim);
            value = out / sc;
        }
        return static_cast<std::int32_t>(value + static_cast<std::uint32_t>(a));
    }
};

}  // namespace ferrosim
