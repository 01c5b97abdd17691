// The SFTP destination's pieces that need no server: joined paths, the port, the
// host-key file and the recognition of RSA keys.

#include "app/services/transport/remote_path.h"
#include "app/services/transport/sftp/known_hosts.h"
#include "app/services/transport/sftp/private_key.h"
#include "app/services/transport/sftp/sftp_error.h"
#include "app/services/transport/sftp/sftp_transport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mv {
namespace {

TEST(JoinRemotePath, BaseAndPathMeetWithOneSlash) {
    struct Case {
        const char *base;
        const char *path;
        const char *joined;
    };
    const Case cases[] = {
        {"/", "2024/05/IMG_1.jpg", "2024/05/IMG_1.jpg"}, // resolved against the login's folder
        {"", "2024/05/IMG_1.jpg", "2024/05/IMG_1.jpg"},
        {"/srv/photos/", "/2024/IMG_1.jpg", "/srv/photos/2024/IMG_1.jpg"},
        {"/srv/photos", "2024/IMG_1.jpg", "/srv/photos/2024/IMG_1.jpg"},
        {"/srv/photos///", "///2024", "/srv/photos/2024"},
        {"photos", "a.jpg", "photos/a.jpg"},
        {"/srv/photos", "", "/srv/photos"}, // the base folder itself
        {"/", "", ""},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_EQ(joinRemotePath(QString::fromUtf8(c.base), QString::fromUtf8(c.path)), QString::fromUtf8(c.joined));
    }
}

TEST(SftpPort, ZeroMeansTwentyTwo) {
    const std::pair<int, int> cases[] = {{0, 22}, {22, 22}, {2222, 2222}, {65535, 65535}};
    for (const auto &[given, used] : cases)
        EXPECT_EQ(sftpPort(given), used) << given;
}

TEST(SftpError, StatusesBecomeFileSystemErrorsOfTheirKind) {
    const SftpError missing(2, QStringLiteral("/srv/a.jpg"));
    EXPECT_EQ(missing.kind(), FileSystemError::Kind::PathNotFound);
    EXPECT_EQ(missing.status(), 2u);
    EXPECT_STREQ(missing.what(), "No such file: /srv/a.jpg");
    EXPECT_EQ(SftpError(10, {}).kind(), FileSystemError::Kind::PathNotFound);
    EXPECT_EQ(SftpError(3, {}).kind(), FileSystemError::Kind::PermissionDenied);
    EXPECT_EQ(SftpError(4, {}).kind(), FileSystemError::Kind::Other);
    EXPECT_EQ(SftpError(99, QStringLiteral("x")).message(), QStringLiteral("SFTP status 99"));
}

QByteArray generateKey(const QString &folder, const QString &name, const QStringList &args) {
    const QString file = folder + QLatin1Char('/') + name;
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"),
                 QStringList{QStringLiteral("-q"), QStringLiteral("-C"), QString(), QStringLiteral("-f"), file} + args);
    if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0)
        throw std::runtime_error("ssh-keygen failed: " + keygen.readAllStandardError().toStdString());
    QFile key(file);
    key.open(QIODevice::ReadOnly);
    return key.readAll();
}

TEST(PrivateKey, RsaIsToldInEveryFormWithoutThePassphrase) {
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QStringList args;
        bool rsa;
    };
    const QString noPass = QString();
    const std::vector<Case> cases = {
        {"rsa-pem", {"-t", "rsa", "-b", "1024", "-m", "PEM", "-N", noPass}, true},
        {"rsa-openssh", {"-t", "rsa", "-b", "1024", "-N", noPass}, true},
        {"rsa-openssh-encrypted", {"-t", "rsa", "-b", "1024", "-N", "secret"}, true},
        {"rsa-pkcs8", {"-t", "rsa", "-b", "1024", "-m", "PKCS8", "-N", noPass}, true},
        {"ed25519", {"-t", "ed25519", "-N", noPass}, false},
        {"ecdsa-pem", {"-t", "ecdsa", "-m", "PEM", "-N", noPass}, false},
        {"ecdsa-pkcs8", {"-t", "ecdsa", "-m", "PKCS8", "-N", noPass}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sftp::isRsaPrivateKey(generateKey(dir.path(), QString::fromLatin1(c.name), c.args)), c.rsa);
    }
    EXPECT_FALSE(sftp::isRsaPrivateKey("not a key"));
    EXPECT_FALSE(sftp::isRsaPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----"));
}

QByteArray fileText(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(KnownHosts, TrustsOnFirstUseAndRefusesAnotherKey) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data/known_hosts"));
    sftp::KnownHosts hosts(path);
    const sftp::HostKey first{"ssh-ed25519", QByteArray("first key blob")};
    const sftp::HostKey second{"ecdsa-sha2-nistp256", QByteArray("second key blob")};

    EXPECT_TRUE(hosts.keysFor(QStringLiteral("nas.local"), 22).isEmpty()); // no file yet
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, first), sftp::KnownHosts::Verdict::added);
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, first), sftp::KnownHosts::Verdict::known);
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, second), sftp::KnownHosts::Verdict::changed);
    // Another port is another server.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 2222, second), sftp::KnownHosts::Verdict::added);
    EXPECT_EQ(fileText(path), "nas.local ssh-ed25519 " + first.blob.toBase64() + "\n[nas.local]:2222 ecdsa-sha2-nistp256 " +
                                  second.blob.toBase64() + "\n");
    const auto stored = hosts.keysFor(QStringLiteral("nas.local"), 2222);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].type, second.type);
    EXPECT_EQ(stored[0].blob, second.blob);
}

TEST(KnownHosts, ReadsOpenSshLinesAndKeepsTheOnesItDoesNotUse) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    const QByteArray key = QByteArray("server key").toBase64();
    const QByteArray other = QByteArray("other key").toBase64();
    const QByteArray original = "# kept\n"
                                "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + other + "\n"
                                "@revoked nas.local ssh-ed25519 " + other + "\n"
                                "alias,NAS.local,[nas.local]:22 ssh-rsa " + key + " comment\n"
                                "[nas.local]:22 ssh-ed25519 " + other + "\n"
                                "broken line\n"
                                "[printer]:631 ssh-ed25519 " + other; // no final newline
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(original);
    }
    sftp::KnownHosts hosts(path);
    // Names compare without case; "[host]:22" names port 22 too.
    const auto stored = hosts.keysFor(QStringLiteral("nas.local"), 22);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].type, QByteArray("ssh-rsa"));
    EXPECT_EQ(stored[1].type, QByteArray("ssh-ed25519"));
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, {"ssh-rsa", "server key"}), sftp::KnownHosts::Verdict::known);
    // A key of any stored type is accepted.
    EXPECT_EQ(hosts.check(QStringLiteral("nas.local"), 22, {"ssh-ed25519", "other key"}),
              sftp::KnownHosts::Verdict::known);
    EXPECT_EQ(fileText(path), original);
    EXPECT_EQ(hosts.check(QStringLiteral("camera"), 22, {"ssh-ed25519", "camera key"}), sftp::KnownHosts::Verdict::added);
    EXPECT_EQ(fileText(path), original + "\ncamera ssh-ed25519 " + QByteArray("camera key").toBase64() + "\n");
}

TEST(KnownHosts, WritersOnManyThreadsLoseNoEntry) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("known_hosts"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([path, t] {
            sftp::KnownHosts hosts(path);
            for (int i = 0; i < 10; ++i)
                hosts.check(QStringLiteral("host%1-%2").arg(t).arg(i), 22, {"ssh-ed25519", QByteArray::number(t * 100 + i)});
        });
    }
    for (auto &thread : threads)
        thread.join();
    sftp::KnownHosts hosts(path);
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(hosts.keysFor(QStringLiteral("host%1-%2").arg(t).arg(i), 22).size(), 1) << t << " " << i;
    }
}

TEST(HostKey, FingerprintIsSshKeygens) {
    QTemporaryDir dir;
    generateKey(dir.path(), QStringLiteral("k"), {"-t", "ed25519", "-N", QString()});
    const QList<QByteArray> fields = fileText(dir.filePath(QStringLiteral("k.pub"))).split(' ');
    const sftp::HostKey key{fields[0], QByteArray::fromBase64(fields[1])};
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), dir.filePath(QStringLiteral("k.pub"))});
    ASSERT_TRUE(keygen.waitForFinished(30000));
    // "256 SHA256:<base64> comment (ED25519)"
    EXPECT_EQ(key.fingerprint(), QString::fromLatin1(keygen.readAllStandardOutput().split(' ').value(1)));
}

} // namespace
} // namespace mv
