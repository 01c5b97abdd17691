/*
 * Installs a systemd user timer that starts the program's background pass, by writing a service
 * and a timer unit and running systemctl --user. init has to find systemctl before schedule or
 * cancel can run it, unless the options already name one. schedule writes only files whose text
 * differs, reloads systemd when needed and enables the timer; cancel disables it, deletes the
 * files and reloads. Both share m_reloadPending, which remembers a reload still owed after a
 * failed command. Failures are thrown as std::runtime_error.
 */
#include "app/services/auto/systemd_user_timer.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace mv {
namespace {

std::runtime_error timerFailure(const QString &message) { return std::runtime_error(message.toStdString()); }

QString timerUnit() { return QLatin1String(SystemdUserTimer::kUnitName) + QStringLiteral(".timer"); }

} // namespace

SystemdUserTimer::SystemdUserTimer() : SystemdUserTimer(Options{}) {}

SystemdUserTimer::SystemdUserTimer(Options options) : m_options(std::move(options)) {
    if (m_options.unitFolder.isEmpty())
        m_options.unitFolder = defaultUnitFolder();
}

QString SystemdUserTimer::defaultUnitFolder() {
    // Where systemd looks, whatever Qt's own idea of the configuration folder.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME counts as not given: for the home folder
    // /home/user the result is /home/user/.config/systemd/user.
    if (!QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/systemd/user");
}

QString SystemdUserTimer::servicePath() const {
    return m_options.unitFolder + QLatin1Char('/') + QLatin1String(kUnitName) + QStringLiteral(".service");
}

QString SystemdUserTimer::timerPath() const { return m_options.unitFolder + QLatin1Char('/') + timerUnit(); }

// The quotes keep a path with spaces together as one word. For example, /opt/my 50%/app comes out
// as "/opt/my 50%%/app", quotes included.
QString SystemdUserTimer::execQuoted(const QString &path) {
    QString out = QStringLiteral("\"");
    for (const QChar c : path) {
        // systemd refuses these in the name of the program it runs, quoted or not.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('"') || c == QLatin1Char('\\') ||
            c == QLatin1Char('\''))
            throw timerFailure(QStringLiteral("systemd cannot start a program whose path holds quotes, backslashes or "
                                         "control characters: %1")
                              .arg(path));
        // A specifier would be expanded: doubled, it stands for itself.
        if (c == QLatin1Char('%'))
            out += c;
        out += c;
    }
    return out + QLatin1Char('"');
}

// Copied into the service file because systemd starts the pass with the user manager's
// environment, not with the app's. A variable that is set but empty is passed on too, since the
// test asks only whether it is set.
SystemdUserTimer::Environment SystemdUserTimer::passEnvironment() {
    // The variables the README documents; the rest of the environment is the session's.
    static const char *const names[] = {"MURNAVELLE_LIBRARY", "MURNAVELLE_LOG_STDERR", "MURNAVELLE_DISCOVERY_TARGETS",
                                        "MURNAVELLE_DISCOVERY_PORT"};
    Environment environment;
    for (const char *name : names)
        if (qEnvironmentVariableIsSet(name))
            environment.append({QString::fromLatin1(name), qEnvironmentVariable(name)});
    return environment;
}

namespace {

// One Environment= line: the assignment quoted, with quotes and backslashes escaped
// and specifiers doubled, so that systemd hands the value over as it is.
QString environmentLine(const QString &name, const QString &value) {
    QString out = QStringLiteral("Environment=\"") + name + QLatin1Char('=');
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw timerFailure(QStringLiteral("systemd cannot pass %1: its value holds control characters").arg(name));
        // Each branch adds one character in front and the character itself follows below: a"b\50%
        // becomes a\"b\\50%%.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            out += c;
        out += c;
    }
    return out + QStringLiteral("\"\n");
}

} // namespace

// The option stands outside the quoted path, so the program gets it as an argument of its own. A
// oneshot service counts as starting until its process exits, so TimeoutStartSec limits the whole
// pass; systemd reads the bare number as seconds.
QString SystemdUserTimer::serviceText(const QString &program, bool unmeteredOnly, const Environment &environment) {
    QString lines;
    for (const auto &[name, value] : environment)
        lines += environmentLine(name, value);
    // Joined, not filled in with arg(): a path or value holding "%1" stays as it is.
    return QStringLiteral("[Unit]\n"
                          "Description=Murnavelle: schedule rules while the app is closed\n"
                          "\n"
                          "[Service]\n"
                          "Type=oneshot\n") +
           lines + QStringLiteral("ExecStart=") + execQuoted(program) + QStringLiteral(" --background-pass=") +
           (unmeteredOnly ? QStringLiteral("unmetered") : QStringLiteral("any")) +
           QStringLiteral("\nTimeoutStartSec=%1\n").arg(kPassTimeLimit.count());
}

// OnActiveSec counts from the timer's own activation and gives the first run; OnUnitActiveSec
// counts from the service's last activation and gives the repeats. The first alone would fire
// once, the second alone would have nothing to count from before the service has run. One arg()
// call fills in both places.
QString SystemdUserTimer::timerText() {
    return QStringLiteral("[Unit]\n"
                          "Description=Murnavelle: schedule rules every 15 minutes\n"
                          "\n"
                          "[Timer]\n"
                          "OnActiveSec=%1\n"
                          "OnUnitActiveSec=%1\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=timers.target\n")
        .arg(kPeriod.count());
}

// A path given in the options or found by an earlier call is kept; the search runs only while
// there is none.
QCoro::Task<> SystemdUserTimer::init() {
    if (m_options.systemctl.isEmpty())
        m_options.systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    if (m_options.systemctl.isEmpty())
        throw timerFailure(QStringLiteral("systemctl was not found"));
    co_return;
}

// Answers whether the file was written, which tells schedule that systemd must reload. A missing
// or unreadable file counts as different. QSaveFile puts the new text in place only at commit, so
// a failed write leaves the old unit whole.
bool SystemdUserTimer::writeIfChanged(const QString &path, const QString &text) {
    const QByteArray bytes = text.toUtf8();
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == bytes)
        return false;
    current.close();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw timerFailure(QStringLiteral("%1 not written: %2").arg(path, file.errorString()));
    return true;
}

QCoro::Task<> SystemdUserTimer::schedule(bool unmeteredOnly) {
    QString program = m_options.program;
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    // Written again whenever the environment the app runs with changes.
    const QString service = serviceText(program, unmeteredOnly, passEnvironment());
    // The service text is built before this, so a path or value that systemd could not take has
    // thrown by now, with no folder or file touched.
    if (!QDir().mkpath(m_options.unitFolder))
        throw timerFailure(QStringLiteral("%1 could not be made").arg(m_options.unitFolder));
    const bool serviceWritten = writeIfChanged(servicePath(), service);
    const bool timerWritten = writeIfChanged(timerPath(), timerText());
    // Cleared only after a reload has succeeded. If daemon-reload fails, the next schedule finds
    // both files up to date and writes nothing, yet still reloads because of this flag; otherwise
    // systemd would go on with the old units.
    m_reloadPending = m_reloadPending || serviceWritten || timerWritten;
    if (m_reloadPending) {
        QCoro::Task<> reloading = systemctl({QStringLiteral("daemon-reload")});
        co_await std::move(reloading);
        m_reloadPending = false;
    }
    // Run on each call, even with nothing written, so a timer that was disabled or stopped
    // elsewhere comes back. With --now it also starts at once and not only at the next login.
    QCoro::Task<> enabling = systemctl({QStringLiteral("enable"), QStringLiteral("--now"), timerUnit()});
    co_await std::move(enabling);
}

QCoro::Task<> SystemdUserTimer::cancel() {
    // With neither file present nothing is registered, and systemctl is not run at all; one file
    // is enough to go on.
    if (!QFile::exists(servicePath()) && !QFile::exists(timerPath()))
        co_return;
    // A timer left enabled without its files would fail at every start: the files
    // stay until it is disabled.
    QCoro::Task<> disabling = systemctl({QStringLiteral("disable"), QStringLiteral("--now"), timerUnit()});
    co_await std::move(disabling);
    for (const QString &path : {timerPath(), servicePath()})
        if (QFile::exists(path) && !QFile::remove(path))
            throw timerFailure(QStringLiteral("%1 could not be removed").arg(path));
    // Set before the reload, so that if it fails the next schedule still makes up for it.
    m_reloadPending = true;
    QCoro::Task<> reloading = systemctl({QStringLiteral("daemon-reload")});
    co_await std::move(reloading);
    m_reloadPending = false;
}

// Returns only when the command has started, ended in time and exited with status 0; anything else
// throws. Starting and finishing each get the full kCommandTimeout, so one call can take about
// twice that.
QCoro::Task<> SystemdUserTimer::systemctl(QStringList arguments) {
    arguments.prepend(QStringLiteral("--user"));
    const QString command = QStringLiteral("systemctl ") + arguments.join(QLatin1Char(' '));
    QProcess process;
    process.setProgram(m_options.systemctl);
    process.setArguments(arguments);
    // With the null device as input, a command that tries to read gets end of file instead of
    // waiting for an answer.
    process.setStandardInputFile(QProcess::nullDevice());
    auto coro = qCoro(process);
    QCoro::Task<bool> starting =
        coro.start(QIODevice::ReadOnly, std::chrono::duration_cast<std::chrono::milliseconds>(kCommandTimeout));
    const bool started = co_await std::move(starting);
    if (!started)
        throw timerFailure(QStringLiteral("%1 could not run: %2").arg(command, process.errorString()));
    QCoro::Task<bool> finishing =
        coro.waitForFinished(std::chrono::duration_cast<std::chrono::milliseconds>(kCommandTimeout));
    const bool finished = co_await std::move(finishing);
    if (!finished) {
        // The process must not outlive the QProcess, a local here. Unlike the awaited waits above,
        // this one blocks the thread, for one second at most.
        process.kill();
        process.waitForFinished(1000);
        throw timerFailure(QStringLiteral("%1 did not finish within %2 s").arg(command).arg(kCommandTimeout.count()));
    }
    // The exit code means something only after a normal exit, so a crash is tested for separately.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString err = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        throw timerFailure(QStringLiteral("%1 failed (status %2)%3")
                          .arg(command)
                          .arg(process.exitCode())
                          .arg(err.isEmpty() ? QString() : QStringLiteral(": ") + err));
    }
}

} // namespace mv
