#pragma once

namespace ferrosim {

// A contiguous run of global temperature indices: start .. start + count - 1.
struct Block {
    int start;
    int count;
};

// The block of process `rank` when n temperatures are cut over `size` processes:
// the first n mod size processes take one temperature more than the others.
inline Block block_of(int n, int size, int rank) {
    const int q = n / size;
    const int r = n % size;
    return Block{rank * q + (rank < r ? rank : r), q + (rank < r ? 1 : 0)};
}

// The process whose block holds global index `index` (0 <= index < n).
inline int owner_of(int index, int n, int size) {
    const int q = n / size;
    const int r = n % size;
    const int in_long_blocks = r * (q + 1);
    if (index < in_long_blocks) return index / (q + 1);
    return r + (index - in_long_blocks) / q;  // q > 0 here, since index < n
}

}  // namespace ferrosim
