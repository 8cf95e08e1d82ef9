#pragma once

#include <cstddef>
#include <future>
#include <vector>

namespace veloxa::model {

// Calls `work(slice, from, to)` for each of `slices` slices of [0, count), of nearly equal size and in order,
// each on a thread of its own (the first on the calling thread), and returns once every slice is done.
template <typename Work>
void in_slices(unsigned slices, std::size_t count, const Work& work)
{
    const auto bound = [&](unsigned slice) { return count * slice / slices; };
    std::vector<std::future<void>> others;
    others.reserve(slices);
    for (unsigned slice = 1; slice < slices; ++slice)
        others.push_back(
            std::async(std::launch::async, [&, slice]() { work(slice, bound(slice), bound(slice + 1)); }));
    work(0U, bound(0), bound(1));
    for (std::future<void>& other : others)
        other.get();
}

} // namespace veloxa::model
