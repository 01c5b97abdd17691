#include "app/ui/widgets/ui_clock.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace mv {

namespace {
UiClock *g_current = nullptr;
// How often a clock with no window on the screen looks again.
constexpr int kAsleepMs = 250;

// The time between two frames: the display's refresh (the primary screen's), never more
// often than 60 times a second, and whole milliseconds rounded up, so frames never come
// faster than the display shows them.
int frameMs()
{
    constexpr double kMaxRate = 60;
    const QScreen *screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    double rate = screen ? screen->refreshRate() : 0;
    if (!(rate >= 1) || !(rate <= kMaxRate))
        rate = kMaxRate;
    return static_cast<int>(std::ceil(1000.0 / rate - 1e-6));
}

bool anyWindowExposed()
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](const QWindow *w) { return w->isExposed(); });
}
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
    m_frameTimer.setInterval(frameMs());
    m_frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_frameTimer, &QTimer::timeout, this, [this] {
        // While no window shows on the screen (all minimised or hidden) nothing can be
        // seen moving: no frames, and a look four times a second for one to come back.
        // Views place themselves by the time, so they resume where they would be.
        const bool seen = !qGuiApp || anyWindowExposed();
        if (const int interval = seen ? frameMs() : kAsleepMs; m_frameTimer.interval() != interval)
            m_frameTimer.setInterval(interval);
        if (seen)
            sendFrame();
    });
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
        m_frameTimer.start(frameMs());
    else
        m_frameTimer.stop();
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
