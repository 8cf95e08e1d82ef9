#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace veloxa::model {

// The phases of one piece of work (a start-up, an ingest pass) and how long each took, in the order they
// ran; the clock starts when this is made. Phase names are literals: they are kept as views.
class PhaseTimes {
public:
    using Clock = std::chrono::steady_clock;

    struct Phase {
        std::string_view name;
        Clock::duration elapsed;
    };

    const std::vector<Phase>& phases() const { return phases_; }
    std::chrono::milliseconds since_start() const;

    // The phase that took `elapsed`, after those before it.
    void add(std::string_view name, Clock::duration elapsed) { phases_.push_back({name, elapsed}); }

private:
    Clock::time_point start_ = Clock::now();
    std::vector<Phase> phases_;
};

// Times one phase, from its construction to the end of its scope; `next` ends the phase and starts the next,
// for steps whose values the work goes on with.
class PhaseTimer {
public:
    PhaseTimer(PhaseTimes& times, std::string_view phase);
    ~PhaseTimer();
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

    void next(std::string_view phase);

private:
    PhaseTimes& times_;
    std::string_view phase_;
    PhaseTimes::Clock::time_point start_;
};

} // namespace veloxa::model
