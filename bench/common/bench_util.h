#pragma once

// Small helpers shared by the benchmarks: run a coroutine to its end, time things,
// run a shell command in a child and read its peak memory, write sample photos.

#include <QCoro/QCoroTask>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mv::bench {

// Blocks in the event loop until `condition` holds or `timeoutMs` passes: it is checked
// after each batch of events, and the thread sleeps between them. A loop polling every
// few ms would keep a core busy beside the work it waits for, on our side only (the
// references wait for nothing, or block in their own reads).
template <typename F> bool waitFor(F condition, int timeoutMs = 60'000) {
    QElapsedTimer timer;
    timer.start();
    QTimer deadline; // wakes the wait when nothing else comes
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer); // never early: the loop would sleep past it
    deadline.start(timeoutMs);
    while (!condition()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

template <typename T> T runSync(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(t));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper(std::move(task));
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// One run of a task on the event loop: its wall time, the longest time it held the
// loop (the longest gap between two ticks of a 1 ms timer) and its value, none when
// it threw.
template <typename T> struct LoopRun {
    double seconds = 0;
    qint64 longestGapMs = 0;
    std::optional<T> value;
};

// `onTick`, when given, runs at every tick (see loop_stalls.h).
template <typename T> LoopRun<T> runWatchingLoop(QCoro::Task<T> task, std::function<void()> onTick = {}) {
    LoopRun<T> run;
    bool done = false;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        run.longestGapMs = std::max(run.longestGapMs, sinceTick.restart());
        if (onTick)
            onTick();
        if (done)
            loop.quit();
    });
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            run.value.emplace(co_await std::move(t));
        } catch (...) {
        }
        done = true;
    };
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start(1);
    auto running = wrapper(std::move(task));
    loop.exec();
    run.seconds = clock.nsecsElapsed() / 1e9;
    return run;
}

struct ChildRun {
    double seconds = 0;
    long peakRssKb = 0;
    int status = 0; // exit status; 128 + the signal when it was killed (as after its limit), 127 when it could not start
    bool ok() const { return status == 0; }
};

// Runs argv in a child and answers its wall time and peak RSS (largest process of its
// tree). One still running after `limit` is killed, with every process it started, and
// fails.
inline ChildRun runChild(const std::vector<std::string> &argv, std::chrono::seconds limit = std::chrono::minutes(30)) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The watchdog is up before the clock starts, so it costs the timed run nothing.
    std::mutex lock;
    std::condition_variable changed;
    pid_t child = 0;
    bool ended = false;
    bool late = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return child != 0 || ended; });
        if (!changed.wait_for(held, limit, [&] { return ended; }) && child > 0) {
            late = true;
            ::kill(-child, SIGKILL);
        }
    });
    QElapsedTimer timer;
    timer.start();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, ended whole when late; gone with this process.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0)
        ::setpgid(pid, pid); // also here, so that the group is there before the watchdog may need it
    {
        std::lock_guard<std::mutex> held(lock);
        child = pid;
    }
    changed.notify_all();
    int status = 0;
    struct rusage usage {};
    const pid_t waited = pid > 0 ? ::wait4(pid, &status, 0, &usage) : -1;
    ChildRun run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    {
        std::lock_guard<std::mutex> held(lock);
        ended = true;
    }
    changed.notify_all();
    watchdog.join();
    if (waited != pid)
        run.status = 127;
    else
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (late)
        std::fprintf(stderr, "%s ran past its limit of %lld s and was ended\n", argv.empty() ? "?" : argv[0].c_str(),
                     static_cast<long long>(limit.count()));
    // wait4 answers the largest peak among the child and the processes it waited for.
    run.peakRssKb = usage.ru_maxrss;
    return run;
}

// Whether a reference tool's run counts: it ended with status 0. One that did not is
// named on stderr; its time and memory are no yardstick, and no ratio may be made of them.
inline bool ranClean(const ChildRun &run, const char *what) {
    if (run.ok())
        return true;
    std::fprintf(stderr, "%s failed (status %d): no figure from it\n", what, run.status);
    return false;
}

// Writes `size` pseudo-random bytes (the same for the same seed) to `path`, in
// large blocks; false when the disk refuses.
inline bool writeRandomFile(const QString &path, qint64 size, quint32 seed) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QRandomGenerator gen(seed);
    QByteArray block(8 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += block.size()) {
        gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 n = std::min<qint64>(block.size(), size - done);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// Whether every reference tool is on PATH; the first one missing is named on stderr.
inline bool toolsPresent(std::initializer_list<const char *> tools) {
    for (const char *tool : tools) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "%s is missing (scripts/install-deps.sh installs it)\n", tool);
            return false;
        }
    }
    return true;
}

// Reads a file once so that its pages are in the cache before it is timed.
inline void warmPageCache(const QString &path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return;
    while (!in.read(8 << 20).isEmpty()) {
    }
}

// A server started by one of the test fixture scripts (scripts/test-servers/),
// stopped when this ends.
class ScriptServer {
public:
    ScriptServer(QString script, QString dir, QStringList args = {}) : m_script(std::move(script)), m_dir(std::move(dir)) {
        m_ok = QProcess::execute(QStringLiteral("bash"), QStringList{m_script, QStringLiteral("start"), m_dir} + args) == 0 &&
               !QFile::exists(m_dir + QStringLiteral("/skip"));
    }
    ~ScriptServer() { QProcess::execute(QStringLiteral("bash"), {m_script, QStringLiteral("stop"), m_dir}); }
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    bool ok() const { return m_ok; }
    // A value the script wrote into its folder ("port").
    QString value(const char *key) const {
        QFile f(m_dir + QLatin1Char('/') + QLatin1String(key));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }
    QString root() const { return m_dir + QStringLiteral("/root"); }

private:
    QString m_script;
    QString m_dir;
    bool m_ok = false;
};

// A reference tool run by `sh -c script` with `args` as $1…, timed while this
// process's event loop ticks every 1 ms (the longest gap then is the machine's own
// noise). None for the time when the script failed, did not start or ran past
// `limitMs` (then it is killed): its errors on stderr.
struct ScriptRun {
    std::optional<double> seconds;
    qint64 longestGapMs = 0;
};

inline ScriptRun runScriptWatchingLoop(const QString &script, const QStringList &args, int limitMs = 30 * 60'000) {
    ScriptRun run;
    QEventLoop loop;
    QProcess p;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] { run.longestGapMs = std::max(run.longestGapMs, sinceTick.restart()); });
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start(1);
    limit.start(limitMs);
    p.setChildProcessModifier([] { ::setpgid(0, 0); }); // a group of its own, ended whole when late
    p.start(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), script, QStringLiteral("sh")} + args);
    if (p.state() != QProcess::NotRunning || p.error() != QProcess::FailedToStart)
        loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    ticker.stop();
    if (p.state() != QProcess::NotRunning) {
        if (p.processId() > 0)
            ::kill(-pid_t(p.processId()), SIGKILL);
        p.kill();
        p.waitForFinished(5000);
        std::fprintf(stderr, "%s ran past its limit of %.1f s and was ended\n", qPrintable(script), limitMs / 1000.0);
        return run;
    }
    if (p.error() == QProcess::FailedToStart) {
        std::fprintf(stderr, "%s did not start: %s\n", qPrintable(script), qPrintable(p.errorString()));
        return run;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(script), p.readAllStandardError().constData());
        return run;
    }
    run.seconds = seconds;
    return run;
}

inline ChildRun runShell(const QString &command) {
    return runChild({"/bin/sh", "-c", command.toStdString()});
}

// CPU seconds, user and system, of this process (RUSAGE_SELF, every thread) or of the
// children it has waited for (RUSAGE_CHILDREN).
inline double cpuSeconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline long selfRssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Writes `jpeg` to `path` and gives it a camera's EXIF (make, capture date, latitude)
// with exiv2, as a photo straight from a camera has. False (and why, on stderr) when
// either failed: a sample without its metadata measures something else.
inline bool writeCameraJpeg(const QString &path, const QByteArray &jpeg) {
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(jpeg) != jpeg.size()) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return false;
        }
    }
    const ChildRun exiv2 = runChild({"exiv2", "-M", "set Exif.Image.Make Ascii BenchCam", "-M",
                                     "set Exif.Photo.DateTimeOriginal Ascii 2024:05:01 10:00:00", "-M",
                                     "set Exif.GPSInfo.GPSLatitude Rational 52/1 30/1 0/1", "mo", path.toStdString()},
                                    std::chrono::seconds(60));
    return ranClean(exiv2, "exiv2 (writing the sample's metadata)");
}

inline bool report(const char *what, double ours, double reference, double bar, const char *unit = "s") {
    // No reference figure is no measure: never a met bar.
    const double ratio = reference > 0 ? ours / reference : 0;
    const bool ok = reference > 0 && ratio <= bar;
    std::printf("%-48s ours %10.3f %s  reference %10.3f %s  ratio %6.2f (bar %.2f) %s\n", what, ours, unit, reference,
                unit, ratio, bar, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    return ok;
}

} // namespace mv::bench
