#include "app/ui/widgets/ui_clock.h"

#include <QAbstractAnimation>
#include <QCoreApplication>

#include <cmath>

namespace mv {

namespace {
UiClock *g_current = nullptr;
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
        m_base = m_clock->nowMs();
        QAnimationDriver::start();
    }
    void stop() override { QAnimationDriver::stop(); }

private:
    FakeUiClock *m_clock;
    std::int64_t m_base = 0;
};
} // namespace

UiClock::~UiClock()
{
    if (g_current == this)
        g_current = nullptr;
}

UiClock &UiClock::current()
{
    if (g_current)
        return *g_current;
    static SystemUiClock *system = new SystemUiClock; // lives as long as the process
    return *system;
}

void UiClock::setCurrent(UiClock *clock)
{
    g_current = clock;
}

void UiClock::acquire()
{
    if (m_requests++ == 0)
        framesWanted(true);
}

void UiClock::release()
{
    if (m_requests > 0 && --m_requests == 0)
        framesWanted(false);
}

void UiClock::sendFrame()
{
    ++m_framesSent;
    Q_EMIT frame(nowMs());
}

SystemUiClock::SystemUiClock()
{
    m_elapsed.start();
    m_frameTimer.setInterval(static_cast<int>(kFrameMs));
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { sendFrame(); });
}

std::int64_t SystemUiClock::nowMs() const
{
    return m_elapsed.elapsed();
}

std::shared_ptr<TimerHandle> SystemUiClock::singleShot(std::chrono::milliseconds delay, QObject *context,
                                                       std::function<void()> fn)
{
    return Clock::system().schedule(delay, context ? context : this, std::move(fn));
}

void SystemUiClock::framesWanted(bool on)
{
    if (on)
        m_frameTimer.start();
    else
        m_frameTimer.stop();
}

struct FakeUiClock::Timer : TimerHandle {
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> fn;
    bool done = false;
    void cancel() override
    {
        done = true;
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
        std::int64_t next = std::min(target, m_lastFrame + kFrameMs);
        if (!m_timers.empty())
            next = std::min(next, m_timers.begin()->first.first);
        if (next < m_now)
            next = m_now;
        m_now = next;
        while (!m_timers.empty() && m_timers.begin()->first.first <= m_now) {
            auto t = m_timers.begin()->second;
            m_timers.erase(m_timers.begin());
            if (t->done || (t->hasContext && !t->context))
                continue;
            t->done = true;
            auto fn = std::move(t->fn);
            if (fn)
                fn();
        }
        if (m_now >= m_lastFrame + kFrameMs) {
            m_lastFrame = m_now;
            if (frameRequests() > 0)
                sendFrame();
            if (m_driver->isRunning())
                static_cast<FakeAnimationDriver *>(m_driver)->tick();
        }
        if (m_now >= target && (m_timers.empty() || m_timers.begin()->first.first > m_now))
            break;
    }
}

FrameRequest::FrameRequest(QObject *owner, std::function<void(std::int64_t)> onFrame)
    : m_owner(owner), m_onFrame(std::move(onFrame))
{
}

FrameRequest::~FrameRequest()
{
    stop();
}

void FrameRequest::start()
{
    if (m_clock)
        return;
    m_clock = &UiClock::current();
    m_clock->acquire();
    m_connection = QObject::connect(m_clock, &UiClock::frame, m_owner, [this](std::int64_t now) { m_onFrame(now); });
}

void FrameRequest::stop()
{
    if (!m_clock)
        return;
    QObject::disconnect(m_connection);
    m_clock->release();
    m_clock = nullptr;
}

void Loop::start(std::int64_t now)
{
    if (m_running)
        return;
    // Carry on from the held value.
    m_startedAt = now - static_cast<std::int64_t>(std::llround(m_held * static_cast<double>(m_period.count())));
    m_running = true;
}

void Loop::stop(std::int64_t now)
{
    if (!m_running)
        return;
    m_held = value(now);
    m_running = false;
}

void Loop::reset()
{
    m_running = false;
    m_held = 0;
}

void Loop::setPeriod(std::chrono::milliseconds period, std::int64_t now)
{
    if (period == m_period || period.count() <= 0)
        return;
    const bool wasRunning = m_running;
    stop(now);
    m_period = period;
    if (wasRunning)
        start(now);
}

double Loop::value(std::int64_t now) const
{
    if (!m_running || m_period.count() <= 0)
        return m_held;
    const std::int64_t p = m_period.count();
    std::int64_t e = (now - m_startedAt) % p;
    if (e < 0)
        e += p;
    return static_cast<double>(e) / static_cast<double>(p);
}

void Tween::animateTo(double target, std::int64_t now)
{
    m_from = value(now);
    m_to = target;
    m_startedAt = now;
}

void Tween::set(double v)
{
    m_from = m_to = v;
    m_startedAt = 0;
}

double Tween::value(std::int64_t now) const
{
    if (m_from == m_to || m_duration.count() <= 0)
        return m_to;
    const double t = static_cast<double>(now - m_startedAt) / static_cast<double>(m_duration.count());
    if (t >= 1)
        return m_to;
    return m_from + (m_to - m_from) * motion::ease(m_curve, t);
}

bool Tween::running(std::int64_t now) const
{
    return m_from != m_to && now - m_startedAt < m_duration.count();
}

} // namespace mv
