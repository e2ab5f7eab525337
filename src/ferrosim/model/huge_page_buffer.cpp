#include "ferrosim/model/huge_page_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace ferrosim {

namespace {
constexpr std::size_t huge_page = std::size_t{1} << 21;
constexpr std::size_t cache_line = 64;
}  // namespace

void HugePageBuffer::release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

void* HugePageBuffer::reserve_bytes(std::size_t size) {
    if (size <= size_ && data_ != nullptr) return data_;
    const bool huge = size >= huge_pages_from;
    const std::size_t alignment = huge ? huge_page : cache_line;
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (memory == nullptr) throw std::bad_alloc();
    // Advice only: if it is refused, the buffer works with ordinary pages.
    if (huge) (void)madvise(memory, rounded, MADV_HUGEPAGE);
    release();
    data_ = memory;
    size_ = rounded == 0 ? alignment : rounded;
    return data_;
}

}  // namespace ferrosim
