// The Trash mover against real folders: a missing or broken data folder, names already
// taken, names that need escaping, and a second file system (a private tmpfs in a
// mount namespace of a child process, where the system lets a test make one).

#include "library_fixture.h"
#include "tree.h"

#include "photolib/trash.h"
#include "mv_test/native_temp_dir.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace mv::photolib;
using mv::test::MediaMaker;
using mv::test::TemporaryHome;

namespace {

QByteArray readAll(const QString &path) {
    return mv::test::readNative(QFile::encodeName(path));
}

int modeOf(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The Path= and DeletionDate= of a .trashinfo.
struct Info {
    QByteArray path;
    QByteArray date;
};

Info infoOf(const QString &file) {
    Info info;
    const QList<QByteArray> lines = readAll(file).split('\n');
    if (lines.value(0) != "[Trash Info]")
        return info;
    for (const QByteArray &line : lines) {
        if (line.startsWith("Path="))
            info.path = line.mid(5);
        else if (line.startsWith("DeletionDate="))
            info.date = line.mid(13);
    }
    return info;
}

bool isLocalIsoTime(const QByteArray &date) {
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
    return form.match(QString::fromLatin1(date)).hasMatch();
}

QString photoIn(const QString &folder, const QString &name, const QByteArray &bytes) {
    const QString path = folder + u'/' + name;
    MediaMaker::write(path, bytes);
    return path;
}

} // namespace

TEST(Trash, TheHomeTrashIsMadeWhereTheDataFolderSays) {
    struct Case {
        const char *what;
        std::optional<QString> dataHome; // below the temporary folder; none: unset
        QString trash;                   // where the Trash lands, below the temporary folder
    };
    for (const Case &c : QList<Case>{{"data folder missing", QStringLiteral("/data/not-yet"), QStringLiteral("/data/not-yet/Trash")},
                                     {"data folder unset", std::nullopt, QStringLiteral("/home/.local/share/Trash")},
                                     {"data folder relative", QStringLiteral("relative/share"), QStringLiteral("/home/.local/share/Trash")}}) {
        SCOPED_TRACE(c.what);
        mv::test::NativeTempDir dir;
        std::optional<QByteArray> data;
        if (c.dataHome)
            data = c.dataHome->startsWith(u'/') ? QFile::encodeName(dir.path() + *c.dataHome) : c.dataHome->toUtf8();
        TemporaryHome home(dir.path() + QStringLiteral("/home"), data);
        const QString photo = photoIn(dir.path() + QStringLiteral("/pics"), QStringLiteral("IMG 1%.JPG"), "photo bytes");
        const Trash trash;
        EXPECT_EQ(trash.homeTrash(), QFile::encodeName(dir.path() + c.trash));
        EXPECT_EQ(trash.moveToTrash(QFile::encodeName(photo)), std::nullopt);
        const QString root = dir.path() + c.trash;
        EXPECT_FALSE(QFile::exists(photo));
        EXPECT_EQ(readAll(root + QStringLiteral("/files/IMG 1%.JPG")), "photo bytes");
        const Info info = infoOf(root + QStringLiteral("/info/IMG 1%.JPG.trashinfo"));
        EXPECT_EQ(info.path, QFile::encodeName(dir.path()).replace(' ', "%20") + "/pics/IMG%201%25.JPG");
        EXPECT_TRUE(isLocalIsoTime(info.date)) << info.date.toStdString();
        for (const char *folder : {"", "/files", "/info"})
            EXPECT_EQ(modeOf(root + QLatin1String(folder)), 0700) << folder;
        EXPECT_TRUE(home.strays().isEmpty());
    }
}

TEST(Trash, NoUsableTrashLeavesThePhotoWhereItWas) {
    mv::test::NativeTempDir dir;
    // The data folder is a regular file: no Trash can be made below it.
    MediaMaker::write(dir.path() + QStringLiteral("/data"), "not a folder");
    TemporaryHome home(dir.path() + QStringLiteral("/home"), QFile::encodeName(dir.path() + QStringLiteral("/data")));
    const QString photo = photoIn(dir.path() + QStringLiteral("/pics"), QStringLiteral("IMG_0001.JPG"), "photo bytes");
    const std::optional<QString> error = Trash().moveToTrash(QFile::encodeName(photo));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("/data/Trash"))) << error->toStdString();
    EXPECT_EQ(readAll(photo), "photo bytes");
    EXPECT_EQ(readAll(dir.path() + QStringLiteral("/data")), "not a folder");
    EXPECT_TRUE(home.strays().isEmpty()) << home.strays().join(u' ').toStdString();
    // A file that is not there is an error too, not a success.
    EXPECT_TRUE(Trash().moveToTrash(QFile::encodeName(dir.path() + QStringLiteral("/pics/missing.jpg"))).has_value());
}

TEST(Trash, NamesAlreadyInTheTrashAreKept) {
    mv::test::NativeTempDir dir;
    const QString data = dir.path() + QStringLiteral("/data");
    TemporaryHome home(dir.path() + QStringLiteral("/home"), QFile::encodeName(data));
    const QString trash = data + QStringLiteral("/Trash");
    // Trashed before, and a file some other program left without its .trashinfo.
    ASSERT_EQ(Trash().moveToTrash(QFile::encodeName(photoIn(dir.path() + QStringLiteral("/a"), QStringLiteral("IMG_0001.JPG"), "first"))), std::nullopt);
    MediaMaker::write(trash + QStringLiteral("/files/IMG_0001.2.JPG"), "stray");
    const QString second = photoIn(dir.path() + QStringLiteral("/b"), QStringLiteral("IMG_0001.JPG"), "second");
    ASSERT_EQ(Trash().moveToTrash(QFile::encodeName(second)), std::nullopt);
    EXPECT_EQ(readAll(trash + QStringLiteral("/files/IMG_0001.JPG")), "first");
    EXPECT_EQ(readAll(trash + QStringLiteral("/files/IMG_0001.2.JPG")), "stray");
    EXPECT_EQ(readAll(trash + QStringLiteral("/files/IMG_0001.3.JPG")), "second");
    EXPECT_TRUE(infoOf(trash + QStringLiteral("/info/IMG_0001.3.JPG.trashinfo")).path.endsWith("/b/IMG_0001.JPG"));
    EXPECT_FALSE(QFile::exists(trash + QStringLiteral("/info/IMG_0001.2.JPG.trashinfo")));

    // A name as long as names go keeps its extension; its .trashinfo still fits.
    const QString longName = QString(251, u'n') + QStringLiteral(".JPG");
    const QString longPhoto = photoIn(dir.path() + QStringLiteral("/c"), longName, "long");
    ASSERT_EQ(Trash().moveToTrash(QFile::encodeName(longPhoto)), std::nullopt);
    const QStringList infos = QDir(trash + QStringLiteral("/info")).entryList({QStringLiteral("nnn*")});
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0].size(), 255);
    const QString kept = infos[0].chopped(int(qstrlen(".trashinfo")));
    EXPECT_TRUE(kept.endsWith(QStringLiteral(".JPG")));
    EXPECT_EQ(readAll(trash + QStringLiteral("/files/") + kept), "long");
    EXPECT_TRUE(infoOf(trash + QStringLiteral("/info/") + infos[0]).path.endsWith(QFile::encodeName(longName)));

    // Bytes that are not text, and control characters, are escaped in Path=.
    const QByteArray odd = QFile::encodeName(dir.path()) + "/d/new\nline\xff.jpg";
    MediaMaker::write(dir.path() + QStringLiteral("/d/plain"), "odd");
    ASSERT_EQ(::rename(QFile::encodeName(dir.path() + QStringLiteral("/d/plain")).constData(), odd.constData()), 0);
    ASSERT_EQ(Trash().moveToTrash(odd), std::nullopt);
    EXPECT_EQ(mv::test::readNative(QFile::encodeName(trash) + "/files/new\nline\xff.jpg"), "odd");
    const QByteArray content = mv::test::readNative(QFile::encodeName(trash) + "/info/new\nline\xff.jpg.trashinfo");
    EXPECT_TRUE(content.contains("/d/new%0Aline%FF.jpg\n")) << content.toStdString();
    EXPECT_TRUE(home.strays().isEmpty());
}

// Runs in the child that the next test starts inside its own mount namespace, with a
// fresh tmpfs at MV_TRASH_MOUNT and the home on the test's own file system.
TEST(Trash, OnAnotherFileSystemChild) {
    const QByteArray mount = qgetenv("MV_TRASH_MOUNT");
    if (mount.isEmpty())
        GTEST_SKIP() << "runs only inside TrashOnAnotherFileSystem's mount namespace";
    const QString top = QFile::decodeName(mount);
    const QString uid = QString::number(::getuid());
    const QString homeTrash = QFile::decodeName(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Trash");
    auto clear = [&] {
        for (const QString &name : QDir(top).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString path = top + u'/' + name;
            if (QFileInfo(path).isSymLink() || QFileInfo(path).isFile())
                QFile::remove(path);
            else
                QDir(path).removeRecursively();
        }
    };
    struct Case {
        const char *what;
        std::function<void()> prepare;
        QString trash; // below the mount; empty: none can be used
    };
    const QList<Case> cases = {
        {"no shared Trash: one of the user's own", [] {}, QStringLiteral("/.Trash-") + uid},
        {"a shared Trash with the sticky bit", [&] {
             QDir().mkpath(top + QStringLiteral("/.Trash"));
             ::chmod(QFile::encodeName(top + QStringLiteral("/.Trash")).constData(), 01777);
         }, QStringLiteral("/.Trash/") + uid},
        {"a shared Trash without the sticky bit is not used", [&] {
             QDir().mkpath(top + QStringLiteral("/.Trash"));
             ::chmod(QFile::encodeName(top + QStringLiteral("/.Trash")).constData(), 0777);
         }, QStringLiteral("/.Trash-") + uid},
        {"a shared Trash that is a link is not used", [&] {
             QDir().mkpath(top + QStringLiteral("/elsewhere"));
             ::chmod(QFile::encodeName(top + QStringLiteral("/elsewhere")).constData(), 01777);
             QFile::link(top + QStringLiteral("/elsewhere"), top + QStringLiteral("/.Trash"));
         }, QStringLiteral("/.Trash-") + uid},
        {"no Trash can be made", [&] { MediaMaker::write(top + QStringLiteral("/.Trash-") + uid, "in the way"); }, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        c.prepare();
        const QString photo = photoIn(top + QStringLiteral("/pics/2024"), QStringLiteral("IMG_0001.JPG"), "on tmpfs");
        const std::optional<QString> error = Trash().moveToTrash(QFile::encodeName(photo));
        if (c.trash.isEmpty()) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(readAll(photo), "on tmpfs");
            continue;
        }
        ASSERT_EQ(error, std::nullopt);
        EXPECT_FALSE(QFile::exists(photo));
        const QString trash = top + c.trash;
        EXPECT_EQ(readAll(trash + QStringLiteral("/files/IMG_0001.JPG")), "on tmpfs");
        // On a removable or other file system the path is kept relative to its top.
        EXPECT_EQ(infoOf(trash + QStringLiteral("/info/IMG_0001.JPG.trashinfo")).path, "pics/2024/IMG_0001.JPG");
        EXPECT_EQ(modeOf(trash), 0700);
    }
    EXPECT_FALSE(QFileInfo::exists(homeTrash + QStringLiteral("/files/IMG_0001.JPG")));
}

TEST(Trash, OnAnotherFileSystem) {
    mv::test::NativeTempDir dir;
    TemporaryHome home(dir.path() + QStringLiteral("/home"), QFile::encodeName(dir.path() + QStringLiteral("/data")));
    const QString mount = dir.path() + QStringLiteral("/mnt");
    QDir().mkpath(mount);
    const QString started = dir.path() + QStringLiteral("/child-started");
    // The child mounts a tmpfs in a mount namespace of its own (as root, or as the
    // user mapped to root in a user namespace) and runs the test above there.
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MV_TRASH_MOUNT"), mount);
    child.setProcessEnvironment(env);
    const QString script = QStringLiteral("mount -t tmpfs -o mode=0755 none \"$1\" && touch \"$2\" && exec \"$3\" "
                                          "--gtest_filter=Trash.OnAnotherFileSystemChild");
    const QStringList command{QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                              QStringLiteral("sh"), mount, started, QCoreApplication::applicationFilePath()};
    // As root a mount namespace is enough; elsewhere (or where root may not make one)
    // a user namespace maps the user to root inside it.
    QList<QStringList> ways;
    if (::geteuid() == 0)
        ways.append(command);
    ways.append(QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user")} + command);
    QByteArray output;
    bool finished = false;
    for (const QStringList &args : ways) {
        child.start(QStringLiteral("unshare"), args);
        if (!child.waitForStarted())
            GTEST_SKIP() << "unshare cannot be run: " << child.errorString().toStdString();
        finished = child.waitForFinished(120000);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        output += child.readAll();
        if (QFile::exists(started))
            break;
    }
    if (!QFile::exists(started))
        GTEST_SKIP() << "no private tmpfs can be mounted here: " << output.toStdString();
    ASSERT_TRUE(finished);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    // The mount went with the namespace: nothing of it is left here.
    EXPECT_TRUE(QDir(mount).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_TRUE(home.strays().isEmpty());
}
