// Connecting to a real sshd: logins, host keys and the connect time-out.

#include "app/core/log.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "sshd_fixture.h"

#include "mv_test/async.h"
#include "mv_test/silent_listener.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mv {
namespace {

using test::Sshd;

QString run(const QString &program, const QStringList &args, int *exitCode = nullptr) {
    QProcess process;
    process.start(program, args);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput());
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
    const QString rsaRefused = QStringLiteral(
        "SFTP connect failed: the server refused the RSA key (this system signs RSA keys with SHA-1 only); "
        "use an Ed25519 or ECDSA key");
    const QString wrongSecret = QStringLiteral("not-the-passphrase-42");
    struct Case {
        const char *name;
        QString key;
        QString password;
        int port;
        QString error; // empty: logs in; otherwise the Err
    };
    const QString passphraseKey = Sshd::key(QStringLiteral("ed25519_passphrase"));
    const std::vector<Case> cases = {
        {"Ed25519 without passphrase", Sshd::key(QStringLiteral("ed25519")), QString(), 0, {}},
        // The login password differs from the passphrase: only the key can log in.
        {"Ed25519 with its passphrase", passphraseKey, Sshd::keyPassphrase(), 0, {}},
        // The password fails too; the key's failure is the one told.
        {"Ed25519 with a wrong passphrase", passphraseKey, wrongSecret, 0,
         QStringLiteral("SFTP connect failed: Private key unpack failed (correct password?)")},
        {"ECDSA", Sshd::key(QStringLiteral("ecdsa")), QString(), 0, {}},
        {"RSA where SHA-1 signatures are refused", Sshd::key(QStringLiteral("rsa_pem")), QString(), 0, rsaRefused},
        {"RSA where SHA-1 signatures are taken", Sshd::key(QStringLiteral("rsa_pem")), QString(), Sshd::rsaPort(), {}},
        {"password", QString(), Sshd::password(), 0, {}},
        {"wrong password", QString(), wrongSecret, 0,
         QStringLiteral("SFTP connect failed: Authentication failed (username/password)")},
        {"a key of blanks and the password", QStringLiteral("  \n\t "), Sshd::password(), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        const Result<void> result = connect(Sshd::target(QStringLiteral("/"), c.password, c.key, c.port));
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
    EXPECT_LT(elapsed, 3000);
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
