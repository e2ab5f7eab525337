#include "ferrosim/model/huge_page_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace ferrosim {

namespace {
constexpr std::size_t huge_page = std::size_t{1} << 21;
}

HugePageBuffer::~HugePageBuffer() { std::free(data_); }

std::int8_t* HugePageBuffer::reserve(std::size_t size) {
    if (size <= size_) return data_;
    const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
    void* memory = std::aligned_alloc(huge_page, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    // Advice only: if it is refused, the buffer works with ordinary pages.
    (void)madvise(memory, rounded, MADV_HUGEPAGE);
    std::free(data_);
    data_ = static_cast<std::int8_t*>(memory);
    size_ = rounded;
    return data_;
}

}  // namespace ferrosim
