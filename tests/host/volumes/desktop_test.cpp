// The folder dialog and showing a file in the file manager, on the offscreen platform
// and a private session bus.
#include "volume_rig.h"

#include "host/volumes/deadline.h"
#include "host/volumes/desktop.h"
#include "mv_test/dbus_mock.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <semaphore>

using namespace mv;
using namespace mv::host::volumes;
using mv::test::VolumeRig;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until a visible file dialog is among the top-level widgets, since the dialog
// opens while the call is still pending. Returns null if the wait ends without one, so callers
// assert on the result before using it.
QFileDialog *openDialog() {
    QFileDialog *found = nullptr;
    test::processEventsUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                found = d;
        }
        return found != nullptr;
    });
    return found;
}

} // namespace

// Where the file manager would have opened a folder.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // QDesktopServices calls this by its name, "open", so it has to stay a slot with that name and
    // a single QUrl parameter.
    void open(const QUrl &url) { opened << url; }
};

TEST(PickFolder, DialogAnswersWhenItCloses) {
    QTemporaryDir dir;
    const QString start = dir.filePath("Photos");
    ASSERT_TRUE(QDir().mkpath(start));
    VolumeRig rig(VolumeRig::parts(VolumeSystem{}));
    struct Case {
        const char *what;
        Value args;
        QString title;
        QString folder;
        bool accept;
        Value answer;
    };
    // In the last case neither "gone" nor "gone/deeper" exists, so the dialog climbs to the
    // nearest folder that does, Photos, and accepting it there answers with Photos.
    const Case cases[] = {
        {"given title and start, chosen", ValueMap{{"title", "Where to?"}, {"start", start}}, "Where to?", start, true,
         Value(start)},
        {"default title, cancelled", ValueMap{{"start", start}}, "Choose a folder", start, false, Value()},
        {"a start that is gone opens where it was", ValueMap{{"start", dir.filePath("Photos/gone/deeper")}},
         "Choose a folder", start, true, Value(start)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The task is kept and not waited for: the reply comes only after the dialog closes, and
        // the code below has to close it.
        QCoro::Task<MethodReply> pending = rig.macos.invokeMethod("file.pickFolder", c.args);
        QFileDialog *dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_FALSE(dialog->testOption(QFileDialog::ReadOnly)); // new folders may be made
        EXPECT_EQ(dialog->directory().absolutePath(), c.folder);
        // The call is answered only when the dialog closes.
        test::drainEvents();
        // QFileDialog makes accept() protected, so it is invoked through the public QDialog
        // member; being virtual, it still runs the file dialog's own version.
        if (c.accept)
            QMetaObject::invokeMethod(dialog, &QDialog::accept);
        else
            dialog->reject();
        const MethodReply reply = test::runSync(std::move(pending));
        // Cancelling is a success as well, with a null value in place of a path.
        ASSERT_TRUE(reply.isSuccess());
        EXPECT_EQ(reply.value, c.answer);
    }
}

TEST(PickFolder, AStartOnAShareThatStoppedAnsweringOpensAtHome) {
    QTemporaryDir dir;
    // Resolved first, so that the mount point written to the table is the path the link really
    // leads to, even if the temporary folder itself lies behind a symlink.
    const QString share = QFileInfo(dir.path()).canonicalFilePath() + "/share";
    ASSERT_TRUE(QDir().mkpath(share + "/photos"));
    const QString link = dir.filePath("photos");
    ASSERT_TRUE(QFile::link(share + "/photos", link));
    const QString table = dir.filePath("mountinfo");
    QFile mountInfo(table);
    ASSERT_TRUE(mountInfo.open(QIODevice::WriteOnly));
    // The share is a plain local folder; only this table makes it a network mount. Its second line
    // puts a fuse.sshfs file system at the share, below the root mount with id 21.
    mountInfo.write(QStringLiteral("21 1 0:32 / / rw - overlay overlay rw\n"
                                   "30 21 0:41 / %1 rw - fuse.sshfs owner@nas:/p rw\n")
                        .arg(share)
                        .toUtf8());
    mountInfo.close();
    VolumeSystem system;
    system.mountInfoPath = QFile::encodeName(table);
    system.networkLimit = 300ms;
    VolumeRig rig(VolumeRig::parts(system));

    // The link leads onto the share, where a look is still stuck.
    auto held = std::make_shared<std::binary_semaphore>(0);
    // The 10 ms pass while the look still waits on the semaphore, so run() gives no value and the
    // share counts as stuck. Even a result of 0 would be a value and fail the check. The lambda
    // holds its own reference, so the semaphore lives as long as the blocked look needs it.
    EXPECT_FALSE(Deadline::run<int>(QFile::encodeName(share), 10ms, [held] {
        held->acquire();
        return 0;
    }));
    QCoro::Task<MethodReply> pending = rig.macos.invokeMethod("file.pickFolder", ValueMap{{"start", link}});
    QFileDialog *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // The link itself lies outside the share, so the start has to be followed to its target before
    // the stuck mount can be noticed.
    EXPECT_EQ(dialog->directory().absolutePath(), QDir::homePath());
    dialog->reject();
    EXPECT_TRUE(test::runSync(std::move(pending)).value.isNull());
    // Released only after the dialog has been answered, so the share is stuck for the whole pick;
    // then the blocked look can end.
    held->release();
}

// Both ways of revealing a file are tried in turn: first with a file manager on the session bus,
// then without one. The file is never created, so only its path matters.
TEST(Reveal, FileManagerShowsTheFileElseItsFolderOpens) {
    QTemporaryDir dir;
    UrlCatcher catcher;
    // From here on every file URL that Qt is asked to open goes to the catcher and starts no
    // program.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    VolumeRig rig(VolumeRig::parts(VolumeSystem{}));
    const QString name = dir.filePath(QString("a b.jpg"));
    {
        // The mock lives only in this block; leaving it takes the name off the bus, which the
        // second half relies on.
        test::DBusMock fm("org.freedesktop.FileManager1",
                          {"--session", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1"});
        ASSERT_TRUE(fm.started);
        // "ass" is the signature of ShowItems: a list of URIs, then a startup id, which is
        // expected to be empty below.
        fm.mockCall("/org/freedesktop/FileManager1", "AddMethod", {"", "ShowItems", "ass", "", ""});
        const MethodReply reply = rig.call("file.reveal", ValueMap{{"path", name}});
        ASSERT_TRUE(reply.isSuccess());
        EXPECT_TRUE(reply.value.isNull());
        // A name that is not UTF-8 reaches the file manager byte for byte.
        test::runSync(revealInFileManager(QDBusConnection::sessionBus(), QFile::encodeName(dir.path()) + "/b\xff.jpg"));
        const QList<QVariantList> calls = fm.calls("/org/freedesktop/FileManager1", "ShowItems");
        ASSERT_EQ(calls.size(), 2);
        // The space is sent as %20 and the lone byte 0xff as %FF, so the URIs stay plain ASCII and
        // lose nothing of the name.
        EXPECT_EQ(calls[0], (QVariantList{QStringList{"file://" + dir.path() + "/a%20b.jpg"}, QString()}));
        EXPECT_EQ(calls[1], (QVariantList{QStringList{"file://" + dir.path() + "/b%FF.jpg"}, QString()}));
        EXPECT_TRUE(catcher.opened.isEmpty());
    }
    // No file manager on the bus: the folder opens instead.
    ASSERT_FALSE(test::nameOnBus("org.freedesktop.FileManager1"));
    const MethodReply reply = rig.call("file.reveal", ValueMap{{"path", name}});
    ASSERT_TRUE(reply.isSuccess());
    // The list holds exactly one URL, that of the parent folder and not of the file.
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});
    // The catcher is a local object, so the handler is removed before it goes out of scope.
    QDesktopServices::unsetUrlHandler("file");
}

#include "desktop_test.moc"
