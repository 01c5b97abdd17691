#pragma once

// Idle cost of a running event loop: CPU milliseconds per wall second.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <ctime>

namespace mv::bench {

inline double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU ms per wall second while the event loop idles for `seconds`.
inline double idleCost(int seconds)
{
    const double before = cpuMs();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    return (cpuMs() - before) / (wall.elapsed() / 1000.0);
}

} // namespace mv::bench
