// The system's clocks and Qt's timers behind the two small interfaces that the core is written against.

#include "core/clock.hpp"

#include <QDateTime>
#include <QTimer>

namespace veloxa::app {

double SystemClock::monotonicSeconds() const
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

qint64 SystemClock::wallMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

void QtScheduler::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task)
{
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(task));
}

void QtScheduler::every(std::chrono::milliseconds period, QObject* context, std::function<void()> task)
{
    auto* timer = new QTimer(context);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, context, std::move(task));
    timer->start();
}

} // namespace veloxa::app
