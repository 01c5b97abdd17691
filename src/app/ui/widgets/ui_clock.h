#pragma once

// Time for painted views: the current time, frame ticks only while some view asks
// for them, and single-shot timers tied to a QObject. One clock is current for the
// whole UI; tests put a clock of their own in its place and move time by hand.

#include "app/core/motion.h"
#include "clock/clock.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace mv {

class UiClock : public QObject {
    Q_OBJECT
public:
    ~UiClock() override;

    virtual std::int64_t nowMs() const = 0;
    // Calls `fn` once after `delay`, unless `context` is gone or the handle was
    // cancelled by then.
    virtual std::shared_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, QObject *context,
                                                    std::function<void()> fn) = 0;

    int frameRequests() const { return m_requests; }
    std::uint64_t framesSent() const { return m_framesSent; }

    static UiClock &current();
    // Makes `clock` current (nullptr: the system clock again).
    static void setCurrent(UiClock *clock);

Q_SIGNALS:
    void frame(std::int64_t nowMs);

protected:
    virtual void framesWanted(bool on) = 0;
    void sendFrame();

private:
    friend class FrameRequest;
    void acquire();
    void release();
    int m_requests = 0;
    std::uint64_t m_framesSent = 0;
};

// The real clock: frames at the display's refresh (at most 60 a second) while asked for.
class SystemUiClock : public UiClock {
    Q_OBJECT
public:
    SystemUiClock();
    std::int64_t nowMs() const override;
    std::shared_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay, QObject *context,
                                            std::function<void()> fn) override;

protected:
    void framesWanted(bool on) override;

private:
    QElapsedTimer m_elapsed;
    QTimer m_frameTimer;
};

// Frame ticks for one owner: while started, `onFrame` runs on every frame of the
// current clock. Stops by itself when destroyed.
class FrameRequest {
public:
    FrameRequest(QObject *owner, std::function<void(std::int64_t)> onFrame);
    ~FrameRequest();
    FrameRequest(const FrameRequest &) = delete;
    FrameRequest &operator=(const FrameRequest &) = delete;
    void start();
    void stop();
    bool active() const { return m_clock != nullptr; }

private:
    QObject *m_owner;
    std::function<void(std::int64_t)> m_onFrame;
    QPointer<UiClock> m_clock;
    QMetaObject::Connection m_connection;
};

// A value from 0 to 1 that repeats every `period`. Stopped, it holds its value, so
// a hidden view resumes where it was.
class Loop {
public:
    explicit Loop(std::chrono::milliseconds period) : m_period(period) {}
    void start(std::int64_t now);
    void stop(std::int64_t now);
    void reset(); // stopped at 0
    void setPeriod(std::chrono::milliseconds period, std::int64_t now);
    double value(std::int64_t now) const;
    bool running() const { return m_running; }
    std::chrono::milliseconds period() const { return m_period; }

private:
    std::chrono::milliseconds m_period;
    double m_held = 0;
    std::int64_t m_startedAt = 0;
    bool m_running = false;
};

// A value moving from where it is to a target over a duration, through a curve.
class Tween {
public:
    Tween(double value, std::chrono::milliseconds duration, motion::Curve curve)
        : m_from(value), m_to(value), m_duration(duration), m_curve(curve) {}
    void animateTo(double target, std::int64_t now);
    void set(double value);
    double value(std::int64_t now) const;
    double target() const { return m_to; }
    bool running(std::int64_t now) const;
    void setDuration(std::chrono::milliseconds d) { m_duration = d; }

private:
    double m_from, m_to;
    std::chrono::milliseconds m_duration;
    motion::Curve m_curve;
    std::int64_t m_startedAt = 0;
};

} // namespace mv
