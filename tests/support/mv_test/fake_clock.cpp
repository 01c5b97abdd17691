/*
 * Keeps a wall time and a monotonic time that move together in advance, which fires due timers on
 * the calling thread. schedule files each timer under its due time, and advance takes them from
 * the front of that ordered map. One mutex guards both times and the map, but it is released while
 * a callback runs, so a callback may read the clock or schedule more timers.
 */
#include "mv_test/fake_clock.h"

#include <QPointer>

namespace mv::test {

struct FakeClock::Timer : TimerHandle {
    std::atomic<bool> live{true};
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> fn;
    void cancel() override { live = false; }
    bool pending() const override { return live.load(); }
};

FakeClock::FakeClock(Timestamp start) : m_now(start) {}

Timestamp FakeClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::int64_t FakeClock::monotonicMs() const {
    std::lock_guard lock(m_mutex);
    return m_monotonicMs;
}

std::shared_ptr<TimerHandle> FakeClock::schedule(std::chrono::milliseconds delay, QObject *context,
                                                 std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    t->context = context;
    t->hasContext = context != nullptr;
    t->fn = std::move(fn);
    std::lock_guard lock(m_mutex);
    // A negative delay counts as zero. The sequence number keeps timers with the same due time in
    // the order they were scheduled.
    m_timers.emplace(std::make_pair(m_monotonicMs + std::max<std::int64_t>(0, delay.count()), m_seq++), t);
    return t;
}

void FakeClock::advance(std::chrono::milliseconds by) {
    std::int64_t target;
    {
        std::lock_guard lock(m_mutex);
        // Fixed once, so a timer that a callback adds still fires in this call if it falls due by
        // the target.
        target = m_monotonicMs + by.count();
    }
    for (;;) {
        std::shared_ptr<Timer> next;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_timers.begin();
            if (it == m_timers.end() || it->first.first > target)
                break;
            const std::int64_t due = it->first.first;
            m_now.us += (due - m_monotonicMs) * 1000;
            m_monotonicMs = due;
            next = it->second;
            m_timers.erase(it);
        }
        // Clears the flag before the call, so pending() is already false inside the callback; a
        // cancelled timer is dropped here.
        if (!next->live.exchange(false))
            continue;
        // A null QPointer alone could also mean that no context was given, hence the separate
        // flag.
        if (next->hasContext && !next->context)
            continue;
        next->fn();
    }
    std::lock_guard lock(m_mutex);
    m_now.us += (target - m_monotonicMs) * 1000;
    m_monotonicMs = target;
}

// Moves the wall time only; due times follow the monotonic time and stay as they are.
void FakeClock::setNow(Timestamp t) {
    std::lock_guard lock(m_mutex);
    m_now = t;
}

int FakeClock::pendingTimers() const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    // Cancelled timers stay in the map until their due time, so its size would count too many.
    for (const auto &[key, t] : m_timers)
        n += t->live ? 1 : 0;
    return n;
}

} // namespace mv::test
