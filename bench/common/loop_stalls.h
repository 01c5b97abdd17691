#pragma once

// What held the event loop during its longest stall. The main thread marks every
// tick; a watching thread that sees no mark for `threshold` samples the main thread's
// stack (a signal whose handler takes a backtrace) a few times, and when the ticks
// come back splits the stall by the scheduler's own account of the thread
// (/proc/self/task/<tid>/schedstat): time on a CPU (our code held the loop), time
// waiting for a CPU (the machine was busy), the rest blocked in a call.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mv::bench {

class LoopStalls {
public:
    struct Stall {
        qint64 ms = 0;
        double cpuMs = 0;     // on a CPU
        double waitMs = 0;    // runnable, waiting for a CPU
        double blockedMs = 0; // the rest: asleep or blocked in a call
        std::vector<QStringList> stacks;

        // The part of the stall the program itself is answerable for.
        double heldMs() const { return cpuMs + blockedMs; }
    };

    explicit LoopStalls(std::chrono::milliseconds threshold = std::chrono::milliseconds(20))
        : m_threshold(threshold.count()), m_tid(pid_t(::syscall(SYS_gettid))) {
        m_schedFd = ::open(QStringLiteral("/proc/self/task/%1/schedstat").arg(m_tid).toLocal8Bit().constData(),
                           O_RDONLY | O_CLOEXEC);
        s_self = this;
        void *warm[4];
        ::backtrace(warm, 4); // loads the unwinder outside the handler
        struct sigaction sa {};
        sa.sa_handler = &LoopStalls::onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGPROF, &sa, &m_previous);
        m_clock.start();
        m_tickSched = sched();
        m_lastTick.store(m_clock.elapsed());
        m_watcher = std::thread([this] { watch(); });
    }

    ~LoopStalls() {
        m_stop.store(true);
        m_watcher.join();
        ::sigaction(SIGPROF, &m_previous, nullptr);
        s_self = nullptr;
        if (m_schedFd >= 0)
            ::close(m_schedFd);
    }

    // On the main thread, at every tick of the loop.
    void tick() {
        const Sched now = sched();
        const qint64 at = m_clock.elapsed();
        const qint64 gap = at - m_lastTick.load();
        Stall s;
        s.ms = gap;
        s.cpuMs = (now.cpuNs - m_tickSched.cpuNs) / 1e6;
        s.waitMs = (now.waitNs - m_tickSched.waitNs) / 1e6;
        s.blockedMs = std::max(0.0, double(gap) - s.cpuMs - s.waitMs);
        // Every gap counts, seen by the watcher or not (it may wait for a CPU too).
        const bool longest = gap > m_worstMs;
        const bool mostHeld = s.heldMs() > m_mostHeldMs;
        if (longest || mostHeld || m_inStall.load()) {
            std::lock_guard lock(m_mutex);
            if (m_inStall.load() && (longest || mostHeld)) {
                for (int i = 0; i < m_samples; ++i) {
                    QStringList frames;
                    char **names = ::backtrace_symbols(m_frames[i], m_depth[i]);
                    // The handler's own frames first: skip to the interrupted code.
                    for (int f = 2; names && f < m_depth[i]; ++f)
                        frames << demangled(names[f]);
                    std::free(names);
                    s.stacks.push_back(frames);
                }
            }
            if (longest) {
                m_worst = s;
                m_worstMs = gap;
            }
            if (mostHeld) {
                m_mostHeld = s;
                m_mostHeldMs = s.heldMs();
            }
            m_inStall.store(false);
            // Naming the frames takes a while: that is the watcher's own time, not the
            // program's, so the next gap starts after it.
            m_tickSched = sched();
            m_lastTick.store(m_clock.elapsed());
            return;
        }
        m_tickSched = now;
        m_lastTick.store(at);
    }

    Stall worst() const {
        std::lock_guard lock(m_mutex);
        return m_worst;
    }
    Stall mostHeld() const {
        std::lock_guard lock(m_mutex);
        return m_mostHeld;
    }

    // The longest stall and the stall the program held longest (on a CPU or blocked
    // in a call, not waiting for a CPU), each split by where the time went, with the
    // innermost frames of the samples taken during it.
    QString describe(int frames = 16) const {
        const Stall w = worst();
        QString out = describe(QStringLiteral("longest stall"), w, frames);
        const Stall h = mostHeld();
        if (h.ms != w.ms || h.heldMs() != w.heldMs())
            out += describe(QStringLiteral("longest held"), h, frames);
        return out;
    }

private:
    struct Sched {
        double cpuNs = 0;
        double waitNs = 0;
    };

    Sched sched() const {
        Sched s;
        char buf[128];
        const ssize_t n = m_schedFd >= 0 ? ::pread(m_schedFd, buf, sizeof buf - 1, 0) : -1;
        if (n > 0) {
            buf[n] = 0;
            char *end = nullptr;
            s.cpuNs = std::strtod(buf, &end);
            s.waitNs = std::strtod(end, nullptr);
        }
        return s;
    }

    // "lib(mangled+0x12) [0x…]" with the name demangled.
    static QString demangled(const char *line) {
        const QString text = QString::fromLocal8Bit(line);
        const qsizetype open = text.indexOf(QLatin1Char('('));
        const qsizetype plus = text.indexOf(QLatin1Char('+'), open);
        if (open < 0 || plus < 0 || plus == open + 1)
            return text;
        const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLocal8Bit();
        int status = 0;
        char *name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
        if (status != 0 || !name)
            return text;
        QString out = QString::fromLocal8Bit(name).left(220) + QStringLiteral("  [") +
                      text.left(open).section(QLatin1Char('/'), -1) + QLatin1Char(']');
        std::free(name);
        return out;
    }

    static QString describe(const QString &what, const Stall &w, int frames) {
        QString out = QStringLiteral("%1 %2 ms: %3 ms on a CPU, %4 ms waiting for a CPU, %5 ms blocked\n")
                          .arg(what)
                          .arg(w.ms)
                          .arg(w.cpuMs, 0, 'f', 1)
                          .arg(w.waitMs, 0, 'f', 1)
                          .arg(w.blockedMs, 0, 'f', 1);
        for (std::size_t i = 0; i < w.stacks.size(); ++i) {
            out += QStringLiteral("  sample %1:\n").arg(i + 1);
            for (qsizetype f = 0; f < w.stacks[i].size() && f < frames; ++f)
                out += QStringLiteral("    %1\n").arg(w.stacks[i][f]);
        }
        return out;
    }

    static void onSignal(int) {
        LoopStalls *self = s_self;
        if (!self)
            return;
        const int slot = self->m_sampleSlot.load();
        if (slot < 0 || slot >= kSamples)
            return;
        self->m_depth[slot] = ::backtrace(self->m_frames[slot], kFrames);
        self->m_sampleSlot.store(-1);
    }

    void watch() {
        while (!m_stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const qint64 since = m_clock.elapsed() - m_lastTick.load();
            if (since < m_threshold)
                continue;
            int slot = -1;
            {
                std::lock_guard lock(m_mutex);
                if (!m_inStall.load()) {
                    m_samples = 0;
                    m_inStall.store(true);
                }
                // A sample every threshold while the stall lasts, up to kSamples.
                if (m_samples < kSamples && since >= m_threshold * (m_samples + 1)) {
                    slot = m_samples;
                    m_depth[slot] = 0;
                }
            }
            if (slot < 0)
                continue;
            // The lock is not held while the sample is taken: a tick arriving meanwhile
            // must not wait for the watcher, or the watcher would lengthen the stall.
            m_sampleSlot.store(slot);
            ::syscall(SYS_tgkill, ::getpid(), m_tid, SIGPROF);
            for (int i = 0; i < 200 && m_sampleSlot.load() >= 0; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (m_sampleSlot.exchange(-1) < 0) {
                std::lock_guard lock(m_mutex);
                // Counted only if the stall it belongs to is still the one recorded.
                if (m_inStall.load() && m_samples == slot)
                    ++m_samples;
            }
        }
    }

    static constexpr int kSamples = 4;
    static constexpr int kFrames = 48;
    static inline LoopStalls *s_self = nullptr;

    qint64 m_threshold;
    pid_t m_tid;
    int m_schedFd = -1;
    QElapsedTimer m_clock;
    Sched m_tickSched; // main thread only
    std::atomic<qint64> m_lastTick{0};
    std::atomic<bool> m_inStall{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sampleSlot{-1};
    void *m_frames[kSamples][kFrames] = {};
    int m_depth[kSamples] = {};
    int m_samples = 0;
    mutable std::mutex m_mutex;
    Stall m_worst;
    Stall m_mostHeld;
    qint64 m_worstMs = 0;     // main thread only
    double m_mostHeldMs = 0;  // main thread only
    struct sigaction m_previous {};
    std::thread m_watcher;
};

} // namespace mv::bench
