// Huge-page advice for large, freshly allocated lists. Each page fault of a fresh 4 KiB page costs
// microseconds (more on a virtual machine); a 2 MiB page costs about as much and covers 512 of them.
#include "model/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace veloxa::model {

namespace {

constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

} // namespace

void advise_huge_pages(const void* data, std::size_t bytes) noexcept
{
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace veloxa::model
