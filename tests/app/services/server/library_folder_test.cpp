// The library routes over the real folder library of a generated Pictures tree:
// exact JSON, ids that need encoding, real thumbnails and originals.

#include "app/services/media/media_library.h"
#include "app/services/server/server_hooks.h"
#include "photolib/folder_photo_library.h"

#include "library_fixture.h"
#include "server_rig.h"
#include "tree.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;

namespace {

// The folder library, except that one asset's file goes away between its look-up and
// the request for its original, as when the user deletes a photo while another
// computer asks for it.
class VanishingOriginal : public photolib::FolderPhotoLibrary {
public:
    using FolderPhotoLibrary::FolderPhotoLibrary;
    // Compared with the requested id on each call. A test sets it midway, so requests made before
    // that get their file as usual.
    QString vanishing;

    // The base look-up runs to its end first, so the caller still receives a path although the
    // file behind it has just been removed. The id is taken by value, which keeps it valid in the
    // coroutine after the co_await.
    QCoro::Task<std::optional<QString>> originalFile(QString id) override {
        QCoro::Task<std::optional<QString>> asking = FolderPhotoLibrary::originalFile(id);
        std::optional<QString> path = co_await std::move(asking);
        if (path && id == vanishing)
            QFile::remove(*path);
        co_return path;
    }
};

// Encodes everything but unreserved characters, slashes and percent signs included: "b/one.jpg"
// becomes "b%2Fone.jpg", and "50%25 off+1.jpg" becomes "50%2525%20off%2B1.jpg".
QString encoded(const QString &id) { return QString::fromLatin1(QUrl::toPercentEncoding(id)); }

// Member order matters here: the environment overrides read m_home in their initialisers, so it
// comes first, and they are in force before SetUp builds the library. Destruction runs the other
// way, so the temporary folder goes last.
class LibraryFolder : public ::testing::Test {
protected:
    // Builds the whole tree before the library object exists, since watching is switched off, and
    // starts the server only after its hooks are installed. The file times are all different,
    // which makes the newest-first order in the expected JSON unambiguous.
    void SetUp() override {
        const QString pictures = m_home.path() + QStringLiteral("/Pictures");
        // Dates as the folder library reads them without EXIF: the file's time.
        const auto photo = [&](const QString &relative, int w, int h, qint64 time) {
            MediaMaker::image(pictures + u'/' + relative, w, h);
            // The time is set after the image is written, because writing would replace it with
            // the current time.
            MediaMaker::setMtime(pictures + u'/' + relative, time);
        };
        photo(QStringLiteral("b/one.jpg"), 120, 80, 1700000100);
        photo(QStringLiteral("A/say \"hi\".jpg"), 64, 48, 1700000200);
        // Orientation 6 means a quarter turn, so this 64 by 48 picture is expected in the JSON as
        // 48 wide and 64 high. Editing the tag changes the file, hence the second setMtime.
        MediaMaker::exif(pictures + QStringLiteral("/A/say \"hi\".jpg"), {QStringLiteral("set Exif.Image.Orientation Short 6")});
        MediaMaker::setMtime(pictures + QStringLiteral("/A/say \"hi\".jpg"), 1700000200);
        photo(QStringLiteral("2024/50%25 off+1.jpg"), 50, 50, 1700000300);
        photo(QStringLiteral("A/broken.jpg"), 200, 100, 1700000050);
        QFile broken(pictures + QStringLiteral("/A/broken.jpg"));
        // ReadWrite keeps the existing content, so the resize cuts a genuine JPEG down to its
        // first 300 bytes. A failed assertion here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(broken.open(QIODevice::ReadWrite));
        broken.resize(300); // the start of the header: the library cannot even read its size
        broken.close();
        // Set once the file is closed, so that no later write can move the time. This is the
        // oldest item, and it comes last in the listings.
        MediaMaker::setMtime(pictures + QStringLiteral("/A/broken.jpg"), 1700000050);
        MediaMaker::video(pictures + QStringLiteral("/clip.mp4"), 3);
        MediaMaker::setMtime(pictures + QStringLiteral("/clip.mp4"), 1700000400);
        // Neither this folder nor "notes" holds a photo or video. Both must be missing from the
        // album list, and asking for their assets must give an empty array.
        QDir().mkpath(pictures + QStringLiteral("/empty"));
        MediaMaker::write(pictures + QStringLiteral("/notes/notes.txt"), "not a photo");
        m_pictures = pictures;

        photolib::FolderPhotoLibrary::Options options;
        options.watch = false; // the root and cache come from MURNAVELLE_LIBRARY and the temporary home
        m_library = std::make_shared<VanishingOriginal>(options);
        m_media = std::make_unique<MediaLibrary>(m_library);
        m_rig = std::make_unique<ServerRig>(ServerRig::unstarted());
        // The hooks receive the media library by reference, so m_media has to outlive the server
        // in the rig.
        server::installServerHooks(m_rig->server(), *m_media);
        ReceiveServerApi::StartOptions start = ServerRig::openOptions();
        start.librarySharing = true;
        m_rig->start(start);
    }
    // Takes the server down while the media library, the folder library and the environment
    // overrides are all still in place.
    void TearDown() override { m_rig.reset(); }

    QTemporaryDir m_home;
    ScopedEnv m_homeEnv{"HOME", QFile::encodeName(m_home.path())};
    ScopedEnv m_cache{"XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.cache"))};
    ScopedEnv m_data{"XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.local/share"))};
    ScopedEnv m_config{"XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.config"))};
    ScopedEnv m_root{"MURNAVELLE_LIBRARY", QFile::encodeName(m_home.path() + QStringLiteral("/Pictures"))};
    QString m_pictures;
    std::shared_ptr<VanishingOriginal> m_library;
    std::unique_ptr<MediaLibrary> m_media;
    std::unique_ptr<ServerRig> m_rig;
};

// The root album has the id "/" and counts the whole tree: one in "2024", two in "A", one in "b"
// and clip.mp4 at the top, five together. Times come out in milliseconds, so a file time of
// 1700000400 is reported as 1700000400000.
TEST_F(LibraryFolder, AlbumsAndAssetsAsJson) {
    EXPECT_EQ(m_rig->curl("/api/library/albums").body,
              R"([{"id":"/","name":"Pictures","count":5,"all":true},)"
              R"({"id":"2024","name":"2024","count":1,"all":false},)"
              R"({"id":"A","name":"A","count":2,"all":false},)"
              R"({"id":"b","name":"b","count":1,"all":false}])");

    EXPECT_EQ(m_rig->curl("/api/library/assets?album=%2F").body,
              R"([{"id":"clip.mp4","name":"clip.mp4","type":"video","created":1700000400000,"width":64,"height":48,"duration":3},)"
              R"({"id":"2024/50%25 off+1.jpg","name":"50%25 off+1.jpg","type":"image","created":1700000300000,"width":50,"height":50},)"
              R"({"id":"A/say \"hi\".jpg","name":"say \"hi\".jpg","type":"image","created":1700000200000,"width":48,"height":64},)"
              R"({"id":"b/one.jpg","name":"one.jpg","type":"image","created":1700000100000,"width":120,"height":80},)"
              R"({"id":"A/broken.jpg","name":"broken.jpg","type":"image","created":1700000050000,"width":0,"height":0}])");
    // Pages count from zero: with one asset per page, page 0 of "A" would hold the newer "say hi"
    // picture, and page 1 holds broken.jpg.
    EXPECT_EQ(m_rig->curl("/api/library/assets?album=A&size=1&page=1").body,
              R"([{"id":"A/broken.jpg","name":"broken.jpg","type":"image","created":1700000050000,"width":0,"height":0}])");
    // Albums named from outside the root, or not there at all, hold nothing.
    for (const char *album : {"..%2Fx", "empty", "notes", "%2E%2E", "A%2F..%2Fb"}) {
        SCOPED_TRACE(album);
        // The names in the list are already percent-encoded and are passed on as they stand.
        // "A%2F..%2Fb" reads as "A/../b", which would lead to the real album "b" if the path were
        // resolved, yet the answer must still be empty.
        const CurlAnswer answer = m_rig->curl(QStringLiteral("/api/library/assets?album=") + QLatin1String(album));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "[]");
    }
}

TEST_F(LibraryFolder, ThumbnailsOfRealFiles) {
    // The name on disk really contains the characters "%25". One decoding too many would turn them
    // into "%" and miss the file.
    const QString odd = QStringLiteral("2024/50%25 off+1.jpg");
    const struct {
        QString path;
        int status;
        QByteArray body; // for refusals
    } rows[] = {
        {"/api/library/thumb/" + encoded(QStringLiteral("b/one.jpg")) + "?px=300", 200, {}},
        {"/api/library/thumb/b/one.jpg?px=300", 200, {}},
        // Decoded once: "%2525" is the id's "%25", "%2B" its "+".
        {"/api/library/thumb/" + encoded(odd) + "?px=300", 200, {}},
        // A raw "+" in a path is a plus, not a blank.
        {"/api/library/thumb/2024/50%2525%20off+1.jpg?px=300", 200, {}},
        // What a second decode, or "+" read as a blank, would look for.
        {"/api/library/thumb/" + encoded(QStringLiteral("2024/50% off+1.jpg")), 404, "no such asset"},
        {"/api/library/thumb/" + encoded(QStringLiteral("2024/50%25 off 1.jpg")), 404, "no such asset"},
        {"/api/library/thumb/A/broken.jpg", 404, "no thumbnail"},
        {"/api/library/thumb/notes/notes.txt", 404, "no such asset"},
        {"/api/library/thumb/" + encoded(QStringLiteral("../x.jpg")), 404, "no such asset"},
        {"/api/library/thumb/../Pictures/b/one.jpg", 404, "no such asset"},
        {"/api/library/thumb/" + encoded(m_pictures + QStringLiteral("/b/one.jpg")), 404, "no such asset"},
        {"/api/library/thumb/empty", 404, "no such asset"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        const CurlAnswer answer = m_rig->curl(row.path);
        EXPECT_EQ(answer.status, row.status);
        // Refusals are compared by their exact text, which tells an id the library does not know
        // ("no such asset") from a known file that yields no picture ("no thumbnail").
        if (row.status != 200) {
            EXPECT_EQ(answer.body, row.body);
            continue;
        }
        EXPECT_EQ(answer.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(answer.header("Cache-Control"), "private, max-age=3600");
        // The answer is saved and measured with an outside tool, so the bytes must be a readable
        // image and not merely carry the right header.
        const QString jpeg = m_rig->scratch(QStringLiteral("thumb.jpg"));
        MediaMaker::write(jpeg, answer.body);
        const QList<QByteArray> size = MediaMaker::run(QStringLiteral("vipsheader"), {"-f", "width", jpeg}).trimmed().split('\n');
        const int width = size.value(0).toInt();
        const int height = MediaMaker::run(QStringLiteral("vipsheader"), {"-f", "height", jpeg}).trimmed().toInt();
        // Only the bounds are checked: both sides must be above zero and within the requested 300
        // pixels. The sources are smaller than that, so the test passes whether or not they are
        // enlarged.
        EXPECT_GT(width, 0);
        EXPECT_LE(width, 300);
        EXPECT_GT(height, 0);
        EXPECT_LE(height, 300);
    }
}

// Each row pairs an id with the type and download name expected for it. The quotes in "say
// "hi".jpg" are left out of the name, since the header itself puts the name in quotes.
TEST_F(LibraryFolder, OriginalsStreamedWhole) {
    const struct {
        QString id;
        QByteArray type;
        QByteArray name;
    } rows[] = {
        {QStringLiteral("A/say \"hi\".jpg"), "image/jpeg", "say hi.jpg"},
        {QStringLiteral("clip.mp4"), "video/mp4", "clip.mp4"},
        {QStringLiteral("2024/50%25 off+1.jpg"), "image/jpeg", "50%25 off+1.jpg"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id.toStdString());
        const QString file = m_pictures + u'/' + row.id;
        const QString got = m_rig->scratch(QStringLiteral("original"));
        const CurlAnswer answer = m_rig->curl("/api/library/original/" + encoded(row.id));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Type"), row.type);
        EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(QFileInfo(file).size()));
        EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"" + row.name + '"');
        MediaMaker::write(got, answer.body);
        // Compares checksums of the received copy and the file on disk, so a failure prints two
        // short hashes instead of whole files.
        EXPECT_EQ(b3sum(got), b3sum(file));
    }

    // Both ends of a byte range are included, so 10-109 is 100 bytes, the same slice as mid(10,
    // 100) below.
    const CurlAnswer part = m_rig->curl("/api/library/original/" + encoded(QStringLiteral("A/say \"hi\".jpg")), {"-r", "10-109"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 100);
    QFile whole(m_pictures + QStringLiteral("/A/say \"hi\".jpg"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray original = whole.readAll();
    EXPECT_EQ(part.body, original.mid(10, 100));
    // Past the end: 416 with the size; a suffix: the last bytes.
    const QString sayHi = "/api/library/original/" + encoded(QStringLiteral("A/say \"hi\".jpg"));
    // Offsets start at zero, so the last valid one is size - 1 and a range starting at size is the
    // first that cannot be met.
    const CurlAnswer past = m_rig->curl(sayHi, {"-r", QStringLiteral("%1-").arg(original.size())});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes */" + QByteArray::number(original.size()));
    const CurlAnswer tail = m_rig->curl(sayHi, {"-r", "-7"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, original.right(7));

    // From here the look-up for this id succeeds and the file is deleted before the path reaches
    // the caller. That gives "original unavailable" rather than the answer for an unknown id.
    m_library->vanishing = QStringLiteral("b/one.jpg");
    const CurlAnswer gone = m_rig->curl("/api/library/original/b/one.jpg");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "original unavailable");
    const CurlAnswer unknown = m_rig->curl("/api/library/original/b/one.jpg");
    EXPECT_EQ(unknown.body, "no such asset") << "once gone, the library no longer knows it";
}

// The folder library's access is that of its folder: a root that cannot be read is
// refused. The first request asks once (nothing can change the answer here), and the
// refusal holds.
TEST(LibraryFolderAccess, AnUnreadableRootIsAskedOnceAndRefused) {
    QTemporaryDir home;
    ScopedEnv homeEnv("HOME", QFile::encodeName(home.path()));
    ScopedEnv cache("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/.cache")));
    // This folder is never created, which is what makes the root unreadable.
    ScopedEnv root("MURNAVELLE_LIBRARY", QFile::encodeName(home.path() + QStringLiteral("/no such folder")));
    photolib::FolderPhotoLibrary::Options options;
    options.watch = false;
    // Declared before the rig, so it is destroyed after the server that refers to it.
    MediaLibrary media(std::make_shared<photolib::FolderPhotoLibrary>(options));
    ServerRig rig(ServerRig::unstarted());
    server::installServerHooks(rig.server(), media);
    ReceiveServerApi::StartOptions start = ServerRig::openOptions();
    start.librarySharing = true;
    rig.start(start);

    // Access is checked before the asset: a.jpg does not exist, yet the answer is 403 and not 404.
    for (const char *route : {"/api/library/albums", "/api/library/thumb/a.jpg", "/api/library/assets?album=%2F"}) {
        SCOPED_TRACE(route);
        const CurlAnswer answer = rig.curl(QString::fromLatin1(route));
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, R"({"error":"photo access not granted"})");
    }
    // Counted after all three requests, so a second request that asked again would raise it to 2.
    EXPECT_EQ(serverLog().count("INFO a computer asked for the library; requesting photo access"), 1);
    EXPECT_EQ(media.permission(), photolib::PermissionState::denied);
}

} // namespace
