/*
 * Runs timers, frame callbacks and Qt animations on one fake time that advance moves in steps.
 * Each step goes to the nearest of the next timer, the next frame and the target, fires the due
 * timers, and then sends the frame and ticks the animation driver. The driver is installed for the
 * life of the clock and reads its time from it. There is no locking, so everything belongs on one
 * thread.
 */
#include "mv_test/fake_ui_clock.h"

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QPointer>

namespace mv::test {

namespace {
constexpr std::int64_t kFrameMs = 16;

// Qt's animations read time from here, so QPropertyAnimation and friends follow
// the fake clock too.
class FakeAnimationDriver : public QAnimationDriver {
public:
    explicit FakeAnimationDriver(FakeUiClock *clock) : m_clock(clock) {}
    // Time since the driver started, as Qt's animation timer expects.
    qint64 elapsed() const override { return m_clock->nowMs() - m_base; }
    void tick() { advance(); }

protected:
    void start() override
    {
        // Taken before the base class starts, so elapsed() counts from 0 for each run.
        m_base = m_clock->nowMs();
        QAnimationDriver::start();
    }
    void stop() override { QAnimationDriver::stop(); }

private:
    FakeUiClock *m_clock;
    std::int64_t m_base = 0;
};
} // namespace

struct FakeUiClock::Timer : TimerHandle {
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> fn;
    bool done = false;
    void cancel() override
    {
        done = true;
        // Frees what the callback captured now instead of at the due time.
        fn = nullptr;
    }
    bool pending() const override { return !done; }
};

FakeUiClock::FakeUiClock() : m_driver(new FakeAnimationDriver(this))
{
    m_driver->install();
}

FakeUiClock::~FakeUiClock()
{
    // Qt must stop using the driver before it is deleted.
    m_driver->uninstall();
    delete m_driver;
}

std::shared_ptr<TimerHandle> FakeUiClock::singleShot(std::chrono::milliseconds delay, QObject *context,
                                                     std::function<void()> fn)
{
    auto t = std::make_shared<Timer>();
    t->context = context;
    t->hasContext = context != nullptr;
    t->fn = std::move(fn);
    m_timers.emplace(std::make_pair(m_now + std::max<std::int64_t>(0, delay.count()), m_seq++), t);
    return t;
}

int FakeUiClock::pendingTimers() const
{
    int n = 0;
    for (const auto &[key, t] : m_timers)
        n += t->done ? 0 : 1;
    return n;
}

void FakeUiClock::advance(std::chrono::milliseconds by)
{
    const std::int64_t target = m_now + std::max<std::int64_t>(0, by.count());
    // Qt starts its animation timer through a queued call; let it run first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    for (;;) {
        // With the last frame at 0, a timer due at 10 and a target of 20, the steps are 10, 16 and
        // 20.
        std::int64_t next = std::min(target, m_lastFrame + kFrameMs);
        if (!m_timers.empty())
            next = std::min(next, m_timers.begin()->first.first);
        if (next < m_now)
            next = m_now;
        m_now = next;
        // Looks at the front afresh each time, so a zero-delay timer added by a callback fires in
        // this same step.
        while (!m_timers.empty() && m_timers.begin()->first.first <= m_now) {
            auto t = m_timers.begin()->second;
            m_timers.erase(m_timers.begin());
            if (t->done || (t->hasContext && !t->context))
                continue;
            t->done = true;
            // Moved to a local so that a callback cancelling its own timer does not destroy the
            // function while it runs.
            auto fn = std::move(t->fn);
            if (fn)
                fn();
        }
        // Comes after the timers, so a frame at the same time already sees their effects.
        if (m_now >= m_lastFrame + kFrameMs) {
            m_lastFrame = m_now;
            if (frameRequests() > 0)
                sendFrame();
            if (m_driver->isRunning())
                static_cast<FakeAnimationDriver *>(m_driver)->tick();
        }
        // A frame or animation tick may have added a timer due right now; another round fires it
        // before returning.
        if (m_now >= target && (m_timers.empty() || m_timers.begin()->first.first > m_now))
            break;
    }
}

} // namespace mv::test
