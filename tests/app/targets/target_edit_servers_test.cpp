// The destination editor's "Test connection" against the real servers the fixtures
// start on loopback, and Dropbox and Google Drive against their local fakes.

#include "../services/transport/s3/s3rver_fixture.h"
#include "../services/transport/sftp/sshd_fixture.h"
#include "../services/transport/transport_env.h"
#include "editor_rig.h"
#include "fake_drive.h"
#include "fake_dropbox.h"

#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/dropbox/dropbox_transport.h"

#include <QClipboard>
#include <QFile>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace mv;
using namespace mv::test;

namespace {

QString fixture(const char *name, const char *key)
{
    return fixtureValue(name, QString::fromLatin1(key));
}

class TargetEditServersTest : public EditorTest {
protected:
    inline static const std::string kDropboxToken = "sl.u.editor-token_1";
    inline static const std::string kDriveRefresh = "1//0gEditor-refresh";

    TargetEditServersTest()
        : dropbox(std::filesystem::path(m_dir.filePath(QStringLiteral("dropbox")).toStdString())),
          drive(std::filesystem::path(m_dir.filePath(QStringLiteral("drive")).toStdString()))
    {
    }
    void SetUp() override
    {
        EditorTest::SetUp();
        TransportEnv::get();
        memory.install(container);
        dropbox.setToken(kDropboxToken);
        dropbox.start();
        drive.addRefreshToken(kDriveRefresh);
        drive.start();
        auto factory = std::make_shared<CountingTransports>();
        const QUrl dropboxBase(QString::fromStdString(dropbox.baseUrl()));
        const QUrl driveBase(QString::fromStdString(drive.baseUrl()));
        const QUrl driveToken(QString::fromStdString(drive.baseUrl() + "/token"));
        factory->make = [=](const TransferTarget &t) -> std::unique_ptr<Transport> {
            if (t.kind() == TargetKind::dropbox)
                return std::make_unique<DropboxTransport>(t, dropboxBase, dropboxBase);
            if (t.kind() == TargetKind::drive)
                return std::make_unique<DriveTransport>(t, driveBase, driveToken);
            return builtTransports()->build(t);
        };
        useFactory(container, factory);
    }

    // Presses Test and waits for the box.
    std::pair<bool, QString> press(TargetEditScreen *page)
    {
        click(page->testButton());
        waitFor([&] { return page->testMessage().has_value(); }, 30000);
        if (!page->testMessage())
            return {false, QStringLiteral("<no answer>")};
        return {page->testPassed(), *page->testMessage()};
    }

    MemoryTargets memory;
    QTemporaryDir m_dir;
    fakes::FakeDropbox dropbox;
    fakes::FakeDrive drive;
};

TEST_F(TargetEditServersTest, TestConnectionTable)
{
    for (const char *name : {"receive-server", "sabredav", "s3rver", "pyftpdlib"})
        ASSERT_FALSE(fixtureDir(name).isEmpty()) << name << ": run through ctest";
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    int closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    const TransferTarget base(QStringLiteral("srv"));
    auto at = [&](TargetKind kind, const QString &host, int port) {
        return base.copyWith({.name = QStringLiteral("Server"), .kind = kind, .host = host, .port = port});
    };
    const TransferTarget peer = at(TargetKind::peer, QStringLiteral("127.0.0.1"),
                                   fixture("receive-server", "port").toInt())
                                    .copyWith({.username = fixture("receive-server", "user"), .basePath = QString()});
    const TransferTarget sftp = at(TargetKind::sftp, QStringLiteral("127.0.0.1"), Sshd::port())
                                    .copyWith({.username = Sshd::user(), .basePath = QStringLiteral("/")});
    const TransferTarget dav = at(TargetKind::webdav, QStringLiteral("http://127.0.0.1:") + fixture("sabredav", "port"),
                                  fixture("sabredav", "port").toInt())
                                   .copyWith({.username = fixture("sabredav", "user"),
                                              .password = fixture("sabredav", "password"),
                                              .basePath = QStringLiteral("/")});
    const TransferTarget ftp = at(TargetKind::ftp, QStringLiteral("127.0.0.1"), fixture("pyftpdlib", "plain_port").toInt())
                                   .copyWith({.username = QStringLiteral("murnavelle"),
                                              .password = fixture("pyftpdlib", "password"),
                                              .basePath = QStringLiteral("/"),
                                              .passiveFtp = true});
    struct Case {
        const char *what;
        TransferTarget target;
        bool reachable;
        QString contains; // in the shown message
        QString pasteKey{}; // pasted through the key row before the test
    };
    const QList<Case> cases = {
        {"local folder", base.copyWith({.name = QStringLiteral("Here"), .kind = TargetKind::localFolder,
                                        .basePath = local.path()}),
         true, QString()},
        {"local folder, missing",
         base.copyWith({.name = QStringLiteral("Gone"), .kind = TargetKind::localFolder,
                        .basePath = local.path() + QStringLiteral("/missing/deeper")}),
         false, QString()},
        {"peer", peer.copyWith({.password = fixture("receive-server", "password")}), true,
         fixture("receive-server", "name")},
        {"peer, wrong password", peer.copyWith({.password = QStringLiteral("not it")}), false, QString()},
        {"sftp, password", sftp.copyWith({.password = Sshd::password()}), true, QString()},
        {"sftp, pasted Ed25519 key", sftp, true, QString(), Sshd::key(QStringLiteral("ed25519"))},
        {"sftp, wrong password", sftp.copyWith({.password = QStringLiteral("not it")}), false, QString()},
        {"ftp", ftp, true, QString()},
        {"webdav on SabreDAV", dav, true, QString()},
        {"s3", S3rver::target(QString()).copyWith({.name = QStringLiteral("S3")}), true, QString()},
        {"s3, missing bucket", S3rver::target(QString(), QStringLiteral("no-such-bucket")).copyWith({.name = QStringLiteral("S3")}),
         false, QString()},
        {"dropbox", base.copyWith({.name = QStringLiteral("Box"), .kind = TargetKind::dropbox,
                                   .password = QString::fromStdString(kDropboxToken), .basePath = QStringLiteral("/")}),
         true, QString()},
        {"drive", base.copyWith({.name = QStringLiteral("Drive"), .kind = TargetKind::drive,
                                 .username = QStringLiteral("ada@example.com"),
                                 .password = QString::fromStdString(kDriveRefresh), .basePath = QStringLiteral("Murnavelle")}),
         true, QString()},
        {"closed port", at(TargetKind::ftp, QStringLiteral("127.0.0.1"), closedPort), false, QString()},
    };
    // Where a server could not start here (sshd needs root, s3rver its npm install),
    // its rows are left out and the test says so.
    const bool sshd = Sshd::skipReason().isEmpty();
    const QString s3Skip = fixture("s3rver", "skip");
    auto s = show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.target.kind() == TargetKind::sftp && !sshd) || (c.target.kind() == TargetKind::s3 && !s3Skip.isEmpty()))
            continue;
        TargetEditScreen *page = open(*s, c.target);
        if (!c.pasteKey.isEmpty()) {
            QApplication::clipboard()->setText(c.pasteKey);
            click(page->findChild<QPushButton *>(QStringLiteral("pasteKey")));
            settle();
            ASSERT_EQ(page->working().privateKey(), c.pasteKey);
        }
        const auto [passed, message] = press(page);
        EXPECT_EQ(passed, c.reachable) << message.toStdString();
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(message.contains(c.contains)) << message.toStdString();
        auto *box = page->findChild<QWidget *>(QStringLiteral("testResult"));
        EXPECT_TRUE(box->isVisible());
        QStringList texts;
        for (TextLabel *l : box->findChildren<TextLabel *>())
            texts << l->text();
        EXPECT_TRUE(texts.contains(c.reachable ? QStringLiteral("Reachable") : QStringLiteral("Failed")));
        EXPECT_TRUE(texts.contains(message));
        for (const QString &secret : {c.target.password(), c.pasteKey})
            if (!secret.isEmpty()) {
                EXPECT_FALSE(message.contains(secret));
            }
        s->navigator->pop();
        settle();
    }
    if (!sshd)
        GTEST_SKIP() << "the SFTP rows: " << Sshd::skipReason().toStdString();
    if (!s3Skip.isEmpty())
        GTEST_SKIP() << "the S3 rows: " << s3Skip.toStdString();
}

// A new route starts on HTTPS: pointed at a plain-http server its TLS handshake
// fails, and the server never sees a request (nor the Basic credentials).
TEST_F(TargetEditServersTest, NewWebdavRouteRefusesPlainHttp)
{
    ASSERT_FALSE(fixtureDir("sabredav").isEmpty()) << "run through ctest";
    QFile log(fixtureDir("sabredav") + QStringLiteral("/requests"));
    const qint64 before = log.exists() ? log.size() : 0;
    auto s = show();
    TargetEditScreen *page = open(*s, std::nullopt);
    type(page->field(QStringLiteral("Server URL or host")), QStringLiteral("127.0.0.1"));
    type(page->field(QStringLiteral("Port")), fixture("sabredav", "port"));
    type(page->field(QStringLiteral("Username")), fixture("sabredav", "user"));
    type(page->field(QStringLiteral("Password")), fixture("sabredav", "password"));
    ASSERT_TRUE(page->working().useTls());
    const auto [passed, message] = press(page);
    EXPECT_FALSE(passed);
    EXPECT_TRUE(message.contains(QStringLiteral("https://127.0.0.1:") + fixture("sabredav", "port")))
        << message.toStdString();
    EXPECT_EQ(log.exists() ? log.size() : 0, before) << "the server logged a request";
    s->navigator->pop();
    settle();
}

} // namespace
