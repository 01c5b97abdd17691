#pragma once

#include "clock/timestamp.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

namespace mv {

// A pending single-shot timer; cancelling it after it fired does nothing.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool pending() const = 0;
};

// Time as the program sees it. Everything with timers, cooldowns or windows takes a
// Clock, so tests drive time with a fake instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time.
    virtual Timestamp now() const = 0;
    // Monotonic milliseconds, for measuring intervals.
    virtual std::int64_t monotonicMs() const = 0;
    // Calls `fn` once after `delay` on `context`'s thread, unless `context` is gone
    // or the handle was cancelled by then.
    virtual std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                                  std::function<void()> fn) = 0;

    // Resumes after `delay`, on the thread that runs `context` (the main thread by default).
    QCoro::Task<> sleep(std::chrono::milliseconds delay, QObject *context = nullptr);

    // The real clock.
    static Clock &system();
};

} // namespace mv
