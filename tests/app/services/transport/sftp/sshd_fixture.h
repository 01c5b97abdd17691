#pragma once

// What the SFTP fixture (scripts/test-servers/sshd.sh) started: an OpenSSH sshd
// serving a private folder as a test user, and rclone's SFTP server. Tests that
// need sshd skip, saying why, where the fixture could not start it.

#include "app/data/models/transfer_target.h"
#include "app/services/transport/sftp/sftp_transport.h"

#include "mv_test/b3sum.h"
#include "mv_test/fixture.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <stdexcept>

#include <unistd.h>

#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace mv::test {

class Sshd {
public:
    static constexpr const char *kFixture = "sshd";

    // Why the sshd tests cannot run here; empty when they can.
    static QString skipReason() {
        if (fixtureDir(kFixture).isEmpty())
            return QStringLiteral("the sshd fixture did not run (start the test through ctest)");
        return value(QStringLiteral("skip"));
    }

    static QString value(const QString &key) { return fixtureValue(kFixture, key); }
    static int port() { return value(QStringLiteral("port")).toInt(); }
    static QString user() { return value(QStringLiteral("user")); }
    static QString password() { return value(QStringLiteral("password")); }
    static QString keyPassphrase() { return value(QStringLiteral("key_passphrase")); }
    // The client key `name` as PEM text: ed25519, ecdsa, rsa2048 and rsa4096, and
    // the same with "_passphrase" (ed25519, rsa2048, rsa4096) under keyPassphrase().
    static QString key(const QString &name) { return read(QStringLiteral("keys/") + name); }
    static QString hostKeyFile() { return fixtureDir(kFixture) + QStringLiteral("/host_key.pub"); }
    // The served folder on this computer, and as the server names it.
    static QString root() { return value(QStringLiteral("root")); }
    static QString serverRoot() { return value(QStringLiteral("server_root")); }
    // The SFTP subsystem's request log; empty when the fixture keeps none.
    static QString requestLog() { return read(QStringLiteral("sftp.log")); }
    static bool hasRequestLog() { return QFileInfo::exists(fixtureDir(kFixture) + QStringLiteral("/sftp.log")); }

    static int rclonePort() { return value(QStringLiteral("rclone_port")).toInt(); }
    static QString rcloneRoot() { return value(QStringLiteral("rclone_root")); }

    static TransferTarget target(const QString &basePath, const QString &password, const QString &privateKey = {},
                                 int port = 0) {
        return TransferTarget(QStringLiteral("sftp-test")).copyWith({.name = QStringLiteral("Test server"),
                                                                     .kind = TargetKind::sftp,
                                                                     .host = QStringLiteral("127.0.0.1"),
                                                                     .port = port == 0 ? Sshd::port() : port,
                                                                     .username = user(),
                                                                     .password = password,
                                                                     .basePath = basePath,
                                                                     .privateKey = privateKey});
    }

    static TransferTarget rcloneTarget(const QString &basePath = QStringLiteral("/")) {
        return TransferTarget(QStringLiteral("rclone-test")).copyWith({.name = QStringLiteral("rclone"),
                                                                       .kind = TargetKind::sftp,
                                                                       .host = QStringLiteral("127.0.0.1"),
                                                                       .port = rclonePort(),
                                                                       .username = value(QStringLiteral("rclone_user")),
                                                                       .password = value(QStringLiteral("rclone_password")),
                                                                       .basePath = basePath});
    }

    // Writes a file into the served folder as the server's user would own it.
    static void writeRemote(const QString &relative, const QByteArray &bytes) {
        const QString path = root() + QLatin1Char('/') + relative;
        makeRemoteFolder(QFileInfo(relative).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            throw std::runtime_error("could not write " + path.toStdString());
        file.close();
        giveToUser(path);
    }

    // Makes folders in the served folder, owned by the server's user.
    static void makeRemoteFolder(const QString &relative) {
        QString current = root();
        for (const QString &piece : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (piece == QLatin1String("."))
                continue;
            current += QLatin1Char('/') + piece;
            if (!QFileInfo(current).isDir()) {
                QDir().mkdir(current);
                giveToUser(current);
            }
        }
    }

    static void giveToUser(const QString &path) {
        if (::chown(QFile::encodeName(path).constData(), value(QStringLiteral("uid")).toUInt(),
                    value(QStringLiteral("gid")).toUInt()) != 0)
            throw std::runtime_error("could not hand " + path.toStdString() + " to the test user");
    }

private:
    static QString read(const QString &name) {
        QFile file(fixtureDir(kFixture) + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }
};

} // namespace mv::test

#define MV_REQUIRE_SSHD()                                                                                              \
    do {                                                                                                               \
        const QString reason = ::mv::test::Sshd::skipReason();                                                         \
        if (!reason.isEmpty())                                                                                         \
            GTEST_SKIP() << reason.toStdString();                                                                      \
    } while (false)
