// The device browser when reading is refused for real: by this computer's permissions
// (the test program run again as an unprivileged user, who meets a folder only root
// may open) and by an FTP server that lets its user into a folder it never lists.

#include "devices_rig.h"

#include "app/core/errors.h"
#include "app/services/explorer/server_backend.h"
#include "app/services/explorer/volume_backend.h"
#include "mv_test/async.h"
#include "mv_test/fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

using namespace mv;
using namespace mv::test;

namespace {

// Set in the run as the unprivileged user: the card's folder.
constexpr char kCardFolder[] = "MV_TEST_REFUSED_CARD";
constexpr uid_t kNobody = 65534;

QString thisTest() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') + QString::fromLatin1(info->name());
}

void writeFile(const QString &path, const QByteArray &bytes, mode_t mode) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << std::strerror(errno);
}

void makeFolder(const QString &path, mode_t mode) {
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << std::strerror(errno);
}

class RefusalTest : public DevicesTest {
protected:
    QString shown(DeviceBrowser *b) { return shownTexts(b->bodyView()).join(QLatin1Char('|')); }
    // Opens the folder of the listing with this name.
    void open(DeviceBrowser *b, const QString &name) {
        for (const ExplorerEntry &e : b->state().shown())
            if (e.name == name) {
                b->state().open(e);
                waitFor([&] { return b->state().completed(); });
                settle();
                return;
            }
        ADD_FAILURE() << "no entry " << name.toStdString();
    }
};

// A card with a folder only root may open, read by an unprivileged user: the system's
// own refusal (EACCES) shows the blocked screen; "Try again" asks the system again.
TEST_F(RefusalTest, AFolderThisComputerRefusesShowsTheBlockedScreen) {
    const QString card = qEnvironmentVariable(kCardFolder);
    if (card.isEmpty()) {
        // As root (who reads every folder whatever its mode): the card, then this test
        // again as nobody.
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs itself as another user through setpriv, which needs root";
        // Beside the program, which that user reaches since it runs it; /tmp may be closed.
        QTemporaryDir base(QCoreApplication::applicationDirPath() + QStringLiteral("/refused-XXXXXX"));
        ASSERT_TRUE(base.isValid());
        makeFolder(base.path(), 0755);
        const QString root = base.filePath(QStringLiteral("Card"));
        for (const char *folder : {"", "/DCIM", "/DCIM/100CANON", "/Private"})
            makeFolder(root + QLatin1String(folder), 0755);
        writeFile(root + QStringLiteral("/DCIM/100CANON/IMG_0001.JPG"), "jpeg", 0644);
        writeFile(root + QStringLiteral("/Private/IMG_0002.JPG"), "jpeg", 0644);
        makeFolder(root + QStringLiteral("/Private"), 0700);
        const QString temp = base.filePath(QStringLiteral("tmp"));
        makeFolder(temp, 01777);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kCardFolder), root);
        env.insert(QStringLiteral("TMPDIR"), temp);
        env.insert(QStringLiteral("HOME"), temp);
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                     QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=") + thisTest()});
        if (!child.waitForStarted(60000))
            GTEST_SKIP() << "setpriv cannot be run (util-linux): " << child.errorString().toStdString();
        const bool finished = child.waitForFinished(150000);
        if (!finished)
            child.kill();
        const QString output = QString::fromLocal8Bit(child.readAll());
        ASSERT_TRUE(finished) << output.toStdString();
        // A build inside a folder closed to other users (a home of mode 0700): the
        // program cannot be started as nobody at all.
        if ((child.exitCode() == 126 || child.exitCode() == 127) && !output.contains(QStringLiteral("[ RUN")))
            GTEST_SKIP() << "the test program cannot be run as an unprivileged user from where it was built: "
                         << output.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
        return;
    }

    // As nobody. The folder is refused by the system itself, not by a script.
    ASSERT_EQ(::geteuid(), kNobody);
    const QString blocked = card + QStringLiteral("/Private");
    ASSERT_NE(::access(QFile::encodeName(blocked).constData(), R_OK | X_OK), 0);
    ASSERT_EQ(errno, EACCES);

    const auto expectBlocked = [&](DeviceBrowser *b) {
        ASSERT_EQ(b->body(), DeviceBrowser::Body::error) << shown(b).toStdString();
        const QStringList texts = shownTexts(b->bodyView());
        EXPECT_TRUE(texts.contains(QStringLiteral("The system blocked this folder"))) << shown(b).toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral(
            "Murnavelle isn\u2019t allowed to read it. Check the folder\u2019s permissions, then try again.")))
            << shown(b).toStdString();
        ASSERT_TRUE(b->bodyAction());
        EXPECT_EQ(b->bodyAction()->text(), QStringLiteral("Try again"));
        EXPECT_TRUE(b->toolbar());
    };

    // Folders: the card lists, the folder in it does not.
    ExplorerSource source =
        makeSource(QStringLiteral("vol:") + card, SourceKind::volume, QStringLiteral("Card"),
                   std::make_shared<VolumeBackend>(card), QStringLiteral("Card"));
    DeviceBrowser *b = showBrowser(source);
    b->state().setMode(ExploreMode::folders);
    waitFor([&] { return b->state().completed(); });
    settle();
    ASSERT_EQ(b->body(), DeviceBrowser::Body::loaded) << shown(b).toStdString();
    open(b, QStringLiteral("Private"));
    expectBlocked(b);
    // "Try again" asks the system again, which still refuses.
    b->bodyAction()->click();
    EXPECT_FALSE(b->state().completed());
    waitFor([&] { return b->state().completed(); });
    settle();
    expectBlocked(b);
    // Back to the card's root: it lists again.
    b->state().jumpTo(0);
    waitFor([&] { return b->state().completed(); });
    settle();
    EXPECT_EQ(b->body(), DeviceBrowser::Body::loaded) << shown(b).toStdString();

    // The media roll of a source whose own folder is refused.
    ExplorerSource closed = makeSource(QStringLiteral("vol:") + blocked, SourceKind::volume, QStringLiteral("Private"),
                                       std::make_shared<VolumeBackend>(blocked));
    BrowserState::resetShared();
    b = showBrowser(closed);
    waitFor([&] { return b->state().completed(); });
    settle();
    expectBlocked(b);
}

// An FTP server that lets its user into a folder but refuses to list it: the FTP
// reader's EACCES is a server's answer, so it reads as any other failure, with the
// server's refusal as its text. The media roll leaves that folder out.
TEST_F(RefusalTest, AFolderAnFtpServerRefusesIsSomethingWentWrong) {
    const QString fixture = fixtureDir("pyftpdlib");
    if (fixture.isEmpty())
        GTEST_SKIP() << "the pyftpdlib fixture did not run (start the test through ctest)";
    const QString home = fixture + QStringLiteral("/guarded");
    writeFile(home + QStringLiteral("/IMG_0001.JPG"), "jpeg", 0644);
    writeFile(home + QStringLiteral("/Closed/IMG_0002.JPG"), "jpeg", 0644);
    const TransferTarget target = TransferTarget(QStringLiteral("ftp-guarded"))
                                      .copyWith({.name = QStringLiteral("Studio FTP"),
                                                 .kind = TargetKind::ftp,
                                                 .host = QStringLiteral("127.0.0.1"),
                                                 .port = fixtureValue("pyftpdlib", QStringLiteral("plain_port")).toInt(),
                                                 .username = QStringLiteral("guarded"),
                                                 .password = fixtureValue("pyftpdlib", QStringLiteral("password")),
                                                 .basePath = QStringLiteral("/")});
    auto backend = std::make_shared<ServerBackend>(target);
    const ExplorerSource source = makeSource(QStringLiteral("srv:ftp-guarded"), SourceKind::server,
                                             QStringLiteral("Studio FTP"), backend, QStringLiteral("FTP · 127.0.0.1"));

    // The server's refusal, as the reader gives it.
    try {
        runSync(backend->list(QStringLiteral("Closed")));
        ADD_FAILURE() << "the server listed the folder";
    } catch (const FileSystemError &e) {
        EXPECT_EQ(e.osCode(), EACCES) << e.message().toStdString();
    }

    DeviceBrowser *b = showBrowser(source);
    waitFor([&] { return b->state().completed(); });
    settle();
    ASSERT_EQ(b->body(), DeviceBrowser::Body::loaded) << shown(b).toStdString();
    ASSERT_EQ(b->state().shown().size(), 1);
    EXPECT_EQ(b->state().shown().first().name, QStringLiteral("IMG_0001.JPG"));

    b->state().setMode(ExploreMode::folders);
    waitFor([&] { return b->state().completed(); });
    settle();
    open(b, QStringLiteral("Closed"));
    ASSERT_EQ(b->body(), DeviceBrowser::Body::error);
    const QStringList texts = shownTexts(b->bodyView());
    EXPECT_TRUE(texts.contains(QStringLiteral("Something went wrong"))) << shown(b).toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("The system blocked this folder"))) << shown(b).toStdString();
    EXPECT_TRUE(shown(b).contains(QStringLiteral("The FTP server refused the listing"))) << shown(b).toStdString();
    ASSERT_TRUE(b->bodyAction());
    EXPECT_EQ(b->bodyAction()->text(), QStringLiteral("Try again"));
    app.reset();
    QFile::remove(home + QStringLiteral("/IMG_0001.JPG"));
    QFile::remove(home + QStringLiteral("/Closed/IMG_0002.JPG"));
}

} // namespace
