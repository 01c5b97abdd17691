/*
 * Checks how DownloadFile puts a file on disk: create() picks the name, write() adds bytes and
 * hashes them, finish() syncs and gives the file its name, and discard() or destruction before
 * finish() drops it. The tests work in temporary folders and look at the entries left there, at
 * the contents and at the digest, which b3sum confirms. Two seams step in from outside: one alters
 * bytes on their way to the disk, the other stands in for the syncs.
 */
#include "host/camera/download_file.h"

#include "mv_test/b3sum.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mv::host::camera;

namespace {

// The marker text keeps a missing file from passing for an empty one where a test expects "".
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

using mv::test::b3sum;

// System brings in dangling links and FIFOs, Hidden the names with a leading dot; without them a
// leftover of that sort would go unseen.
QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
}

// Reports create()'s error text and returns null. ADD_FAILURE does not end the test, so callers
// assert on the pointer before they use it.
std::unique_ptr<DownloadFile> created(const QString &dir, const QString &name, DownloadFile::WriteSeam seam = {}) {
    auto made = DownloadFile::create(dir, name, std::move(seam));
    if (auto *error = std::get_if<QString>(&made)) {
        ADD_FAILURE() << error->toStdString();
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<DownloadFile>>(made));
}

TEST(DownloadFile, NamesAreOneSegmentAndNumberedBeforeTheExtension) {
    for (const char *bad : {"", ".", "..", "../x.jpg", "a/b.jpg", "/abs.jpg", "tab\there.jpg", "bell\a.jpg", "del\x7f"})
        EXPECT_FALSE(isPlainFileName(QString::fromUtf8(bad))) << bad;
    // Built from a QChar because a C string would end at the null character.
    EXPECT_FALSE(isPlainFileName(QString(QChar(0)) + "x"));
    // Only "." and ".." are special: three dots, a leading dot or two dots inside a name make an
    // ordinary file name.
    for (const char *good : {"IMG_0001.JPG", "odd name é.jpg", "...", ".hidden", "a..b"})
        EXPECT_TRUE(isPlainFileName(QString::fromUtf8(good))) << good;

    // The number goes before the last dot, so "archive.tar.gz" splits into "archive.tar" and
    // ".gz". A dot at the very start begins no extension, and ".hidden" gets its number at the
    // end.
    EXPECT_EQ(numberedName("IMG.JPG", 1), "IMG-1.JPG");
    EXPECT_EQ(numberedName("archive.tar.gz", 2), "archive.tar-2.gz");
    EXPECT_EQ(numberedName("README", 3), "README-3");
    EXPECT_EQ(numberedName(".hidden", 1), ".hidden-1");
}

TEST(DownloadFile, WritesHashesAndNeverReplacesOrFollows) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile::copy(QStringLiteral("/bin/true"), dir.filePath("taken.bin"));
    const QByteArray old = readAll(dir.filePath("taken.bin"));
    // target.bin does not exist, so the link dangles. An existence check that follows links would
    // take the name link.bin for free.
    ASSERT_TRUE(QFile::link(dir.filePath("target.bin"), dir.filePath("link.bin")));

    struct Case {
        QString dir, name, expected;
    };
    // The order matters: the cases share one folder, and the second "taken.bin" gets number 2
    // because the first has used number 1.
    const std::vector<Case> cases = {
        {dir.path(), "fresh.jpg", dir.path() + "/fresh.jpg"},
        {dir.path() + "//", "fresh2.jpg", dir.path() + "/fresh2.jpg"},
        {dir.path(), "taken.bin", dir.path() + "/taken-1.bin"},
        {dir.path(), "taken.bin", dir.path() + "/taken-2.bin"},
        // A dangling link's target is never created.
        {dir.path(), "link.bin", dir.path() + "/link-1.bin"},
    };
    QByteArray bytes(200'000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    for (const Case &c : cases) {
        auto file = created(c.dir, c.name);
        ASSERT_TRUE(file);
        const QStringList before = entries(dir.path());
        // 200'000 bytes in steps of 65'536 make three full chunks and a last one of 3'392, so the
        // digest is built up over several writes.
        for (qsizetype at = 0; at < bytes.size(); at += 65536)
            ASSERT_TRUE(file->write(bytes.constData() + at, std::size_t(std::min<qsizetype>(65536, bytes.size() - at))));
        // Nothing carries a name until the file is complete and synced.
        EXPECT_EQ(entries(dir.path()), before);
        EXPECT_FALSE(file->finish().has_value());
        EXPECT_EQ(file->path(), c.expected);
        EXPECT_EQ(file->written(), bytes.size());
        EXPECT_EQ(readAll(c.expected), bytes);
        EXPECT_EQ(file->hexDigest(), b3sum(c.expected));
    }
    EXPECT_EQ(readAll(dir.filePath("taken.bin")), old);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("target.bin")));
    EXPECT_EQ(QFileInfo(dir.filePath("link.bin")).symLinkTarget(), dir.filePath("target.bin"));
}

TEST(DownloadFile, RefusedRequestsCreateNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile::copy(QStringLiteral("/bin/true"), dir.filePath("a-file"));
    // Holds just "a-file"; the same list afterwards shows that no refused request left anything
    // behind.
    const QStringList before = entries(dir.path());
    struct Case {
        QString dir, name;
        QString error; // empty: any text
    };
    // Two bad names, then three bad folders: a relative path, one that is missing and so must not
    // be created, and a file where a folder is needed.
    for (const Case &c : {Case{dir.path(), "../x.jpg", "Invalid file name"}, Case{dir.path(), "", "Invalid file name"},
                          Case{"relative/folder", "x.jpg", ""}, Case{dir.filePath("missing"), "x.jpg", ""},
                          Case{dir.filePath("a-file"), "x.jpg", ""}}) {
        auto made = DownloadFile::create(c.dir, c.name);
        ASSERT_TRUE(std::holds_alternative<QString>(made)) << c.dir.toStdString() << " " << c.name.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_EQ(std::get<QString>(made), c.error);
        }
        EXPECT_FALSE(std::get<QString>(made).isEmpty());
    }
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing")));
}

TEST(DownloadFile, DiscardRemovesTheFileAndASeamChangesOnlyTheWrittenBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        auto file = created(dir.path(), "gone.jpg");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("abc", 3));
        file->discard();
    }
    {
        // Dropped unfinished: removed as well.
        auto file = created(dir.path(), "dropped.jpg");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("abc", 3));
    }
    EXPECT_TRUE(entries(dir.path()).isEmpty());

    // Flips the lowest bit of each chunk's first byte: 'h' is 0x68 and becomes 0x69, 'i'.
    auto file = created(dir.path(), "flipped.jpg", [](char *data, std::size_t) { data[0] ^= 1; });
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("hello", 5));
    ASSERT_FALSE(file->finish().has_value());
    EXPECT_EQ(readAll(dir.filePath("flipped.jpg")), "iello");
    // The digest stands for the bytes the caller handed in, not those that reached the disk, which
    // is how a copy damaged on the way can be told from a good one.
    EXPECT_NE(file->hexDigest(), b3sum(dir.filePath("flipped.jpg")));
}

// A caller's partial (made first, held locked, its name as long as a name can be) is
// filled in place: the same file, still locked, nothing beside it; a link or a FIFO at
// the name is refused, and a name with nothing there is made as usual.
TEST(DownloadFile, FillWritesIntoTheCallersOwnFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 1 + 235 + 19 = 255 bytes, which leaves no room for a number or a suffix: a fill that went
    // through a second, longer name would fail here.
    const QString longest = "." + QString(235, QChar('p')) + ".murnavelle-partial";
    ASSERT_EQ(QFile::encodeName(longest).size(), 255); // NAME_MAX
    const QByteArray path = QFile::encodeName(dir.filePath(longest));
    const int held = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so it lasts until `held` is closed and only
    // holds for this very file, not for another one put at its name.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(held, "stale", 5), 5);

    auto file = [&] {
        auto made = DownloadFile::create(dir.path(), longest, {}, DownloadFile::Existing::fill);
        // The text is only fetched when the check fails, so std::get does not throw on success.
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DownloadFile>>(made))
            << std::get<QString>(made).toStdString();
        return std::holds_alternative<QString>(made) ? nullptr
                                                     : std::move(std::get<std::unique_ptr<DownloadFile>>(made));
    }();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("photo", 5));
    ASSERT_FALSE(file->finish().has_value());
    EXPECT_EQ(file->path(), dir.filePath(longest));
    EXPECT_EQ(entries(dir.path()), QStringList{longest});
    struct stat named {}, mine {};
    ASSERT_EQ(::stat(path.constData(), &named), 0);
    ASSERT_EQ(::fstat(held, &mine), 0);
    // The same inode as the descriptor opened at the start: the file was written in place, not
    // replaced by a rename.
    EXPECT_EQ(named.st_ino, mine.st_ino);
    EXPECT_EQ(readAll(dir.filePath(longest)), "photo");
    // A second open makes its own file description, so the lock conflicts even within one process.
    const int other = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the owner's lock went with its file";
    ::close(other);

    // A failed fill leaves the owner's file, empty, for the owner to drop.
    {
        auto again = DownloadFile::create(dir.path(), longest, {}, DownloadFile::Existing::fill);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DownloadFile>>(again));
        ASSERT_TRUE(std::get<std::unique_ptr<DownloadFile>>(again)->write("cut", 3));
    }
    EXPECT_EQ(entries(dir.path()), QStringList{longest});
    // An empty result also shows that the file is still there, as a missing one would read as
    // "<unreadable>".
    EXPECT_EQ(readAll(dir.filePath(longest)), "");
    ::close(held);

    ASSERT_TRUE(QFile::link(dir.filePath("outside.jpg"), dir.filePath("link.jpg")));
    // Opening a FIFO for writing waits for a reader unless it is non-blocking, so a fill that
    // opened it plainly would hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo.jpg")).constData(), 0600), 0);
    for (const char *refused : {"link.jpg", "fifo.jpg"}) {
        auto made = DownloadFile::create(dir.path(), refused, {}, DownloadFile::Existing::fill);
        ASSERT_TRUE(std::holds_alternative<QString>(made)) << refused;
        EXPECT_EQ(std::get<QString>(made), "Not a file: " + dir.filePath(refused));
    }
    // The refused link was not followed either: its target still does not exist.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("outside.jpg")));

    auto fresh = DownloadFile::create(dir.path(), "fresh.jpg", {}, DownloadFile::Existing::fill);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DownloadFile>>(fresh));
    DownloadFile &made = *std::get<std::unique_ptr<DownloadFile>>(fresh);
    ASSERT_TRUE(made.write("new", 3));
    ASSERT_FALSE(made.finish().has_value());
    EXPECT_EQ(readAll(dir.filePath("fresh.jpg")), "new");
}

} // namespace

// The bytes are synced before the file has a name, the name's link after, and the
// folder last. A sync that fails at any of those steps fails the download, and the
// name it may already have got goes with discard(): the next try starts over instead
// of finding a copy whose name may not survive a power cut.
TEST(DownloadFile, SyncsInOrderAndAFailedSyncLeavesNoName) {
    // One sync as the seam saw it: on the folder or the file, and whether the name was there yet.
    struct Step {
        bool folder;
        bool named; // whether the file had its name when the sync ran
        bool operator==(const Step &) const = default;
    };
    const std::vector<Step> order = {{false, false}, {false, true}, {true, true}};
    // -1 is the run without a failure; 0, 1 and 2 each make that one sync fail, in a new folder
    // every time.
    for (int failing = -1; failing < int(order.size()); ++failing) {
        SCOPED_TRACE(failing < 0 ? std::string("no failure") : "sync " + std::to_string(failing) + " fails");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        auto file = created(dir.path(), "IMG_0001.JPG");
        ASSERT_TRUE(file);
        std::vector<Step> seen;
        // Takes the place of the sync and returns 0 or an errno value. The name is looked up at
        // the moment of the call, which is what ties each sync to its place in the order.
        file->setSyncSeam([&](int fd, bool folder) {
            seen.push_back({folder, QFileInfo::exists(dir.filePath("IMG_0001.JPG"))});
            // size() - 1 is the index of the current call, as it has just been recorded. With
            // failing = 1 the first sync runs for real and the second returns EIO; -1 matches no
            // call.
            if (int(seen.size()) - 1 == failing)
                return EIO;
            return ::fsync(fd) == 0 ? 0 : errno;
        });
        ASSERT_TRUE(file->write("photo", 5));
        const std::optional<QString> failure = file->finish();
        if (failing < 0) {
            EXPECT_FALSE(failure.has_value()) << failure->toStdString();
            EXPECT_EQ(seen, order);
            EXPECT_EQ(readAll(dir.filePath("IMG_0001.JPG")), "photo");
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_TRUE(failure->contains(QString::fromLocal8Bit(std::strerror(EIO)))) << failure->toStdString();
        // Up to and including the failed step the order is the usual one: for failing = 1 the
        // first two entries are compared.
        EXPECT_EQ(std::vector<Step>(seen.begin(), seen.begin() + failing + 1),
                  std::vector<Step>(order.begin(), order.begin() + failing + 1));
        EXPECT_EQ(int(seen.size()), failing + 1) << "no sync after the failed one";
        // With failing = 0 the file has no name yet; with 1 or 2 it already has one, and discard()
        // must take it away again.
        file->discard();
        EXPECT_TRUE(entries(dir.path()).isEmpty()) << entries(dir.path()).join(", ").toStdString();
    }
}
