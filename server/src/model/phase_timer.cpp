// Scoped timers for the named steps of a piece of work: start-up's phases and an ingest pass's steps are
// each timed by the one PhaseTimer, and the times are kept where the work reports them.
#include "model/phase_timer.hpp"

namespace veloxa::model {

std::chrono::milliseconds PhaseTimes::since_start() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

PhaseTimer::PhaseTimer(PhaseTimes& times, std::string_view phase)
    : times_(times)
    , phase_(phase)
    , start_(PhaseTimes::Clock::now())
{
}

PhaseTimer::~PhaseTimer() { times_.add(phase_, PhaseTimes::Clock::now() - start_); }

void PhaseTimer::next(std::string_view phase)
{
    const PhaseTimes::Clock::time_point now = PhaseTimes::Clock::now();
    times_.add(phase_, now - start_);
    phase_ = phase;
    start_ = now;
}

} // namespace veloxa::model
