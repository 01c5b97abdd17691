// Start-up time: launch → first frame and launch → "Murnavelle ready" of the program,
// offscreen, on a new home and a private session bus that offers no services; the
// median of 5 runs of each, alternating with a bare Qt Widgets program started the
// same way (launch → its first frame, launch → its event loop free after it). Prints
// both figures and their ratios to the baseline. Bars: first frame ≤ 3 × the bare
// window's, ready ≤ 4 × its.
#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Run {
    double firstFrameMs = -1, readyMs = -1;
};

QByteArray bareBusConfig(const QString &dir)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir=" +
           QFile::encodeName(dir) +
           "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// One start of `program` on a new home; the times from the start to the first stderr
// lines matching `firstFrame` and `ready`.
std::optional<Run> startOnce(const QString &program, const QByteArray &firstFrame, const QByteArray &ready)
{
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return std::nullopt;
    const QString home = tmp.path() + QStringLiteral("/home"), run = tmp.path() + QStringLiteral("/run");
    for (const QString &d : {home, run, tmp.path() + QStringLiteral("/Pictures"),
                             home + QStringLiteral("/.config/Murnavelle")})
        QDir().mkpath(d);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile conf(tmp.path() + QStringLiteral("/bus.conf"));
    if (!conf.open(QIODevice::WriteOnly) || conf.write(bareBusConfig(run)) < 0)
        return std::nullopt;
    conf.close();
    // The receive server off, as an idle first start with nothing to share.
    QFile prefs(home + QStringLiteral("/.config/Murnavelle/murnavelle.conf"));
    if (prefs.open(QIODevice::WriteOnly))
        prefs.write("[General]\nmurnavelle.app_settings_v1=\"{\\\"serverEnabled\\\":false}\"\n");
    prefs.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("MURNAVELLE_LIBRARY"), tmp.path() + QStringLiteral("/Pictures"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("MURNAVELLE_LOG_STDERR"), QStringLiteral("1"));
    env.insert(QStringLiteral("MURNAVELLE_DISCOVERY_TARGETS"), QStringLiteral("127.255.255.255"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + tmp.path() +
                                                              QStringLiteral("/no-system-bus"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    QProcess p;
    p.setProcessEnvironment(env);
    // Its own process group, so the bus and the program end together.
    p.setChildProcessModifier([] { ::setsid(); });
    p.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral("dbus-run-session"),
            {QStringLiteral("--config-file=") + conf.fileName(), QStringLiteral("--"), program});
    Run r;
    QByteArray buffer;
    while (clock.elapsed() < 120000 && (r.firstFrameMs < 0 || r.readyMs < 0)) {
        if (!p.waitForReadyRead(200) && p.state() == QProcess::NotRunning)
            break;
        buffer += p.readAllStandardError();
        const double at = clock.nsecsElapsed() / 1e6;
        if (r.firstFrameMs < 0 && buffer.contains(firstFrame))
            r.firstFrameMs = at;
        if (r.readyMs < 0 && buffer.contains(ready))
            r.readyMs = at;
    }
    if (p.processId() > 0)
        ::kill(-static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(5000)) {
        ::kill(-static_cast<pid_t>(p.processId()), SIGKILL);
        p.waitForFinished(5000);
    }
    if (r.firstFrameMs < 0 || r.readyMs < 0) {
        std::printf("%s did not get to both lines; its stderr:\n%s\n", qPrintable(program), buffer.constData());
        return std::nullopt;
    }
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = 5;
    std::vector<double> oursFrame, oursReady, bareFrame, bareReady;
    for (int i = 0; i < rounds; ++i) {
        const auto bare = startOnce(QStringLiteral(MV_STARTUP_BARE), "first frame", "ready");
        const auto ours = startOnce(QStringLiteral(MV_STARTUP_PROGRAM), "window: first frame", "app: Murnavelle ready");
        if (!bare || !ours)
            return 1;
        bareFrame.push_back(bare->firstFrameMs);
        bareReady.push_back(bare->readyMs);
        oursFrame.push_back(ours->firstFrameMs);
        oursReady.push_back(ours->readyMs);
    }
    const double of = median(oursFrame), orr = median(oursReady), bf = median(bareFrame), br = median(bareReady);
    std::printf("start-up, median of %d, offscreen, new home, bare bus (ms):\n", rounds);
    bool ok = mv::bench::report("launch to first frame vs a bare window", of, bf, 3.0, "ms");
    ok &= mv::bench::report("launch to \"Murnavelle ready\" vs a bare window", orr, br, 4.0, "ms");
    std::printf("startup: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
