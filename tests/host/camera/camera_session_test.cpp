/*
 * Runs the real libgphoto2 folder driver against a temporary folder, so sessions, walks and
 * downloads are tested without a device. The fixture writes the files and opens a session;
 * walkCamera() then turns that session into a Catalog, whose lookups are checked by path.
 * Downloads go straight through the session and need no catalog. The last test opens sessions of
 * its own that must fail.
 */
#include "host/camera/camera_catalog.h"
#include "host/camera/gphoto_platform.h"

#include "media_fixtures.h"
#include "tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using namespace mv::host::camera;
namespace fixtures = mv::test::fixtures;
using mv::test::MediaMaker;

namespace {

// Sorted so that the tests do not depend on the order in which the driver lists a folder.
QStringList sortedNames(const std::vector<CatalogItem> &items) {
    QStringList out;
    for (const auto &i : items)
        out << i.name;
    out.sort();
    return out;
}

// A folder served as a camera by libgphoto2's folder driver, opened and walked.
struct FolderCamera : ::testing::Test {
    QTemporaryDir root;
    QByteArray big, odd;
    std::unique_ptr<CameraSession> session;

    // A fatal failure in here keeps the test body from running, so the tests can use the session
    // without checking it.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath("DCIM/100TEST"));
        ASSERT_TRUE(QDir(root.path()).mkpath("MISC"));
        big = fixtures::markedJpeg(640, 480, Qt::blue);
        odd = fixtures::markedJpeg(64, 48, Qt::red);
        fixtures::writeFile(root.filePath("DCIM/100TEST/IMG_0001.JPG"), big);
        fixtures::writeFile(root.filePath(QStringLiteral("DCIM/100TEST/odd name é.jpg")), odd);
        fixtures::writeFile(root.filePath("DCIM/100TEST/notes.txt"), "not media");
        // A fixed modification time, so that the walk's mtime can be compared to the second.
        MediaMaker::setMtime(root.filePath("DCIM/100TEST/IMG_0001.JPG"), 1'600'000'000);

        DetectedCamera c;
        c.model = QStringLiteral("Directory Browse");
        // The folder driver takes its root folder from the port, after "disk:".
        c.port = QStringLiteral("disk:") + root.path();
        session = GphotoPlatform().makeSession(c);
        const auto error = session->open();
        ASSERT_FALSE(error.has_value()) << error->text.toStdString();
    }
};

TEST_F(FolderCamera, WalkCatalogsFoldersAndMediaFiles) {
    std::atomic<bool> stop{false};
    const WalkResult walk = walkCamera(*session, stop);
    ASSERT_FALSE(walk.error.has_value()) << walk.error->text.toStdString();
    ASSERT_TRUE(walk.catalog);
    const Catalog &catalog = *walk.catalog;

    // Only the first level: 100TEST is reached through DCIM.
    EXPECT_EQ(sortedNames(catalog.top()), (QStringList{"DCIM", "MISC"}));
    EXPECT_EQ(catalog.fileCount(), 2);
    const auto *files = catalog.folderContents(QStringLiteral("DCIM/100TEST"));
    ASSERT_TRUE(files);
    // The folder driver lists known media types only.
    EXPECT_EQ(sortedNames(*files), (QStringList{"IMG_0001.JPG", QStringLiteral("odd name é.jpg")}));

    // Extra slashes do no harm; a file or a missing piece is no folder.
    EXPECT_EQ(catalog.folderContents(QStringLiteral("/DCIM//100TEST/")), files);
    // An empty path means the top of the card.
    EXPECT_EQ(catalog.folderContents(QString()), &catalog.top());
    // A file, a name in the wrong case and an unknown name. Null differs from the empty list that
    // MISC gives below: no such folder, as against a folder with nothing in it.
    for (const char *path : {"DCIM/100TEST/IMG_0001.JPG", "DCIM/100test", "NOPE"})
        EXPECT_EQ(catalog.folderContents(QString::fromUtf8(path)), nullptr) << path;
    ASSERT_TRUE(catalog.folderContents(QStringLiteral("MISC")));
    EXPECT_TRUE(catalog.folderContents(QStringLiteral("MISC"))->empty());

    const CatalogItem *img = catalog.file(QStringLiteral("/DCIM/100TEST//IMG_0001.JPG"));
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->dir);
    EXPECT_EQ(img->size, big.size());
    EXPECT_EQ(img->mtime, 1'600'000'000);
    // A folder, the empty path, a file the driver does not list, and a bare name: file() wants the
    // whole path and does not search for a name.
    for (const char *path : {"DCIM/100TEST", "", "DCIM/100TEST/notes.txt", "IMG_0001.JPG"})
        EXPECT_EQ(catalog.file(QString::fromUtf8(path)), nullptr) << path;

    QStringList media;
    // folderPath comes without a leading or trailing slash, so one slash joins it to the name.
    for (const auto &m : catalog.media())
        media << m.folderPath + '/' + m.item->name;
    media.sort();
    EXPECT_EQ(media, (QStringList{"DCIM/100TEST/IMG_0001.JPG", QStringLiteral("DCIM/100TEST/odd name é.jpg")}));
}

TEST_F(FolderCamera, AStoppedWalkHandsNoCatalog) {
    // Already set when the walk begins. A stopped walk is no failure, so it gives neither a
    // catalog nor an error, and a caller has to tell this third outcome from the other two.
    std::atomic<bool> stop{true};
    const WalkResult walk = walkCamera(*session, stop);
    EXPECT_FALSE(walk.catalog);
    EXPECT_FALSE(walk.error.has_value());
}

TEST_F(FolderCamera, AddedFilesJoinACopyOfTheCatalog) {
    std::atomic<bool> stop{false};
    const auto before = walkCamera(*session, stop).catalog;
    ASSERT_TRUE(before);
    // The folder 101NEW is not on the card: withFile() adds it along with the file. The count goes
    // from 2 to 3 in the copy, while `before` keeps its 2.
    const Catalog after = before->withFile(QStringLiteral("/DCIM/101NEW/IMG_0002.JPG"), {123, 1'700'000'000, 0, 0});
    EXPECT_EQ(before->fileCount(), 2);
    EXPECT_EQ(after.fileCount(), 3);
    ASSERT_TRUE(after.file(QStringLiteral("DCIM/101NEW/IMG_0002.JPG")));
    EXPECT_EQ(after.file(QStringLiteral("DCIM/101NEW/IMG_0002.JPG"))->size, 123);
    // Already there, or under a file: unchanged.
    EXPECT_EQ(after.withFile(QStringLiteral("/DCIM/101NEW/IMG_0002.JPG"), {}).fileCount(), 3);
    EXPECT_EQ(after.withFile(QStringLiteral("/DCIM/100TEST/IMG_0001.JPG/x.jpg"), {}).fileCount(), 3);
}

TEST_F(FolderCamera, DownloadStreamsTheBytesAndStopsOnRefusalOrCancel) {
    std::atomic<bool> cancelled{false};
    QByteArray got;
    int chunks = 0;
    // The driver may hand the file over in several pieces, so the sink appends and the test asks
    // for at least one chunk, not for a certain number.
    auto error = session->download(QStringLiteral("/DCIM/100TEST"), QStringLiteral("IMG_0001.JPG"),
                                   [&](const char *d, std::size_t n) {
                                       got.append(d, qsizetype(n));
                                       ++chunks;
                                       return true;
                                   },
                                   cancelled);
    ASSERT_FALSE(error.has_value()) << error->text.toStdString();
    EXPECT_EQ(got, big);
    EXPECT_GE(chunks, 1);

    // The folder driver reports success although the sink refused: the session does not.
    error = session->download(QStringLiteral("/DCIM/100TEST"), QStringLiteral("IMG_0001.JPG"),
                              [](const char *, std::size_t) { return false; }, cancelled);
    EXPECT_TRUE(error.has_value());

    // Set before the call, so the download has to notice it without the sink refusing anything.
    cancelled = true;
    bool wrote = false;
    error = session->download(QStringLiteral("/DCIM/100TEST"), QStringLiteral("odd name é.jpg"),
                              [&](const char *, std::size_t) {
                                  wrote = true;
                                  return true;
                              },
                              cancelled);
    EXPECT_TRUE(error.has_value());

    // Cleared again, so that the error below can only come from the missing file.
    cancelled = false;
    error = session->download(QStringLiteral("/DCIM/100TEST"), QStringLiteral("missing.jpg"),
                              [](const char *, std::size_t) { return true; }, cancelled);
    EXPECT_TRUE(error.has_value());
}

TEST_F(FolderCamera, HasStorageAndNoPreviews) {
    EXPECT_TRUE(session->hasStorage());
    EXPECT_FALSE(session->canPreview());
    // An absent preview is an ordinary answer, as canPreview() has already said no.
    EXPECT_FALSE(session->preview(QStringLiteral("/DCIM/100TEST"), QStringLiteral("IMG_0001.JPG")).has_value());
    EXPECT_FALSE(session->close().has_value());
}

TEST(GphotoPlatform, OpeningAnUnknownPortOrModelFails) {
    QTemporaryDir root;
    struct Case {
        const char *model;
        QString port;
    };
    // Each case has one wrong half: a known model on a port that is not there, then an existing
    // folder with a model libgphoto2 does not know.
    for (const Case &c : {Case{"USB PTP Class Camera", QStringLiteral("usb:999,999")},
                          Case{"No Such Camera 9000", QStringLiteral("disk:") + root.path()}}) {
        DetectedCamera d;
        d.model = QString::fromLatin1(c.model);
        d.port = c.port;
        // makeSession() hands out a session even for these; the failure shows in open(). The error
        // is held by value and so outlives the temporary session.
        const auto error = GphotoPlatform().makeSession(d)->open();
        ASSERT_TRUE(error.has_value()) << c.model;
        // libgphoto2's error codes are negative, with 0 for success.
        EXPECT_LT(error->code, 0);
        EXPECT_FALSE(error->text.isEmpty());
    }
}

} // namespace
