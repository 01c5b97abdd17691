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

class LoopPace {
public:
    static constexpr std::chrono::milliseconds kInterval{10};

    LoopPace() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            ++m_ticks;
            mark();
        });
    }

    void start() {
        m_ticks = 0;
        m_last = 0;
        m_longestGap = 0;
        m_elapsed = 0;
        m_clock.start();
        m_timer.start(kInterval);
    }
    // The stretch from the last tick to now counts as a gap too.
    void stop() {
        mark();
        m_elapsed = m_clock.elapsed();
        m_timer.stop();
    }

    int ticks() const { return m_ticks; }
    qint64 elapsedMs() const { return m_elapsed; }
    qint64 longestGapMs() const { return m_longestGap; }
    double ticksPerSecond() const { return m_elapsed > 0 ? m_ticks * 1000.0 / double(m_elapsed) : 0.0; }

private:
    void mark() {
        const qint64 now = m_clock.elapsed();
        m_longestGap = std::max(m_longestGap, now - m_last);
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_ticks = 0;
    qint64 m_last = 0;
    qint64 m_longestGap = 0;
    qint64 m_elapsed = 0;
};

// The loop's pace with nothing to do, over `span`.
inline LoopPace idlePace(std::chrono::milliseconds span) {
    LoopPace pace;
    QEventLoop loop;
    pace.start();
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    pace.stop();
    return pace;
}

// The idle pace to compare `busy` with: as long as the work took, within 0.2-2 s.
inline LoopPace idlePaceLike(const LoopPace &busy) {
    return idlePace(std::chrono::milliseconds(std::clamp<qint64>(busy.elapsedMs(), 200, 2000)));
}

// Whether the loop kept at least a fifth of its idle pace while the work ran. Work on
// the loop holds back every tick until it ends: one tick for the whole stretch.
inline ::testing::AssertionResult keptPace(const LoopPace &busy, const LoopPace &idle) {
    const auto said = [&] {
        return ::testing::Message() << "while busy: " << busy.ticks() << " ticks in " << busy.elapsedMs()
                                    << " ms, longest gap " << busy.longestGapMs() << " ms; idle: " << idle.ticks()
                                    << " ticks in " << idle.elapsedMs() << " ms, longest gap " << idle.longestGapMs()
                                    << " ms";
    };
    if (busy.ticksPerSecond() * 5 >= idle.ticksPerSecond())
        return ::testing::AssertionSuccess() << said();
    return ::testing::AssertionFailure() << said();
}

} // namespace mv::test
