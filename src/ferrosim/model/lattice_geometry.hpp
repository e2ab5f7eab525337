#pragma once

#include <cstdint>

#include "ferrosim/model/exact_divider.hpp"

namespace ferrosim {

// The four neighbours of a site of an L x L periodic lattice (L >= 2), computed from the
// site index instead of read from the neighbour table: the table is 16 bytes per site and
// at large L its lines would be a second cache miss for every site visited. The results
// equal the entries compute_neighbors() writes, in the same order (+x, -x, +y, -y). The
// wrap-arounds are selects, not branches.
class LatticeGeometry {
public:
    explicit LatticeGeometry(std::int32_t L)
        : L_(static_cast<std::uint32_t>(L)),
          last_column_(static_cast<std::uint32_t>(L) - 1),
          last_row_start_(static_cast<std::uint32_t>(L) * static_cast<std::uint32_t>(L) -
                          static_cast<std::uint32_t>(L)),
          row_of_(static_cast<std::uint32_t>(L)) {}

    // Unsigned 32-bit indices: they widen to addresses for free, without sign extension.
    void neighbours(std::uint32_t k, std::uint32_t out[4]) const {
        neighbours(k, out, L_, last_column_, last_row_start_, row_of_);
    }

    // The same with the constants passed in, for hot loops that keep them in registers.
    static void neighbours(std::uint32_t k, std::uint32_t out[4], std::uint32_t L,
                           std::uint32_t last_column, std::uint32_t last_row_start,
                           RowDivider row_of) {
        const std::uint32_t x = k - row_of(k) * L;
        out[0] = x == last_column ? k - last_column : k + 1;
        out[1] = x == 0 ? k + last_column : k - 1;
        out[2] = k >= last_row_start ? k - last_row_start : k + L;
        out[3] = k < L ? k + last_row_start : k - L;
    }

    std::uint32_t side() const { return L_; }
    std::uint32_t last_column() const { return last_column_; }
    std::uint32_t last_row_start() const { return last_row_start_; }
    RowDivider row_of() const { return row_of_; }

private:
    std::uint32_t L_;
    std::uint32_t last_column_;
    std::uint32_t last_row_start_;
    RowDivider row_of_;
};

}  // namespace ferrosim
