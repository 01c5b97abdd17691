#include "host/camera/download_file.h"

#include "mv_test/b3sum.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv::host::camera;

namespace {

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

using mv::test::b3sum;

QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
}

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
    EXPECT_FALSE(isPlainFileName(QString(QChar(0)) + "x"));
    for (const char *good : {"IMG_0001.JPG", "odd name é.jpg", "...", ".hidden", "a..b"})
        EXPECT_TRUE(isPlainFileName(QString::fromUtf8(good))) << good;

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
    ASSERT_TRUE(QFile::link(dir.filePath("target.bin"), dir.filePath("link.bin")));

    struct Case {
        QString dir, name, expected;
    };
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
    const QStringList before = entries(dir.path());
    struct Case {
        QString dir, name;
        QString error; // empty: any text
    };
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

    auto file = created(dir.path(), "flipped.jpg", [](char *data, std::size_t) { data[0] ^= 1; });
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("hello", 5));
    ASSERT_FALSE(file->finish().has_value());
    EXPECT_EQ(readAll(dir.filePath("flipped.jpg")), "iello");
    EXPECT_NE(file->hexDigest(), b3sum(dir.filePath("flipped.jpg")));
}

} // namespace
