#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace veloxa::model {

// How many threads work shared out on this machine takes: one per processor, at least one and at most `most`.
unsigned thread_count(unsigned most = std::numeric_limits<unsigned>::max());

// Calls `work(share)` for each share below `shares`, share 0 on the calling thread and each other on a thread
// of its own, and returns once every call has returned. The first exception a call threw, in share order, is
// thrown again then.
template <typename Work>
void run_shares(unsigned shares, const Work& work)
{
    std::vector<std::exception_ptr> failures(std::max(shares, 1U));
    auto run = [&](unsigned share) {
        try {
            work(share);
        } catch (...) {
            failures[share] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> others;
        others.reserve(failures.size());
        for (unsigned share = 1; share < shares; ++share)
            others.emplace_back(run, share);
        if (shares > 0)
            run(0U);
    }
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// Calls `first()` on the calling thread and `second()` on a thread of its own, side by side, and returns once
// both have returned; the first exception thrown, `first`'s before `second`'s, is thrown again then.
template <typename First, typename Second>
void run_side_by_side(const First& first, const Second& second)
{
    run_shares(2, [&](unsigned share) {
        if (share == 0)
            first();
        else
            second();
    });
}

// A call run on a thread of its own while the caller goes on, for work that is started in one step and
// taken in a later one. `get()` waits for it and gives what it returned (or throws what it threw); `wait()`
// only waits. Destroying or replacing it waits too, so no thread outlives what it was given.
template <typename T>
class BackgroundCall {
public:
    BackgroundCall() = default;

    template <typename Work>
    explicit BackgroundCall(Work work)
    {
        std::packaged_task<T()> task(std::move(work));
        result_ = task.get_future();
        thread_ = std::jthread(std::move(task));
    }

    // Whether a call was started and its result is not taken yet.
    bool pending() const { return result_.valid(); }

    void wait()
    {
        if (thread_.joinable())
            thread_.join();
    }

    T get()
    {
        wait();
        return result_.get();
    }

private:
    std::future<T> result_;
    std::jthread thread_; // declared last, so joined before the result goes
};

// Calls `work(slice, from, to)` for each of `slices` slices of [0, count), of nearly equal size and in order,
// each on a thread of its own (the first on the calling thread), and returns once every slice is done.
template <typename Work>
void in_slices(unsigned slices, std::size_t count, const Work& work)
{
    const auto bound = [&](unsigned slice) { return count * slice / slices; };
    run_shares(slices, [&](unsigned slice) { work(slice, bound(slice), bound(slice + 1)); });
}

// Calls `call(k)` once for every k below `count`, spread over up to eight threads (the caller's among them),
// each taking `run` indexes at a time, and returns when every call has returned. Work of one run or less is
// called on the caller's thread alone. The calls must not depend on one another.
void for_each_index(std::size_t count, std::size_t run, const std::function<void(std::size_t)>& call);

} // namespace veloxa::model
