#pragma once

// How freely this thread's event loop turns: a 10 ms timer's ticks over a stretch of
// time, and the longest wait between two of them. To show that some work keeps off
// the loop, a test compares the pace while the work runs with the same loop's pace
// when idle, measured in the same run on the same machine: a busy machine slows both
// alike, while work that blocks the loop stops its ticks for as long as it runs.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace mv::test {

// What a LoopPace counted.
struct Pace {
    int ticks = 0;
    qint64 elapsedMs = 0;
    qint64 longestGapMs = 0;

    double ticksPerSecond() const { return elapsedMs > 0 ? ticks * 1000.0 / double(elapsedMs) : 0.0; }
};

class LoopPace {
public:
    static constexpr std::chrono::milliseconds kInterval{10};

    LoopPace() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            ++m_pace.ticks;
            mark();
        });
    }

    void start() {
        m_pace = {};
        m_last = 0;
        m_clock.start();
        m_timer.start(kInterval);
    }
    // The stretch from the last tick to now counts as a gap too.
    void stop() {
        mark();
        m_pace.elapsedMs = m_clock.elapsed();
        m_timer.stop();
    }

    const Pace &pace() const { return m_pace; }

private:
    void mark() {
        const qint64 now = m_clock.elapsed();
        m_pace.longestGapMs = std::max(m_pace.longestGapMs, now - m_last);
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    Pace m_pace;
    qint64 m_last = 0;
};

// The loop's pace with nothing to do, over `span`.
inline Pace idlePace(std::chrono::milliseconds span) {
    LoopPace pace;
    QEventLoop loop;
    pace.start();
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    pace.stop();
    return pace.pace();
}

// The idle pace to compare `busy` with: as long as the work took, within 0.2-2 s.
inline Pace idlePaceLike(const Pace &busy) {
    return idlePace(std::chrono::milliseconds(std::clamp<qint64>(busy.elapsedMs, 200, 2000)));
}

// Whether the loop kept at least a fifth of its idle pace while the work ran. Work on
// the loop holds back every tick until it ends: one tick for the whole stretch.
inline ::testing::AssertionResult keptPace(const Pace &busy, const Pace &idle) {
    ::testing::AssertionResult result = busy.ticksPerSecond() * 5 >= idle.ticksPerSecond()
                                            ? ::testing::AssertionSuccess()
                                            : ::testing::AssertionFailure();
    return result << "while busy: " << busy.ticks << " ticks in " << busy.elapsedMs << " ms, longest gap "
                  << busy.longestGapMs << " ms; idle: " << idle.ticks << " ticks in " << idle.elapsedMs
                  << " ms, longest gap " << idle.longestGapMs << " ms";
}

} // namespace mv::test
