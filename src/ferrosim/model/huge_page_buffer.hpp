#pragma once

#include <cstddef>
#include <cstdint>

namespace ferrosim {

// A buffer that the kernel is asked to back with huge pages once it spans a few of them
// (2 MiB-aligned, madvise before the first touch): accesses spread over many megabytes,
// random sites or the column passes of a transform, otherwise miss the TLB on nearly
// every page. Smaller buffers get ordinary memory. Falls back to ordinary pages where huge
// pages are not available; the contents are the same either way. Every buffer is at least
// 64-byte aligned, as vector loads and FFTW's SIMD code want.
class HugePageBuffer {
public:
    // From this size on (two huge pages), memory is asked for in huge pages.
    static constexpr std::size_t huge_pages_from = std::size_t{1} << 22;

    HugePageBuffer() = default;
    ~HugePageBuffer() { release(); }
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;

    // Ensures room for `size` bytes and returns it (contents unspecified: a buffer that
    // grows is replaced, not copied); throws std::bad_alloc.
    void* reserve_bytes(std::size_t size);
    std::int8_t* reserve(std::size_t size) {
        return static_cast<std::int8_t*>(reserve_bytes(size));
    }
    template <class T>
    T* reserve_for(std::size_t count) {
        return static_cast<T*>(reserve_bytes(sizeof(T) * count));
    }

    void release() noexcept;
    // Bytes allocated (the request rounded up to the alignment); 0 when empty.
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ferrosim
