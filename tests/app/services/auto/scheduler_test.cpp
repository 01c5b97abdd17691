// The background schedule as a systemd user timer, on a temporary configuration
// folder: the unit files as systemd reads them (systemd-analyze), and the systemctl
// calls, made to a recording stand-in first on PATH, a failing one, and the real one
// without a user manager.

#include "app/core/log.h"
#include "app/services/auto/background_scheduler.h"
#include "app/services/auto/systemd_user_timer.h"

#include "mv_test/async.h"
#include "mv_test/env_guard.h"
#include "mv_test/log_lines.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace mv {
namespace {

using test::EnvGuard;
using test::runSync;

// A temporary home for the units, a copy of a program under a folder whose name
// systemd must be told literally, and a systemctl that records its arguments.
struct TimerRig {
    QTemporaryDir dir;
    QString config = dir.filePath("config");
    QString stubs = dir.filePath("stubs");
    QString calls = dir.filePath("calls.log");
    // "%h" would be the home folder to systemd, were it not doubled.
    QString program = dir.filePath("Murnavelle %h build/murnavelle");
    std::optional<EnvGuard> configHome, runtimeDir, path, log;

    TimerRig() {
        QDir().mkpath(stubs);
        QDir().mkpath(QFileInfo(program).path());
        QDir().mkpath(dir.filePath("run"));
        QFile::setPermissions(dir.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        EXPECT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), program));
        configHome.emplace("XDG_CONFIG_HOME", config.toUtf8());
        runtimeDir.emplace("XDG_RUNTIME_DIR", dir.filePath("run").toUtf8());
        log.emplace("MV_SYSTEMCTL_LOG", calls.toUtf8());
        QFile stub(stubs + "/systemctl");
        EXPECT_TRUE(stub.open(QIODevice::WriteOnly));
        stub.write("#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >>\"$MV_SYSTEMCTL_LOG\"\n"
                   "if [ -n \"$MV_SYSTEMCTL_FAIL\" ]; then echo \"Failed to connect to bus: No medium found\" >&2; exit 1; fi\n");
        stub.close();
        stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        path.emplace("PATH", (stubs + ":" + qEnvironmentVariable("PATH")).toUtf8());
    }

    QString unitFolder() const { return config + "/systemd/user"; }
    QString service() const { return unitFolder() + "/murnavelle-autotransfer.service"; }
    QString timer() const { return unitFolder() + "/murnavelle-autotransfer.timer"; }

    // The argument lists systemctl was called with since the last look.
    QStringList takeCalls() {
        QFile f(calls);
        QStringList out;
        if (f.open(QIODevice::ReadOnly))
            out = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        f.close();
        QFile::remove(calls);
        return out;
    }

    static QString read(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // What systemd-analyze says of the units; empty when they are sound.
    QString verify() const {
        QProcess analyze;
        analyze.setProcessChannelMode(QProcess::MergedChannels);
        analyze.start("systemd-analyze", {"--user", "verify", service(), timer()});
        if (!analyze.waitForFinished(60000))
            return "systemd-analyze did not finish";
        const QString out = QString::fromUtf8(analyze.readAll()).trimmed();
        return analyze.exitCode() == 0 ? QString() : QStringLiteral("status %1: %2").arg(analyze.exitCode()).arg(out);
    }
};

QStringList bgLines() { return test::logLines(QStringLiteral("bg")); }

TEST(SystemdTimer, UnitsSystemdAcceptsAndCallsOnlyWhenNeeded) {
    TimerRig rig;
    BackgroundScheduler scheduler(std::make_unique<SystemdUserTimer>(SystemdUserTimer::Options{.program = rig.program}));
    const QString enable = "--user enable --now murnavelle-autotransfer.timer";

    Log::instance().clear();
    runSync(scheduler.sync(true, false));
    EXPECT_EQ(bgLines(), QStringList{"INFO periodic background job registered (systemd user timer)"});
    EXPECT_EQ(rig.takeCalls(), (QStringList{"--user daemon-reload", enable}));
    const QString quotedProgram = QFileInfo(rig.program).path().replace("%", "%%") + "/murnavelle";
    EXPECT_TRUE(TimerRig::read(rig.service())
                    .contains(QStringLiteral("ExecStart=\"%1\" --background-pass=any\n").arg(quotedProgram)))
        << TimerRig::read(rig.service()).toStdString();
    EXPECT_TRUE(TimerRig::read(rig.service()).contains("Type=oneshot\n"));
    EXPECT_TRUE(TimerRig::read(rig.service()).contains("TimeoutStartSec=3600\n"));
    EXPECT_EQ(TimerRig::read(rig.timer()), SystemdUserTimer::timerText());
    EXPECT_TRUE(SystemdUserTimer::timerText().contains("OnActiveSec=900\nOnUnitActiveSec=900\n"));
    EXPECT_TRUE(SystemdUserTimer::timerText().contains("WantedBy=timers.target\n"));
    EXPECT_EQ(rig.verify(), QString());

    // Every schedule rule wants Wi-Fi: the service text changes, so systemd reloads.
    runSync(scheduler.sync(true, true));
    EXPECT_EQ(rig.takeCalls(), (QStringList{"--user daemon-reload", enable}));
    EXPECT_TRUE(TimerRig::read(rig.service()).contains("--background-pass=unmetered\n"));
    EXPECT_EQ(rig.verify(), QString());
    // The same again: enabled again, nothing reloaded.
    runSync(scheduler.sync(true, true));
    EXPECT_EQ(rig.takeCalls(), QStringList{enable});

    // No schedule rule left: disabled, removed, reloaded.
    Log::instance().clear();
    runSync(scheduler.sync(false, true));
    EXPECT_EQ(rig.takeCalls(),
              (QStringList{"--user disable --now murnavelle-autotransfer.timer", "--user daemon-reload"}));
    EXPECT_FALSE(QFile::exists(rig.service()));
    EXPECT_FALSE(QFile::exists(rig.timer()));
    EXPECT_EQ(bgLines(), QStringList{"INFO periodic background job cancelled"});
    // No files: nothing to call.
    runSync(scheduler.sync(false, true));
    EXPECT_EQ(rig.takeCalls(), QStringList{});
}

TEST(SystemdTimer, ThePassGetsTheAppsDocumentedEnvironment) {
    TimerRig rig;
    BackgroundScheduler scheduler(std::make_unique<SystemdUserTimer>(SystemdUserTimer::Options{.program = rig.program}));
    std::optional<EnvGuard> library;
    library.emplace("MURNAVELLE_LIBRARY", QByteArray(R"(/srv/My "Photos" 100%\raw)"));
    EnvGuard other("MURNAVELLE_SOMETHING_ELSE", "not passed");
    runSync(scheduler.sync(true, false));
    const QString service = TimerRig::read(rig.service());
    EXPECT_TRUE(service.contains(QStringLiteral(R"(Environment="MURNAVELLE_LIBRARY=/srv/My \"Photos\" 100%%\\raw")"
                                                "\n")))
        << service.toStdString();
    EXPECT_FALSE(service.contains("MURNAVELLE_SOMETHING_ELSE"));
    EXPECT_LT(service.indexOf("Environment="), service.indexOf("ExecStart=")) << "in the [Service] section";
    EXPECT_EQ(rig.verify(), QString());
    rig.takeCalls();

    // Started with another library, the app rewrites the unit and systemd reloads it.
    library.emplace("MURNAVELLE_LIBRARY", QByteArray("/srv/elsewhere"));
    runSync(scheduler.sync(true, false));
    EXPECT_TRUE(TimerRig::read(rig.service()).contains("Environment=\"MURNAVELLE_LIBRARY=/srv/elsewhere\"\n"));
    EXPECT_EQ(rig.takeCalls().value(0), "--user daemon-reload");
    // Unset: the line goes.
    library.reset();
    ASSERT_FALSE(qEnvironmentVariableIsSet("MURNAVELLE_LIBRARY"));
    runSync(scheduler.sync(true, false));
    EXPECT_FALSE(TimerRig::read(rig.service()).contains("MURNAVELLE_LIBRARY"));

    // A value no unit file can hold is refused, never written half.
    EXPECT_THROW(SystemdUserTimer::serviceText(rig.program, false, {{"MURNAVELLE_LIBRARY", "a\nExecStart=/bin/x"}}),
                 std::runtime_error);
}

TEST(SystemdTimer, FailuresAreWarningsAndNothingIsThrown) {
    TimerRig rig;
    const QString scheduleWarning = "WARN could not schedule the background job: ";
    {
        SCOPED_TRACE("systemctl fails");
        EnvGuard failing("MV_SYSTEMCTL_FAIL", "1");
        BackgroundScheduler scheduler(
            std::make_unique<SystemdUserTimer>(SystemdUserTimer::Options{.program = rig.program}));
        Log::instance().clear();
        runSync(scheduler.sync(true, true));
        EXPECT_EQ(bgLines(), QStringList{scheduleWarning + "systemctl --user daemon-reload failed (status 1): "
                                                           "Failed to connect to bus: No medium found"});
        // The reload failed: the next sync still reloads, though the texts are the same.
        rig.takeCalls();
        runSync(scheduler.sync(true, true));
        EXPECT_EQ(rig.takeCalls(), QStringList{"--user daemon-reload"});
        // Cancelling keeps the files while the timer could not be disabled.
        runSync(scheduler.sync(false, true));
        EXPECT_TRUE(QFile::exists(rig.service()));
    }
    if (const QString real = QStandardPaths::findExecutable("systemctl", {"/usr/bin", "/bin"}); !real.isEmpty()) {
        SCOPED_TRACE("the real systemctl, without a user manager");
        // Nothing leads to a user manager: no session bus, a runtime folder of our own.
        EnvGuard noBus("DBUS_SESSION_BUS_ADDRESS", "");
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        BackgroundScheduler scheduler(std::make_unique<SystemdUserTimer>(
            SystemdUserTimer::Options{.program = rig.program, .systemctl = real}));
        Log::instance().clear();
        runSync(scheduler.sync(true, false));
        const QStringList lines = bgLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(scheduleWarning + "systemctl --user ")) << lines[0].toStdString();
    }
    {
        SCOPED_TRACE("no systemctl at all");
        EnvGuard emptyPath("PATH", rig.dir.filePath("nothing").toUtf8());
        BackgroundScheduler scheduler(
            std::make_unique<SystemdUserTimer>(SystemdUserTimer::Options{.program = rig.program}));
        Log::instance().clear();
        runSync(scheduler.sync(true, false));
        runSync(scheduler.sync(false, false));
        const QString initWarning = "WARN background task scheduler initialisation failed: systemctl was not found";
        EXPECT_EQ(bgLines(), (QStringList{initWarning, initWarning})) << "each sync tries again";
    }
    {
        SCOPED_TRACE("a program path systemd cannot start");
        const QString odd = rig.dir.filePath("it's here/murnavelle");
        QDir().mkpath(QFileInfo(odd).path());
        QFile::copy(rig.program, odd);
        QFile::remove(rig.service());
        QFile::remove(rig.timer());
        BackgroundScheduler scheduler(std::make_unique<SystemdUserTimer>(SystemdUserTimer::Options{.program = odd}));
        Log::instance().clear();
        rig.takeCalls();
        runSync(scheduler.sync(true, false));
        const QStringList lines = bgLines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(scheduleWarning + "systemd cannot start a program whose path holds quotes"))
            << lines[0].toStdString();
        EXPECT_FALSE(QFile::exists(rig.service()));
        EXPECT_EQ(rig.takeCalls(), QStringList{});
    }
}

} // namespace
} // namespace mv
