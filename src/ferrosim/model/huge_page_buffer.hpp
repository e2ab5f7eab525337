#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrosim {

// A byte buffer in 2 MiB-aligned memory that the kernel is asked to back with huge pages
// (madvise before the first touch). Random accesses over many megabytes otherwise miss
// the TLB on nearly every access. Falls back to ordinary pages where huge pages are not
// available; the contents are the same either way.
class HugePageBuffer {
public:
    HugePageBuffer() = default;
    ~HugePageBuffer();
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;

    // Ensures room for `size` bytes (contents unspecified); throws std::bad_alloc.
    std::int8_t* reserve(std::size_t size);

private:
    std::int8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ferrosim
