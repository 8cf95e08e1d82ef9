#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace veloxa::app {

// Time as the app reads it. Injected so that tests drive it; the system clock is the default.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds of a monotonic clock (never goes back; its zero is arbitrary).
    virtual double monotonicSeconds() const = 0;
    // Wall time in milliseconds since the epoch.
    virtual qint64 wallMs() const = 0;
};

// Runs work later on the main thread. Injected so that tests fire timers without waiting.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs task once after delay; dropped when context is destroyed first.
    virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) = 0;
    // Runs task every period, the first time one period from now, for as long as context lives.
    virtual void every(std::chrono::milliseconds period, QObject* context, std::function<void()> task) = 0;
};

class SystemClock final : public Clock {
public:
    double monotonicSeconds() const override;
    qint64 wallMs() const override;
};

class QtScheduler final : public Scheduler {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override;
    void every(std::chrono::milliseconds period, QObject* context, std::function<void()> task) override;
};

} // namespace veloxa::app
