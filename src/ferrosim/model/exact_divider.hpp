#pragma once

#include <cstdint>

namespace ferrosim {

// floor(n / d) for every 32-bit n and a fixed divisor d >= 2, by one 64 x 64 -> 128-bit
// multiplication instead of a division.
//
// With M = ceil(2^64 / d) (for d >= 2 it fits in 63 bits), M * d = 2^64 + e with
// 0 <= e < d, so n * M / 2^64 = n / d + eps with eps = n * e / (d * 2^64) < 2^32 / 2^64
// = 2^-32 for n < 2^32. Writing n = q * d + r with 0 <= r <= d - 1, the fraction
// r / d + eps is at most (d - 1) / d + eps, which stays below 1 because eps < 2^-32 < 1 / d
// for every d < 2^32. Hence floor(n * M / 2^64) = q exactly, for all n.
class ExactDivider32 {
public:
    ExactDivider32() = default;
    // d must be at least 2. ceil(2^64 / d) = floor((2^64 - 1) / d) + 1 for every such d,
    // whether or not d divides 2^64.
    explicit ExactDivider32(std::uint32_t d) : magic_(~std::uint64_t{0} / d + 1) {}

    std::uint32_t operator()(std::uint32_t n) const {
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(n) * magic_) >> 64);
    }
    std::uint64_t magic() const { return magic_; }

private:
    std::uint64_t magic_ = 0;
};

// floor(n / L) for 0 <= n < L^2 (the row of a site) and 1 <= L <= 23170, by one 64-bit
// multiplication and a fixed shift: n * m >> 44 with m = ceil(2^44 / L).
//
// m * L = 2^44 + e with 0 <= e < L, so n * m / 2^44 = n / L + n * e / (L * 2^44). The
// error term is below 1 / L because n * e < L^2 * L <= 23170^3 < 2^44; as for
// ExactDivider32, the floor is then n / L exactly. The product fits in 64 bits:
// n * m < L^2 * (2^44 / L + 1) = L * 2^44 + L^2 < 2^59.
class RowDivider {
public:
    static constexpr unsigned shift = 44;

    RowDivider() = default;
    explicit RowDivider(std::uint32_t L) : magic_(((std::uint64_t{1} << shift) + L - 1) / L) {}

    std::uint32_t operator()(std::uint32_t n) const {
        return static_cast<std::uint32_t>((n * magic_) >> shift);
    }
    std::uint64_t magic() const { return magic_; }

private:
    std::uint64_t magic_ = std::uint64_t{1} << shift;
};

}  // namespace ferrosim
