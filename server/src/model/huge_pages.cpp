// Huge-page advice for large, freshly allocated lists. Each page fault of a fresh 4 KiB page costs
// microseconds (more on a virtual machine); a 2 MiB page costs about as much and covers 512 of them.
#include "model/huge_pages.hpp"

#include <sys/mman.h>

#include <cerrno>

#include <algorithm>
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

PagesAhead::PagesAhead(const void* data, std::size_t bytes, std::size_t window_bytes)
    : data_(static_cast<char*>(const_cast<void*>(data))), bytes_(bytes), window_(std::max<std::size_t>(window_bytes, 2)),
      next_request_(0)
{
    if (bytes_ > 0)
        thread_ = std::thread([this] { fault_in(); });
    else
        next_request_ = static_cast<std::size_t>(-1);
}

PagesAhead::~PagesAhead()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    asked_.notify_one();
    thread_.join();
}

// Asked again once the writer is half a window on: each request covers a window beyond what is written.
void PagesAhead::request(std::size_t written)
{
    const std::size_t wanted = std::min(bytes_, written + window_);
    next_request_ = wanted >= bytes_ ? static_cast<std::size_t>(-1) : written + window_ / 2;
    {
        std::lock_guard lock(mutex_);
        wanted_ = wanted;
    }
    asked_.notify_one();
}

void PagesAhead::fault_in()
{
    std::size_t done = 0; // faulted in, from the start of the room
    std::unique_lock lock(mutex_);
    while (true) {
        asked_.wait(lock, [&] { return stopping_ || wanted_ > done; });
        if (stopping_)
            return;
        const std::size_t wanted = wanted_;
        lock.unlock();
        // Whole pages only: the pages that hold the room's ends may hold other memory, which is left alone.
        const auto begin = reinterpret_cast<std::uintptr_t>(data_);
        const std::uintptr_t page = 4096;
        const std::uintptr_t from = (begin + done + page - 1) & ~(page - 1);
        const std::uintptr_t to = (begin + wanted) & ~(page - 1);
        if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
            errno == EINVAL) {
            return; // the system cannot: the writer faults its pages in as before
        }
        done = wanted;
        lock.lock();
    }
}

} // namespace veloxa::model
