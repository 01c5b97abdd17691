#pragma once

// The FTP servers the fixtures started (scripts/test-servers/pyftpdlib.sh and
// vsftpd.sh), targets and transports for them, and their command logs.

#include "app/data/models/transfer_target.h"
#include "app/services/transport/ftp/ftp_transport.h"

#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <memory>

#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace mv::test {

struct FtpServer {
    int port = 0;
    QString user;
    QString password;
    QString root;   // the served folder on this computer
    QString caFile; // the test CA its certificate comes from
    QString log;    // its command log; empty when it keeps none
    QString missing; // why it is not there; empty when it is

    bool usable() const { return missing.isEmpty(); }
};

// `which`: plain, tls, other (a certificate for another name) or bulk.
inline FtpServer pyftpdlibServer(const QString &which) {
    FtpServer server;
    const QString dir = fixtureDir("pyftpdlib");
    if (dir.isEmpty()) {
        server.missing = QStringLiteral("run through ctest: the pyftpdlib fixture is not set");
        return server;
    }
    server.port = fixtureValue("pyftpdlib", which + QStringLiteral("_port")).toInt();
    server.user = QStringLiteral("murnavelle");
    server.password = fixtureValue("pyftpdlib", QStringLiteral("password"));
    server.root = dir + QStringLiteral("/root");
    server.caFile = dir + QStringLiteral("/ca.pem");
    if (which == QLatin1String("plain") || which == QLatin1String("tls"))
        server.log = dir + QLatin1Char('/') + which + QStringLiteral(".log");
    if (server.port == 0)
        server.missing = QStringLiteral("the pyftpdlib fixture did not start");
    return server;
}

// Anonymous, writable below "upload".
inline FtpServer vsftpdServer() {
    FtpServer server;
    const QString dir = fixtureDir("vsftpd");
    if (dir.isEmpty()) {
        server.missing = QStringLiteral("run through ctest: the vsftpd fixture is not set");
        return server;
    }
    const QString skip = fixtureValue("vsftpd", QStringLiteral("skip"));
    if (!skip.isEmpty()) {
        server.missing = skip;
        return server;
    }
    server.port = fixtureValue("vsftpd", QStringLiteral("port")).toInt();
    server.user = QStringLiteral("anonymous");
    server.root = dir + QStringLiteral("/root");
    server.caFile = dir + QStringLiteral("/ca.pem");
    if (server.port == 0)
        server.missing = QStringLiteral("the vsftpd fixture did not start");
    return server;
}

struct FtpTargetOptions {
    bool tls = false;
    bool passive = true;
    std::optional<QString> password{};
    std::optional<QString> user{};
    bool secretsUnavailable = false;
};

inline TransferTarget ftpTarget(const FtpServer &server, const QString &base, const FtpTargetOptions &o = {}) {
    return TransferTarget(QStringLiteral("ftp-test")).copyWith({.name = QStringLiteral("Test FTP"),
                                                                .kind = TargetKind::ftp,
                                                                .host = QStringLiteral("127.0.0.1"),
                                                                .port = server.port,
                                                                .username = o.user.value_or(server.user),
                                                                .password = o.password.value_or(server.password),
                                                                .basePath = base,
                                                                .useTls = o.tls,
                                                                .passiveFtp = o.passive,
                                                                .secretsUnavailable = o.secretsUnavailable});
}

// Time-outs that end a stuck test within seconds, yet leave a loaded machine (the
// whole suite runs in parallel against one pyftpdlib) room to answer.
inline FtpTransport::Options testOptions(const QString &caFile = {}) {
    using namespace std::chrono_literals;
    FtpTransport::Options options;
    options.timeouts.connect = 20s;
    options.timeouts.reply = 20s;
    options.timeouts.stalled = 20s;
    options.timeouts.activeAccept = 20s;
    options.extraCaFile = caFile;
    return options;
}

// Time-outs short enough for a test to wait them out.
inline FtpTransport::Options shortTimeouts() {
    using namespace std::chrono_literals;
    FtpTransport::Options options;
    options.timeouts.connect = 3s;
    options.timeouts.reply = 3s;
    options.timeouts.stalled = 2s;
    options.timeouts.activeAccept = 3s;
    return options;
}

inline std::unique_ptr<FtpTransport> connectedTransport(const TransferTarget &target,
                                                        const FtpTransport::Options &options) {
    auto transport = std::make_unique<FtpTransport>(target, options);
    const Result<void> connected = runSync(transport->connect());
    EXPECT_TRUE(connected.isOk()) << connected.message().toStdString();
    return transport;
}

// The lines a command log gained since this mark was made.
class LogMark {
public:
    explicit LogMark(QString path) : m_path(std::move(path)), m_offset(QFile(m_path).size()) {}
    QStringList lines() const {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(m_offset))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The commands alone ("CWD 2024"), without the user.
    QStringList commands() const {
        QStringList out;
        for (const QString &line : lines())
            out << line.section(QLatin1Char(' '), 1);
        return out;
    }

private:
    QString m_path;
    qint64 m_offset;
};

} // namespace mv::test
