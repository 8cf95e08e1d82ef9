// Work shared among threads. A first pass makes tens of thousands of independent system calls (listing
// folders, taking each file's status) before it can read, each of them microseconds on a virtual machine, and
// the kernel answers them side by side; `for_each_index` hands them out a run at a time to whichever thread is
// free.
#include "model/parallel.hpp"

#include <atomic>

namespace veloxa::model {

namespace {

constexpr unsigned max_threads = 8;

} // namespace

unsigned thread_count(unsigned most)
{
    return std::min(most, std::max(1U, std::thread::hardware_concurrency()));
}

void for_each_index(std::size_t count, std::size_t run, const std::function<void(std::size_t)>& call)
{
    run = std::max<std::size_t>(run, 1);
    const std::size_t runs = (count + run - 1) / run;
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(runs, thread_count(max_threads)));
    std::atomic<std::size_t> next{0};
    run_shares(std::max(threads, 1U), [&](unsigned) {
        for (std::size_t from = next.fetch_add(run, std::memory_order_relaxed); from < count;
             from = next.fetch_add(run, std::memory_order_relaxed))
            for (std::size_t k = from; k < std::min(count, from + run); ++k)
                call(k);
    });
}

} // namespace veloxa::model
