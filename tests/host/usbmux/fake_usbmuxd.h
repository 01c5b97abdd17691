#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "mv_test/child_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <algorithm>
#include <cstring>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace mv::test {

// tests/fakes/fake_usbmuxd.py on a socket in a temporary folder, playing one scenario
// (JSON, see the script). Started in a process group of its own and ended with it.
class FakeUsbmuxd {
public:
    // With `phones`, the daemon also serves phones driven through its control socket;
    // `Tls` encrypts their sessions and file services.
    enum class Phones { None, Plain, Tls };

    explicit FakeUsbmuxd(const QByteArray &scenario, Phones phones = Phones::None) {
        QStringList extra;
        if (phones != Phones::None)
            extra << QStringLiteral("--control") << controlPath();
        if (phones == Phones::Tls)
            extra << QStringLiteral("--tls");
        QFile file(m_dir.filePath(QStringLiteral("scenario.json")));
        file.open(QIODevice::WriteOnly);
        file.write(scenario);
        file.close();
        const QString script = qEnvironmentVariable("MV_SOURCE_DIR") + QStringLiteral("/tests/fakes/fake_usbmuxd.py");
        // Its own process group, ended with this object; and ended with this process
        // should the test die first. Started with a plain fork (see child_run.h): the
        // link's tests run under the thread sanitizer.
        const QStringList args{script,          QStringLiteral("--socket"), socketPath(),
                               QStringLiteral("--scenario"), file.fileName(), QStringLiteral("--record"),
                               m_dir.filePath(QStringLiteral("record.jsonl"))};
        ChildOptions options;
        options.ownSession = true;
        options.dieWithParent = true;
        options.stdoutFile = m_dir.filePath(QStringLiteral("stdout.txt"));
        m_pid = startChild(QStringLiteral("python3"), args + extra, options);
        for (int i = 0; i < 600 && m_pid > 0 && !m_ready; ++i) {
            QFile out(options.stdoutFile);
            m_ready = out.open(QIODevice::ReadOnly) && out.readAll().contains("ready");
            if (!m_ready && ::waitpid(m_pid, nullptr, WNOHANG) != 0)
                break; // it ended
            if (!m_ready)
                ::usleep(50'000);
        }
    }
    ~FakeUsbmuxd() {
        if (m_pid <= 0)
            return;
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        if (waitChild(m_pid, std::chrono::seconds(3)) < 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    bool ready() const { return m_ready; }
    QString socketPath() const { return m_dir.filePath(QStringLiteral("usbmuxd")); }

    QString controlPath() const { return m_dir.filePath(QStringLiteral("control")); }

    // One command on the control socket (see the script); its answer, or an object with
    // "error" when the daemon cannot be reached.
    QJsonObject control(const QJsonObject &command) const {
        const QString path = controlPath();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        std::memcpy(addr.sun_path, p.constData(), std::min<std::size_t>(p.size(), sizeof addr.sun_path - 1));
        QByteArray answer;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            const QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n';
            if (::send(fd, line.constData(), line.size(), MSG_NOSIGNAL) == line.size()) {
                char buf[4096];
                ssize_t n;
                while (!answer.contains('\n') && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                    answer.append(buf, n);
            }
        }
        if (fd >= 0)
            ::close(fd);
        const QJsonObject reply = QJsonDocument::fromJson(answer.trimmed()).object();
        return reply.isEmpty() ? QJsonObject{{QStringLiteral("error"), QStringLiteral("no answer")}} : reply;
    }

    // Every request so far, in order; "kind" is "usbmux" or "lockdown".
    QList<QJsonObject> records() const {
        QFile file(m_dir.filePath(QStringLiteral("record.jsonl")));
        QList<QJsonObject> out;
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
        }
        return out;
    }
    // The usbmux requests of one MessageType.
    QList<QJsonObject> requests(const QString &messageType) const {
        QList<QJsonObject> out;
        for (const QJsonObject &r : records()) {
            if (r[QStringLiteral("kind")] == QStringLiteral("usbmux") &&
                r[QStringLiteral("plist")][QStringLiteral("MessageType")] == messageType)
                out << r;
        }
        return out;
    }

private:
    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace mv::test
