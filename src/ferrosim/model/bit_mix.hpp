#pragma once

#include <cstdint>

namespace ferrosim {

// The finaliser of SplitMix64, a bijection of 64-bit words in which every input bit reaches
// every output bit: hashes and checksums built from it that differ in one input bit differ
// everywhere.
constexpr std::uint64_t mixed_bits(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace ferrosim
