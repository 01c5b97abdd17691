// Connecting to a real sshd: logins, host keys and the connect time-out.

#include "app/core/log.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "sshd_fixture.h"

#include "mv_test/async.h"
#include "mv_test/silent_listener.h"

#include "mv_test/tool_output.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::Sshd;

// What `program` printed. A run that did not end well fails the test; one that ended
// with a status other than 0 does too, unless the caller asks for the status.
QString run(const QString &program, const QStringList &args, int *exitCode = nullptr) {
    const test::ToolRun r = test::runTool(program, args, {}, {}, 30000);
    if (!r.error.isEmpty() || (!exitCode && r.exitCode != 0))
        ADD_FAILURE() << r.why(program).toStdString();
    if (exitCode)
        *exitCode = r.error.isEmpty() ? r.exitCode : -1;
    return QString::fromUtf8(r.out);
}

// "SHA256:…" of a public key file, as ssh-keygen prints it.
QString fingerprintOf(const QString &publicKeyFile) {
    return run(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), publicKeyFile}).split(QLatin1Char(' ')).value(1);
}

QStringList logLines() {
    QStringList lines;
    for (const LogEntry &entry : Log::instance().entries())
        lines << entry.tag + QStringLiteral(": ") + entry.message;
    return lines;
}

class SftpConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::instance().clear();
        m_options.knownHostsFile = m_dir.filePath(QStringLiteral("known_hosts"));
    }

    Result<void> connect(const TransferTarget &target) {
        SftpTransport transport(target, m_options);
        const Result<void> result = test::runSync(transport.connect());
        if (result.isOk()) {
            // Usable: the served folder answers.
            EXPECT_TRUE(test::runSync(transport.exists(QString())));
        }
        test::runSync(transport.close());
        return result;
    }

    QTemporaryDir m_dir;
    SftpOptions m_options;
};

TEST_F(SftpConnectTest, LoginsByKeyPasswordAndBoth) {
    MV_REQUIRE_SSHD();
    const QString wrongSecret = QStringLiteral("not-the-passphrase-42");
    const QString keyUnreadable = QStringLiteral("SFTP connect failed: Private key unpack failed (correct password?)");
    // A key the server was never told of.
    const QString strangerFile = m_dir.filePath(QStringLiteral("stranger"));
    run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("rsa"),
                                       QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-N"), QString(),
                                       QStringLiteral("-C"), QString(), QStringLiteral("-f"), strangerFile});
    QFile strangerKey(strangerFile);
    ASSERT_TRUE(strangerKey.open(QIODevice::ReadOnly));
    const QString stranger = QString::fromUtf8(strangerKey.readAll());
    // A form libssh does not read: PKCS#8.
    const QString pkcs8File = m_dir.filePath(QStringLiteral("pkcs8"));
    run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("rsa"),
                                       QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-m"),
                                       QStringLiteral("PKCS8"), QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                       QString(), QStringLiteral("-f"), pkcs8File});
    QFile pkcs8Key(pkcs8File);
    ASSERT_TRUE(pkcs8Key.open(QIODevice::ReadOnly));
    const QString pkcs8 = QString::fromUtf8(pkcs8Key.readAll());
    ASSERT_TRUE(pkcs8.startsWith(QStringLiteral("-----BEGIN PRIVATE KEY-----"))) << pkcs8.left(40).toStdString();
    struct Case {
        const char *name;
        QString key;
        QString password;
        QString error; // empty: logs in; otherwise the Err
    };
    const QString passphrase = Sshd::keyPassphrase();
    const std::vector<Case> cases = {
        {"Ed25519", Sshd::key(QStringLiteral("ed25519")), QString(), {}},
        // The login password differs from the passphrase: only the key can log in.
        {"Ed25519 with its passphrase", Sshd::key(QStringLiteral("ed25519_passphrase")), passphrase, {}},
        // The password fails too; the key's failure is the one told.
        {"Ed25519 with a wrong passphrase", Sshd::key(QStringLiteral("ed25519_passphrase")), wrongSecret,
         keyUnreadable},
        {"Ed25519 with its passphrase missing", Sshd::key(QStringLiteral("ed25519_passphrase")), QString(),
         keyUnreadable},
        {"ECDSA", Sshd::key(QStringLiteral("ecdsa")), QString(), {}},
        // RSA signs with SHA-2, which the server's defaults take.
        {"RSA 2048, PEM", Sshd::key(QStringLiteral("rsa2048")), QString(), {}},
        {"RSA 2048, PEM with its passphrase", Sshd::key(QStringLiteral("rsa2048_passphrase")), passphrase, {}},
        {"RSA 2048, PEM with a wrong passphrase", Sshd::key(QStringLiteral("rsa2048_passphrase")), wrongSecret,
         keyUnreadable},
        {"RSA 4096", Sshd::key(QStringLiteral("rsa4096")), QString(), {}},
        {"RSA 4096 with its passphrase", Sshd::key(QStringLiteral("rsa4096_passphrase")), passphrase, {}},
        {"RSA 4096 with its passphrase missing", Sshd::key(QStringLiteral("rsa4096_passphrase")), QString(),
         keyUnreadable},
        {"a key the server does not know", stranger, QString(),
         QStringLiteral("SFTP connect failed: the server refused the key")},
        {"a key the server does not know, and the password", stranger, Sshd::password(), {}},
        {"a key in PKCS#8 form", pkcs8, QString(),
         QStringLiteral("SFTP connect failed: the private key is not in a form this system reads "
                        "(OpenSSH's form, as ssh-keygen writes it, is)")},
        {"password", QString(), Sshd::password(), {}},
        {"wrong password", QString(), wrongSecret,
         QStringLiteral("SFTP connect failed: Authentication failed (username/password)")},
        {"a key of blanks and the password", QStringLiteral("  \n\t "), Sshd::password(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.key.isEmpty() && c.password.isEmpty()) << "a fixture key is missing";
        Log::instance().clear();
        const Result<void> result = connect(Sshd::target(QStringLiteral("/"), c.password, c.key));
        if (c.error.isEmpty()) {
            EXPECT_TRUE(result.isOk()) << result.message().toStdString();
        } else {
            ASSERT_TRUE(result.isErr());
            EXPECT_EQ(result.message(), c.error);
        }
        // No secret in the answer or the log.
        QStringList texts = logLines();
        texts << result.message();
        const QString keyBody = c.key.section(QLatin1Char('\n'), 1, 1).trimmed();
        for (const QString &text : texts) {
            for (const QString &secret : {c.password, keyBody, Sshd::password(), Sshd::keyPassphrase()}) {
                if (!secret.isEmpty()) {
                    EXPECT_FALSE(text.contains(secret)) << text.toStdString();
                }
            }
        }
    }
}

TEST_F(SftpConnectTest, SecretsThatCouldNotBeReadOpenNoConnection) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const TransferTarget target = TransferTarget(QStringLiteral("locked"))
                                      .copyWith({.kind = TargetKind::sftp,
                                                 .host = QStringLiteral("127.0.0.1"),
                                                 .port = listener.serverPort(),
                                                 .username = QStringLiteral("me"),
                                                 .secretsUnavailable = true});
    SftpTransport transport(target, m_options);
    const Result<void> result = test::runSync(transport.connect());
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.message(), QStringLiteral("The password could not be read from the keyring"));
    test::drainEvents();
    EXPECT_FALSE(listener.waitForNewConnection(200));
    EXPECT_FALSE(test::runSync(transport.exists(QStringLiteral("a"))));
}

TEST_F(SftpConnectTest, HostKeysAreTrustedOnFirstUseAndAChangedOneIsRefused) {
    MV_REQUIRE_SSHD();
    const TransferTarget target = Sshd::target(QStringLiteral("/"), Sshd::password());
    const QString file = m_options.knownHostsFile;
    const QString hostFingerprint = fingerprintOf(Sshd::hostKeyFile());
    const QString entry = QStringLiteral("[127.0.0.1]:%1").arg(Sshd::port());
    ASSERT_TRUE(hostFingerprint.startsWith(QStringLiteral("SHA256:")));

    // An empty file: trusted, recorded where OpenSSH finds it, logged.
    QFile(file).open(QIODevice::WriteOnly);
    ASSERT_TRUE(connect(target).isOk());
    int code = -1;
    const QString found = run(QStringLiteral("ssh-keygen"), {QStringLiteral("-F"), entry, QStringLiteral("-f"), file}, &code);
    EXPECT_EQ(code, 0) << found.toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral("ssh-ed25519"))) << found.toStdString();
    EXPECT_TRUE(logLines().contains(
        QStringLiteral("sftp: trusted 127.0.0.1:%1 %2").arg(Sshd::port()).arg(hostFingerprint)))
        << logLines().join(QLatin1Char('\n')).toStdString();
    // Known now: nothing new is written or logged.
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray before = stored.readAll();
    stored.close();
    Log::instance().clear();
    ASSERT_TRUE(connect(target).isOk());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), before);
    stored.close();
    EXPECT_TRUE(logLines().filter(QStringLiteral("trusted")).isEmpty());

    // Another key stored for this server, of the same type or only of another.
    const QString refused =
        QStringLiteral("SFTP connect failed: the server's host key has changed (%1); if the server was reinstalled, "
                       "remove its line from %2")
            .arg(hostFingerprint, file);
    for (const QString &type : {QStringLiteral("ed25519"), QStringLiteral("ecdsa")}) {
        SCOPED_TRACE(type.toStdString());
        const QString other = m_dir.filePath(QStringLiteral("other-") + type);
        run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), type, QStringLiteral("-N"),
                                           QString(), QStringLiteral("-f"), other});
        QFile publicKey(other + QStringLiteral(".pub"));
        ASSERT_TRUE(publicKey.open(QIODevice::ReadOnly));
        QFile known(file);
        ASSERT_TRUE(known.open(QIODevice::WriteOnly | QIODevice::Truncate));
        known.write(entry.toUtf8() + ' ' + publicKey.readAll());
        known.close();
        const Result<void> result = connect(target);
        ASSERT_TRUE(result.isErr());
        EXPECT_EQ(result.message(), refused);
    }
}

TEST_F(SftpConnectTest, AHostKeyFileThatCannotBeReadOrIsDamagedRefusesTheConnection) {
    MV_REQUIRE_SSHD();
    const TransferTarget target = Sshd::target(QStringLiteral("/"), Sshd::password());
    const QString file = m_options.knownHostsFile;
    const QString entry = QStringLiteral("[127.0.0.1]:%1").arg(Sshd::port());
    struct Case {
        const char *name;
        QByteArray content; // empty: a folder in the file's place
        QString reason;
    };
    const std::vector<Case> cases = {
        {"a folder in its place", {}, QStringLiteral("Is a directory")},
        {"NUL bytes", "nas ssh-ed25519 AAAA\n" + QByteArray(512, '\0'), QStringLiteral("it is damaged (it holds NUL bytes)")},
        {"this server's key cut short", "# kept\n" + entry.toUtf8() + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI!\n",
         QStringLiteral("line 2 names %1 but its key cannot be read").arg(entry)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(file).removeRecursively();
        QFile::remove(file);
        if (c.content.isEmpty()) {
            ASSERT_TRUE(QDir().mkdir(file));
        } else {
            QFile damaged(file);
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(c.content);
        }
        const Result<void> result = connect(target);
        ASSERT_TRUE(result.isErr());
        EXPECT_EQ(result.message(),
                  QStringLiteral("SFTP connect failed: Murnavelle cannot read its list of trusted servers: %1: %2")
                      .arg(file, c.reason));
        if (c.content.isEmpty()) {
            EXPECT_TRUE(QFileInfo(file).isDir());
        } else {
            QFile after(file);
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), c.content);
        }
    }
}

TEST_F(SftpConnectTest, TheDefaultHostKeyFileIsInTheAppDataFolder) {
    MV_REQUIRE_SSHD();
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/share")).toUtf8());
    const QString expected =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/known_hosts");
    ASSERT_TRUE(expected.startsWith(home.path()));
    SftpTransport transport(Sshd::target(QStringLiteral("/"), Sshd::password()));
    EXPECT_EQ(transport.knownHostsFile(), expected);
    ASSERT_TRUE(test::runSync(transport.connect()).isOk());
    test::runSync(transport.close());
    EXPECT_TRUE(QFileInfo::exists(expected));
}

TEST_F(SftpConnectTest, ASilentServerFailsTheConnectAfterItsTimeOut) {
    // No SSH banner ever comes.
    const test::SilentListener silent;
    ASSERT_NE(silent.port(), 0);

    m_options.timeouts.connect = std::chrono::milliseconds(1000);
    const TransferTarget target = TransferTarget(QStringLiteral("silent"))
                                      .copyWith({.kind = TargetKind::sftp,
                                                 .host = QStringLiteral("127.0.0.1"),
                                                 .port = silent.port(),
                                                 .username = QStringLiteral("me"),
                                                 .password = QStringLiteral("pw")});
    SftpTransport transport(target, m_options);
    QElapsedTimer timer;
    timer.start();
    const Result<void> result = test::runSync(transport.connect());
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(result.isErr());
    EXPECT_TRUE(result.message().startsWith(QStringLiteral("SFTP connect failed: no answer within 1 s")))
        << result.message().toStdString();
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 10000); // the 1 s set, not the 20 s default
}

TEST_F(SftpConnectTest, BadAddressesAreRefusedWithoutConnecting) {
    struct Case {
        const char *host;
        int port;
        const char *message;
    };
    const Case cases[] = {
        {"", 22, "SFTP connect failed: no server name"},
        {"  ", 22, "SFTP connect failed: no server name"},
        {"nas local", 22, "SFTP connect failed: invalid server name nas local"},
        {"a,b", 22, "SFTP connect failed: invalid server name a,b"},
        {"127.0.0.1", 70000, "SFTP connect failed: invalid port 70000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        SftpTransport transport(TransferTarget(QStringLiteral("bad")).copyWith(
                                    {.kind = TargetKind::sftp, .host = QString::fromUtf8(c.host), .port = c.port}),
                                m_options);
        const Result<void> result = test::runSync(transport.connect());
        ASSERT_TRUE(result.isErr());
        EXPECT_EQ(result.message(), QString::fromUtf8(c.message));
    }
}

} // namespace
} // namespace mv
