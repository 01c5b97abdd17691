#pragma once
// Helpers for tests against the private Avahi daemon (scripts/test-servers/avahi.sh):
// skipping without it, the daemon's command-line tools as an independent witness,
// processes that end with the test, and the host's log lines.

#include "engine/value.h"

#include "mv_test/async.h"
#include "mv_test/fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

namespace mv::test {

// Skips the test unless the fixture `name` runs; its state folder otherwise.
#define MV_REQUIRE_AVAHI(name)                                                                                         \
    do {                                                                                                               \
        const QString dir_ = ::mv::test::fixtureDir(name);                                                             \
        if (dir_.isEmpty())                                                                                            \
            GTEST_SKIP() << "runs with the " << name << " fixture (ctest)";                                            \
        const QString skip_ = ::mv::test::fixtureValue(name, QStringLiteral("skip"));                                   \
        if (!skip_.isEmpty())                                                                                          \
            GTEST_SKIP() << "no private Avahi daemon here: " << skip_.toStdString();                                   \
    } while (0)

// A name no other test uses, within the Avahi limit of 63 bytes.
inline QString uniqueName(const QString &prefix) {
    static std::atomic<int> counter{0};
    return QStringLiteral("%1-%2-%3").arg(prefix).arg(::getpid()).arg(++counter);
}

// A program in a process group of its own, ended with its whole group.
class GroupProcess {
public:
    GroupProcess(const QString &program, const QStringList &arguments) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted()) << program.toStdString();
    }
    ~GroupProcess() { end(); }
    GroupProcess(const GroupProcess &) = delete;
    GroupProcess &operator=(const GroupProcess &) = delete;

    qint64 pid() const { return m_process.processId(); }
    // Waits until the output holds `text`.
    bool waitForOutput(const QString &text, int ms = 15000) {
        QDeadlineTimer deadline(ms);
        while (!m_output.contains(text)) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
            m_output += QString::fromUtf8(m_process.readAll());
        }
        return true;
    }
    QString output() const { return m_output; }
    void end() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(-pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QString m_output;
};

// One resolved line of `avahi-browse -rpt`.
struct Browsed {
    QString interface;
    QString name;
    QString address;
    int port = 0;
    QStringList txt; // the entries as printed, quotes removed
};

// avahi-browse's escapes: \DDD (decimal byte) and \<char>.
inline QString unescapeLabel(const QString &text) {
    QByteArray out;
    const QByteArray in = text.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2])) &&
            std::isdigit(uchar(in[i + 3]))) {
            out += char(in.mid(i + 1, 3).toInt());
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out += in[++i];
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

// What the daemon itself resolves for the service type, now; nullopt when
// avahi-browse did not finish in time (a resolution it waits on can stall on a
// loaded machine), since a cut-off listing would read as instances gone.
inline std::optional<QList<Browsed>> browseOnce(int timeoutMs) {
    QProcess p;
    p.start(QStringLiteral("avahi-browse"), {"-rpt", "_murnavelle._tcp"});
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return std::nullopt;
    }
    // One that failed lists nothing, which is not "no instances": no listing at all.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "avahi-browse failed (status %d): %s\n", p.exitCode(),
                     p.readAllStandardError().trimmed().constData());
        return std::nullopt;
    }
    QList<Browsed> out;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("=;")))
            continue;
        const QStringList f = line.split(QLatin1Char(';'));
        if (f.size() < 10)
            continue;
        Browsed b{f[1], unescapeLabel(f[3]), f[7], f[8].toInt(), {}};
        const QString txt = f.mid(9).join(QLatin1Char(';'));
        static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
        for (auto it = quoted.globalMatch(txt); it.hasNext();)
            b.txt << it.next().captured(1);
        out << b;
    }
    return out;
}

// A whole listing, asked again while avahi-browse stalls.
inline QList<Browsed> browse() {
    for (int attempt = 0; attempt < 4; ++attempt)
        if (auto listing = browseOnce(8000))
            return *listing;
    ADD_FAILURE() << "avahi-browse did not finish a listing in four tries";
    return {};
}

inline QList<Browsed> browseNamed(const QString &name) {
    QList<Browsed> out;
    for (const Browsed &b : browse())
        if (b.name == name)
            out << b;
    return out;
}

// Polls the daemon until `condition` holds over what it resolves; a listing
// cut off by a stalled avahi-browse is not judged.
inline bool browseUntil(const std::function<bool(const QList<Browsed> &)> &condition, int seconds = 30) {
    QDeadlineTimer deadline(seconds * 1000);
    while (!deadline.hasExpired()) {
        const auto listing = browseOnce(int(std::clamp<qint64>(deadline.remainingTime(), 1000, 8000)));
        if (listing && condition(*listing))
            return true;
        processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    return false;
}

// The host's log lines (qInfo, qWarning) while it lives.
class HostLog {
public:
    HostLog() {
        std::lock_guard lock(mutex());
        current() = this;
        m_previous = qInstallMessageHandler(&HostLog::handler);
    }
    ~HostLog() {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList lines() const {
        std::lock_guard lock(mutex());
        return m_lines;
    }
    QStringList matching(const QString &start) const {
        QStringList out;
        for (const QString &line : lines())
            if (line.startsWith(start))
                out << line;
        return out;
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static HostLog *&current() {
        static HostLog *log = nullptr;
        return log;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) {
        std::lock_guard lock(mutex());
        if (current())
            current()->m_lines << message;
    }
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

} // namespace mv::test
