#pragma once

// A receive server on loopback with its inbox in a temporary folder, and the
// clients the tests talk to it with: curl (as given, "--path-as-is") and Qt's own.

#include "app/core/log.h"
#include "app/services/server/receive_server.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/tool_run.h"
#include "qt_printers.h"
#include "test_files.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv::test {

struct CurlAnswer {
    int exitCode = -1;
    int status = 0;
    QByteArray headers; // the raw header block
    QByteArray body;
    QString stderrText;

    std::optional<QByteArray> header(const QByteArray &name) const {
        for (const QByteArray &line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return std::nullopt;
    }
};

// The server's log lines since the last clear, oldest first: "LEVEL message".
inline QStringList serverLog() {
    QStringList lines;
    for (const LogEntry &e : Log::instance().entries())
        if (e.tag == QLatin1String("server"))
            lines.prepend(logLevelName(e.level) + QLatin1Char(' ') + e.message);
    return lines;
}

class ServerRig {
public:
    static ReceiveServerApi::StartOptions openOptions(const QString &name = QStringLiteral("Desk")) {
        return {name, QString(), 0, false, false, QStringLiteral("murnavelle")};
    }

    // Options that make the rig wait for `start`.
    static ReceiveServerApi::StartOptions unstarted() {
        ReceiveServerApi::StartOptions options = openOptions();
        options.port = -1;
        return options;
    }

    explicit ServerRig(ReceiveServerApi::StartOptions options = openOptions(), ReceiveServerConfig config = {})
        : m_server(configured(std::move(config))) {
        if (options.port >= 0)
            start(std::move(options));
        Log::instance().clear();
    }
    ~ServerRig() {
        m_nam.reset(); // its kept-alive connections first, so the stop need not wait for them
        runSync(m_server.stop());
    }

    void start(ReceiveServerApi::StartOptions options) { runSync(m_server.start(std::move(options))); }

    ReceiveServer &server() { return m_server; }
    QString documents() const { return m_tmp.path() + QStringLiteral("/Documents"); }
    QString inbox(const QString &relative = QString()) const {
        const QString root = documents() + QStringLiteral("/Murnavelle Inbox");
        return relative.isEmpty() ? root : root + QLatin1Char('/') + relative;
    }
    QString partials() const { return documents() + QStringLiteral("/.murnavelle-partials"); }
    QString scratch(const QString &name) const { return m_tmp.path() + QStringLiteral("/scratch/") + name; }
    QString url(const QString &pathAndQuery) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.port()).arg(pathAndQuery);
    }

    // Runs curl on `pathAndQuery` with `args` before the URL. The event loop runs
    // meanwhile: routes may wait for work on this thread.
    CurlAnswer curl(const QString &pathAndQuery, QStringList args = {}, int timeoutMs = 60000) const {
        static int calls = 0;
        const QString headers = m_tmp.path() + QStringLiteral("/curl-headers-%1").arg(++calls);
        const QString body = m_tmp.path() + QStringLiteral("/curl-body-%1").arg(calls);
        // -q first: no ~/.curlrc.
        QStringList all{QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("--path-as-is"),
                        QStringLiteral("-D"), headers, QStringLiteral("-o"), body, QStringLiteral("-w"),
                        QStringLiteral("%{http_code}")};
        all << args << url(pathAndQuery);
        QProcess p;
        p.start(QStringLiteral("curl"), all);
        processEventsUntil([&p] { return p.state() == QProcess::NotRunning; }, std::chrono::milliseconds(timeoutMs));
        // curl that did not start, hung or crashed gives no answer to check: the test fails.
        CurlAnswer answer;
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "curl " << pathAndQuery.toStdString() << " did not finish within " << timeoutMs << " ms";
        } else if (p.error() == QProcess::FailedToStart) {
            ADD_FAILURE() << "curl did not start: " << p.errorString().toStdString();
        } else if (p.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "curl crashed: " << p.readAllStandardError().toStdString();
        } else {
            answer.exitCode = p.exitCode();
        }
        answer.status = p.readAllStandardOutput().trimmed().toInt();
        answer.headers = readFile(headers);
        answer.body = readFile(body);
        answer.stderrText = QString::fromUtf8(p.readAllStandardError());
        QFile::remove(headers);
        QFile::remove(body);
        return answer;
    }

    // Sends a file with a plain upload.
    CurlAnswer upload(const QString &query, const QString &file, QStringList args = {}) const {
        args << QStringLiteral("-T") << file << QStringLiteral("-X") << QStringLiteral("POST");
        return curl(QStringLiteral("/api/upload?") + query, args);
    }

    // A request through QNetworkAccessManager, as the program's own clients send it.
    struct QtAnswer {
        int status = 0;
        QByteArray body;
        QString error; // Qt's own account of a request that got no answer
    };
    QtAnswer qtPost(const QString &pathAndQuery, const QByteArray &body,
                    const QList<std::pair<QByteArray, QByteArray>> &headers = {}) {
        if (!m_nam)
            m_nam = std::make_unique<QNetworkAccessManager>();
        QNetworkRequest request(QUrl(url(pathAndQuery)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        QNetworkReply *reply = m_nam->post(request, body);
        const bool finished = processEventsUntil([reply] { return reply->isFinished(); }, std::chrono::seconds(60));
        QtAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                        finished ? reply->errorString() : QStringLiteral("no answer in 60 s")};
        reply->deleteLater();
        return answer;
    }

private:
    ReceiveServerConfig configured(ReceiveServerConfig config) {
        EXPECT_TRUE(m_tmp.isValid());
        if (config.documentsFolder.isEmpty())
            config.documentsFolder = documents();
        if (config.bindAddress == QLatin1String("0.0.0.0"))
            config.bindAddress = QStringLiteral("127.0.0.1");
        QDir().mkpath(m_tmp.path() + QStringLiteral("/scratch"));
        return config;
    }

    QTemporaryDir m_tmp;
    ReceiveServer m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
};

} // namespace mv::test
