#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/prctl.h>

namespace mv::test {

// tests/fakes/fake_usbmuxd.py on a socket in a temporary folder, playing one scenario
// (JSON, see the script). Started in a process group of its own and ended with it.
class FakeUsbmuxd {
public:
    explicit FakeUsbmuxd(const QByteArray &scenario) {
        QFile file(m_dir.filePath(QStringLiteral("scenario.json")));
        file.open(QIODevice::WriteOnly);
        file.write(scenario);
        file.close();
        const QString script = qEnvironmentVariable("MV_SOURCE_DIR") + QStringLiteral("/tests/fakes/fake_usbmuxd.py");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Its own process group, ended with this object; and ended with this process
        // should the test die first.
        m_process.setChildProcessModifier([] {
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        });
        m_process.start(QStringLiteral("python3"),
                        {script, QStringLiteral("--socket"), socketPath(), QStringLiteral("--scenario"),
                         file.fileName(), QStringLiteral("--record"), m_dir.filePath(QStringLiteral("record.jsonl"))});
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains("ready"); ++i) {
            m_process.waitForReadyRead(100);
            out += m_process.readAllStandardOutput();
        }
        m_ready = out.contains("ready");
    }
    ~FakeUsbmuxd() {
        if (m_process.processId() > 0)
            ::kill(-static_cast<pid_t>(m_process.processId()), SIGTERM);
        m_process.waitForFinished(3000);
    }

    bool ready() const { return m_ready; }
    QString socketPath() const { return m_dir.filePath(QStringLiteral("usbmuxd")); }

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
    QProcess m_process;
    bool m_ready = false;
};

} // namespace mv::test
