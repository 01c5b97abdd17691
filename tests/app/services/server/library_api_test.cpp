// The library routes on the real server over a recording fake library: the guard
// (sharing, the one question for photo access, failures), the bounds of the query
// values as the library receives them, and the answers' shapes.

#include "app/services/media/media_library.h"
#include "app/services/server/library_api.h"
#include "app/services/server/server_hooks.h"

#include "mv_test/fake_photo_library.h"
#include "server_rig.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using photolib::Asset;
using photolib::AssetType;
using photolib::FakePhotoLibrary;
using photolib::PermissionState;

namespace {

// One working request for each route, all for items the rig below puts into the fake. Tests rely
// on the order, with albums first and assets second, and on the number of entries.
const QStringList kRoutes = {"/api/library/albums", "/api/library/assets?album=all", "/api/library/thumb/p1",
                             "/api/library/original/p1"};

Asset asset(const QString &id, qint64 createdSeconds, AssetType type = AssetType::image) {
    Asset a;
    a.id = id;
    a.title = id + QStringLiteral(".jpg");
    a.type = type;
    a.width = 40;
    a.height = 30;
    // The library counts in microseconds, while the answers give milliseconds: 1700000000 seconds
    // go out as 1700000000000.
    a.createdUs = createdSeconds * 1'000'000;
    return a;
}

// A recording fake behind the program's hooks on a loopback server. The server goes
// before the library it reads.
struct LibraryRig {
    // `media` can take the fake here because `fake` is declared first and its initialiser has
    // already run.
    explicit LibraryRig(bool sharing, PermissionState state = PermissionState::authorized) : media(fake) {
        fake->setPermission(state);
        fake->addAlbum(QStringLiteral("all"), QStringLiteral("Pictures"), true);
        fake->addAlbum(QStringLiteral("trip"), QStringLiteral("trip"));
        // Gets no items, so that the list of albums has one to leave out.
        fake->addAlbum(QStringLiteral("Empty"), QStringLiteral("Empty"));
        fake->addAsset(asset(QStringLiteral("p1"), 1700000000), {QStringLiteral("trip")});
        // The length of 10 takes in the literal's closing zero after its nine bytes, so the check
        // of the answer also covers a zero byte.
        fake->setThumbnail(QStringLiteral("p1"), QByteArray("\xff\xd8 a jpeg", 10));
        fake->setFile(QStringLiteral("p1"), rig.scratch(QStringLiteral("p1.jpg")));
        writeRandomFile(rig.scratch(QStringLiteral("p1.jpg")), 1000, 7);
        // Has to come before the start, which is why the rig is built unstarted.
        server::installServerHooks(rig.server(), media);
        start(sharing);
    }
    void start(bool sharing) {
        ReceiveServerApi::StartOptions options = ServerRig::openOptions();
        // Sharing is an option of the start, so changing it takes another call of start(), which
        // may be made again on the same rig.
        options.librarySharing = sharing;
        rig.start(options);
        // Drops what the start itself logged: tests compare the whole log or count lines in it.
        Log::instance().clear();
    }

    std::shared_ptr<FakePhotoLibrary> fake = std::make_shared<FakePhotoLibrary>();
    MediaLibrary media;
    ServerRig rig{ServerRig::unstarted()};
};

TEST(LibraryApi, GuardOverTheFourRoutes) {
    const QByteArray off = R"({"error":"library sharing is off"})";
    const QByteArray refused = R"({"error":"photo access not granted"})";
    const struct {
        const char *name;
        bool sharing;
        PermissionState state;
        PermissionState answer; // what the one question gets
        int status;
        QByteArray body; // checked when not empty
        // The total over all four routes together, not for each one.
        int questions;
    } rows[] = {
        {"sharing off", false, PermissionState::authorized, PermissionState::authorized, 403, off, 0},
        {"sharing off, undecided", false, PermissionState::notDetermined, PermissionState::authorized, 403, off, 0},
        {"undecided, then refused", true, PermissionState::notDetermined, PermissionState::denied, 403, refused, 1},
        {"refused", true, PermissionState::denied, PermissionState::denied, 403, refused, 1},
        {"restricted", true, PermissionState::restricted, PermissionState::restricted, 403, refused, 1},
        {"undecided, then granted", true, PermissionState::notDetermined, PermissionState::authorized, 200, {}, 1},
        {"limited", true, PermissionState::limited, PermissionState::limited, 200, {}, 0},
        {"granted", true, PermissionState::authorized, PermissionState::authorized, 200, {}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, because the question is asked once per run of the server and a
        // row must not inherit the answer of the one before.
        LibraryRig lib(row.sharing, row.state);
        lib.fake->setRequestAnswer(row.answer);
        for (const QString &route : kRoutes) {
            SCOPED_TRACE(route.toStdString());
            const CurlAnswer answer = lib.rig.curl(route);
            EXPECT_EQ(answer.status, row.status);
            if (!row.body.isEmpty()) {
                EXPECT_EQ(answer.body, row.body);
                EXPECT_EQ(answer.header("Content-Type"), "application/json");
            }
        }
        // In the row "undecided, then refused" the first route asks and is refused, and the other
        // three get 403 without a new question. Access that is already denied or restricted still
        // brings one question, while limited access counts as granted and brings none.
        EXPECT_EQ(lib.fake->permissionRequests(), row.questions);
        const int asked = serverLog().count("INFO a computer asked for the library; requesting photo access");
        // The line is logged when the question is put, not at every refused request.
        EXPECT_EQ(asked, row.questions);
        if (!row.sharing)
            EXPECT_EQ(lib.fake->calls(), 0) << "with sharing off nothing reaches the library";
        else
            EXPECT_EQ(lib.fake->permissionReads(), kRoutes.size()) << "access is read at every request";
    }
}

TEST(LibraryApi, ARefusalHoldsUntilTheServerRestarts) {
    LibraryRig lib(true, PermissionState::notDetermined);
    lib.fake->setRequestAnswer(PermissionState::denied);
    EXPECT_EQ(lib.rig.curl(kRoutes[0]).status, 403);
    // Refused from what the first request learned: the count below stays at 1.
    EXPECT_EQ(lib.rig.curl(kRoutes[1]).status, 403);
    EXPECT_EQ(lib.fake->permissionRequests(), 1);

    // A restart makes a new interface, which may ask once more; this time the user says yes.
    lib.fake->setPermission(PermissionState::notDetermined);
    lib.fake->setRequestAnswer(PermissionState::authorized);
    lib.start(true);
    EXPECT_EQ(lib.rig.curl(kRoutes[0]).status, 200);
    // The fake counts over its whole life, not per start: one question before the restart and one
    // after it.
    EXPECT_EQ(lib.fake->permissionRequests(), 2);
    EXPECT_EQ(lib.rig.curl(kRoutes[1]).status, 200);
    EXPECT_EQ(lib.fake->permissionRequests(), 2);
}

TEST(LibraryApi, MissingAlbumAndFailingReads) {
    // The request lacks its album too, so the 403 shows that sharing is checked before the query.
    LibraryRig off(false);
    EXPECT_EQ(off.rig.curl("/api/library/assets").status, 403) << "the guard answers first";

    LibraryRig lib(true);
    const CurlAnswer missing = lib.rig.curl("/api/library/assets");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "missing album");

    // The text is to come back unchanged in the answer and in the log.
    lib.fake->setListingError(QStringLiteral("library index is damaged"));
    for (const char *route : {"/api/library/assets?album=trip", "/api/library/albums"}) {
        SCOPED_TRACE(route);
        // Cleared for each route, since the log is compared as a whole below.
        Log::instance().clear();
        const CurlAnswer failed = lib.rig.curl(QString::fromLatin1(route));
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, "library index is damaged");
        // The log names the route without its query: "/api/library/assets?album=trip" loses its
        // slash and everything from the question mark, which leaves "api/library/assets".
        const QString path = QString::fromLatin1(route).mid(1).section(u'?', 0, 0);
        EXPECT_EQ(serverLog(), (QStringList{"WARN library " + path + " failed: library index is damaged",
                                            "WARN GET /" + path + " -> 500"}));
    }
}

// Each library call is made on the event loop's thread; while that thread is busy
// the request waits, and past the limit it fails instead of hanging.
TEST(LibraryApi, ALibraryThatDoesNotAnswerFailsTheRequest) {
    auto fake = std::make_shared<FakePhotoLibrary>();
    fake->setPermission(PermissionState::authorized);
    // Built by hand instead of through LibraryRig, because the route needs a limit of its own. The
    // order of declaration matters here too: the routes refer to `media`, so the server must be
    // destroyed first.
    MediaLibrary media(fake);
    ServerRig rig(ServerRig::unstarted());
    rig.server().setRouteMount([&media](http::Router &router, std::function<bool()> shared) {
        // 300 ms keeps the test short. Nothing here holds the object after mount returns, so the
        // mounted routes have to keep it alive.
        std::make_shared<server::LibraryApi>(media, std::move(shared), std::chrono::milliseconds(300))->mount(router);
    });
    ReceiveServerApi::StartOptions options = ServerRig::openOptions();
    options.librarySharing = true;
    rig.start(options);
    Log::instance().clear();

    // curl waited for without running the event loop: the library's thread is busy.
    QProcess curl;
    // -q keeps a user's curl configuration out, -s drops the progress output, and -w adds the
    // status on a line of its own after the body.
    curl.start(QStringLiteral("curl"), {"-q", "-s", "-w", "\n%{http_code}", rig.url("/api/library/albums")});
    // Blocks this thread, which is the library's, without handling its events; that is what keeps
    // the library from answering.
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.readAllStandardOutput(), "no answer within 0.3 s\n500");
    drainEvents(); // the late call runs now, and its answer is dropped
    EXPECT_EQ(serverLog(), (QStringList{"WARN library api/library/albums failed: no answer within 0.3 s",
                                        "WARN GET /api/library/albums -> 500"}));
}

TEST(LibraryApi, QueryValuesAreBoundedBeforeTheyReachTheLibrary) {
    LibraryRig lib(true);
    // A size is held between 1 and 1000, and one that is no number gives the default of 200: 0 and
    // -3 become 1, 5000 becomes 1000. A page defaults to 0 and has no bounds, so -2 and 2 to the
    // power of 62 reach the library as they are.
    const struct {
        const char *query;
        qint64 page;
        qint64 size;
    } pages[] = {
        {"", 0, 200},
        {"&size=0", 0, 1},
        {"&size=5000", 0, 1000},
        {"&size=abc", 0, 200},
        {"&size=-3", 0, 1},
        {"&size=99999999999999999999", 0, 200}, // past 64 bits: not a number
        {"&page=abc&size=7", 0, 7},
        {"&page=-2", -2, 200},
        {"&page=4611686018427387904", qint64(1) << 62, 200},
    };
    for (const auto &row : pages) {
        SCOPED_TRACE(row.query);
        const int before = lib.fake->pageCalls().size();
        const CurlAnswer answer = lib.rig.curl(QStringLiteral("/api/library/assets?album=all") + row.query);
        EXPECT_EQ(answer.status, 200);
        // Exactly one listing per request, which also makes sure that the last recorded call
        // belongs to this row. It must be fatal: last() on an empty list is not allowed.
        ASSERT_EQ(lib.fake->pageCalls().size(), before + 1);
        const FakePhotoLibrary::PageCall call = lib.fake->pageCalls().last();
        EXPECT_EQ(call.albumId, "all");
        EXPECT_EQ(call.page, row.page);
        EXPECT_EQ(call.size, row.size);
        // Only the first page holds the one item; a page whose offset passes 64 bits is simply empty.
        EXPECT_EQ(answer.body.startsWith("[{"), row.page == 0) << answer.body.constData();
    }

    // The edge is held between 32 and 2048 and defaults to 256: 10 becomes 32, 4096 becomes 2048,
    // and 300 passes unchanged.
    const struct {
        const char *query;
        int px;
    } thumbs[] = {{"", 256}, {"?px=10", 32}, {"?px=4096", 2048}, {"?px=abc", 256}, {"?px=300", 300}};
    for (const auto &row : thumbs) {
        SCOPED_TRACE(row.query);
        const CurlAnswer answer = lib.rig.curl(QStringLiteral("/api/library/thumb/p1") + row.query);
        EXPECT_EQ(answer.status, 200);
        const FakePhotoLibrary::RenderCall call = lib.fake->thumbnailCalls().last();
        EXPECT_EQ(call.id, "p1");
        EXPECT_EQ(call.width, row.px);
        // The one value bounds both sides, so the library is asked for a square.
        EXPECT_EQ(call.height, row.px);
        EXPECT_EQ(call.quality, 80);
    }
}

TEST(LibraryApi, AnswersInTheirShapes) {
    LibraryRig lib(true);
    // Created 100 seconds after p1, and the untitled one long before both, so the order in the
    // lists is known: newest first.
    Asset clip = asset(QStringLiteral("v1"), 1700000100, AssetType::video);
    clip.title = QStringLiteral("clip.mov");
    clip.durationUs = 3'600'000; // whole seconds go out
    clip.orientation = 6; // stored sideways: width and height go out upright
    lib.fake->addAsset(clip, {QStringLiteral("trip")});
    Asset untitled = asset(QStringLiteral("u1"), 1600000000);
    untitled.title.clear();
    lib.fake->addAsset(untitled, {QStringLiteral("trip")});

    // Three items in each album: p1 from the rig and the two added above.
    EXPECT_EQ(lib.rig.curl("/api/library/albums").body,
              R"([{"id":"all","name":"Pictures","count":3,"all":true},)"
              R"({"id":"trip","name":"trip","count":3,"all":false}])")
        << "the all-items album first; an album without items is left out";
    // The video's 40 x 30 goes out as 30 x 40 and its 3.6 seconds as 3; an image has no duration
    // field at all.
    EXPECT_EQ(lib.rig.curl("/api/library/assets?album=trip&size=2").body,
              R"([{"id":"v1","name":"clip.mov","type":"video","created":1700000100000,"width":30,"height":40,"duration":3},)"
              R"({"id":"p1","name":"p1.jpg","type":"image","created":1700000000000,"width":40,"height":30}])");
    // Pages count from 0, so page 1 with size 2 starts at the third item. Its missing title goes
    // out as an empty name, not as a missing field.
    EXPECT_EQ(lib.rig.curl("/api/library/assets?album=trip&page=1&size=2").body,
              R"([{"id":"u1","name":"","type":"image","created":1600000000000,"width":40,"height":30}])");
    // An unknown album is answered like one without items.
    EXPECT_EQ(lib.rig.curl("/api/library/assets?album=nowhere").body, "[]");

    const CurlAnswer thumb = lib.rig.curl("/api/library/thumb/p1?px=64");
    EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(thumb.header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(thumb.body, QByteArray("\xff\xd8 a jpeg", 10));
    // The clip was added without a thumbnail, so the library has nothing to give.
    const CurlAnswer none = lib.rig.curl("/api/library/thumb/v1");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "no thumbnail");

    // An id that is unknown or empty is told apart from an asset that exists but has no file.
    const struct {
        const char *path;
        int status;
        QByteArray body;
    } originals[] = {
        {"/api/library/original/nope", 404, "no such asset"},
        {"/api/library/original/", 404, "no such asset"},
        {"/api/library/original/v1", 404, "original unavailable"}, // the library has no file for it
    };
    for (const auto &row : originals) {
        SCOPED_TRACE(row.path);
        const CurlAnswer answer = lib.rig.curl(QString::fromLatin1(row.path));
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.body);
    }
    // Now the library does name a path, but nothing was written there; the client gets the same
    // answer as without a path.
    lib.fake->setFile(QStringLiteral("v1"), lib.rig.scratch(QStringLiteral("gone.mov")));
    EXPECT_EQ(lib.rig.curl("/api/library/original/v1").body, "original unavailable") << "a file that is not there";
}

TEST(LibraryApi, TheOriginalsNameStaysInItsHeader) {
    LibraryRig lib(true);
    const struct {
        // Quotes are dropped because one would end the quoted file name early, and line breaks
        // because they would end the header; the tab goes too. Letters beyond ASCII stay, as
        // UTF-8.
        QString title;
        QByteArray disposition;
    } rows[] = {
        {QStringLiteral("say \"hi\".jpg"), R"(attachment; filename="say hi.jpg")"},
        {QStringLiteral("two\r\nlines\t.jpg"), R"(attachment; filename="twolines.jpg")"},
        {QStringLiteral("Café ☕.jpg"), QStringLiteral(R"(attachment; filename="Café ☕.jpg")").toUtf8()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.title.toStdString());
        Asset named = asset(QStringLiteral("p1"), 1700000000);
        named.title = row.title;
        // Adding p1 again gives the id its new title, while the file the rig set for it stays,
        // hence the 1000 bytes in each row.
        lib.fake->addAsset(named, {QStringLiteral("trip")});
        const CurlAnswer answer = lib.rig.curl("/api/library/original/p1");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Content-Disposition"), row.disposition);
        EXPECT_EQ(answer.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(answer.body.size(), 1000);
    }
}

} // namespace
