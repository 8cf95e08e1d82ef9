// One discovery run at a time for every caller that asks for one: the first caller starts it on a thread of
// its own and later callers wait for the same run, each until its own deadline. The run gets its own thread
// rather than a pool thread, because its callers wait on pool threads: a pool full of waiters could
// otherwise keep the run from ever starting. The thread is owned by the running slot, joined before the next
// run starts and when the process ends normally.
#include "services/shared_discovery.hpp"

#include "model/error.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace veloxa::services {

namespace {

struct Run {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
    std::optional<DiscoveryGroups> groups; // none when the job failed
};

struct RunningSlot {
    std::mutex mutex;
    std::shared_ptr<Run> running;
    // The thread of the last run; declared last, so it is joined while the mutex still exists.
    std::jthread thread;
};

RunningSlot& running_slot()
{
    static RunningSlot slot;
    return slot;
}

void finish(const std::shared_ptr<Run>& run, std::optional<DiscoveryGroups> groups)
{
    {
        RunningSlot& slot = running_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.running == run)
            slot.running.reset();
    }
    {
        std::lock_guard lock(run->mutex);
        run->groups = std::move(groups);
        run->ended = true;
    }
    run->ended_signal.notify_all();
}

std::shared_ptr<Run> join_or_start(const DiscoveryJob& job)
{
    RunningSlot& slot = running_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.running)
        return slot.running;
    // The last run's thread has left the slot (it cleared `running` under the lock) and only ends its run.
    if (slot.thread.joinable())
        slot.thread.join();
    auto run = std::make_shared<Run>();
    slot.running = run;
    model::Result<> started = model::result_of([&] {
        slot.thread = std::jthread([run, job] {
            model::Result<DiscoveryGroups> groups = model::result_of(job);
            finish(run, groups ? std::optional<DiscoveryGroups>(std::move(*groups)) : std::nullopt);
        });
    });
    if (!started) {
        lock.unlock();
        finish(run, std::nullopt); // no thread to run it: a failed run
    }
    return run;
}

} // namespace

std::optional<DiscoveryGroups> await_shared_discovery(const DiscoveryJob& job,
                                                      std::chrono::steady_clock::time_point deadline)
{
    std::shared_ptr<Run> run = join_or_start(job);
    std::unique_lock lock(run->mutex);
    if (!run->ended_signal.wait_until(lock, deadline, [&] { return run->ended; }))
        return std::nullopt;
    return run->groups;
}

} // namespace veloxa::services
