// The peer backend against the real receive server sharing a recording fake library,
// on loopback with its password on.

#include "app/core/errors.h"
#include "app/core/platform_texts.h"
#include "app/services/explorer/peer_backend.h"
#include "app/services/media/media_library.h"
#include "app/services/server/server_hooks.h"

#include "mv_test/fake_photo_library.h"
#include "server_rig.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using photolib::Asset;
using photolib::AssetType;
using photolib::FakePhotoLibrary;
using photolib::PermissionState;

namespace {

// Tests fill a PeerRig's fake library, take a PeerBackend from the rig and run its coroutines to
// their end with runSync. A call goes from the backend over HTTP to the server, through
// MediaLibrary and into the fake, so a test can check both what comes back and the calls the fake
// recorded. Listings hand out paths, an album's encoded id or album and asset ids joined by a
// slash, and later calls take them back. Sharing, permission and routes are settled in the rig's
// constructor, which starts the server; albums and assets are added afterwards.
const QString kUser = QStringLiteral("murnavelle");
const QString kPassword = QStringLiteral("s3cret");

Asset asset(const QString &id, const QString &title, qint64 createdSeconds, AssetType type = AssetType::image) {
    Asset a;
    a.id = id;
    a.title = title;
    a.type = type;
    a.width = 40;
    a.height = 30;
    // Seconds become microseconds: 1650000000 is stored as 1650000000000000 and comes back from
    // the peer as 1650000000000 ms.
    a.createdUs = createdSeconds * 1'000'000;
    return a;
}

// Encodes the slash too, so the id "a/b" becomes "a%2Fb" and the one bare slash in an asset's path
// is the one between album and asset. "é" goes through UTF-8 and becomes "%C3%A9".
QString encoded(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

// A peer named "Desk" on loopback. The server goes before the library it reads.
struct PeerRig {
    // The defaults give a peer that answers everything; each argument takes one thing away, which
    // is how the refusals are staged.
    explicit PeerRig(bool sharing = true, PermissionState state = PermissionState::authorized, bool libraryRoutes = true)
        : media(fake) {
        fake->setPermission(state);
        // Installed before the start, so the first request already finds the library routes.
        // Without them the server still runs and takes the password, but has no albums to list.
        if (libraryRoutes)
            server::installServerHooks(rig.server(), media);
        ReceiveServerApi::StartOptions options = ServerRig::openOptions(QStringLiteral("Desk"));
        options.password = kPassword;
        options.passwordRequired = true;
        options.librarySharing = sharing;
        rig.start(options);
    }

    // Reads the port from the running server, so it holds only after rig.start().
    Peer peer() {
        Peer p;
        p.id = QStringLiteral("peer-1");
        p.name = QStringLiteral("Desk");
        p.host = QStringLiteral("127.0.0.1");
        p.port = rig.server().port();
        p.passwordRequired = true;
        return p;
    }
    // Builds a new backend on every call, with the server's own credentials unless told otherwise.
    // std::nullopt means no credential at all, which is not the same as an empty one.
    std::unique_ptr<PeerBackend> backend(std::optional<QString> user = kUser,
                                         std::optional<QString> password = kPassword) {
        return std::make_unique<PeerBackend>(peer(), std::move(user), std::move(password));
    }
    // `count` assets "<prefix>-<i>", the later the newer, in `album` (none: only in the
    // all-photos album, which holds every asset).
    void addMany(const QString &prefix, int count, const QString &album = {}) {
        for (int i = 0; i < count; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(prefix).arg(i);
            // Creation times rise by a second with i, so "<prefix>-<count - 1>" is the newest and
            // the order of a listing can be worked out from the index.
            fake->addAsset(asset(id, id + QStringLiteral(".jpg"), 1600000000 + i), album.isEmpty() ? QStringList() : QStringList{album});
        }
    }

    // The order of these members counts: media is built from fake, and destruction in reverse
    // takes the server down first, then media, then the fake.
    std::shared_ptr<FakePhotoLibrary> fake = std::make_shared<FakePhotoLibrary>();
    MediaLibrary media;
    ServerRig rig{ServerRig::unstarted()};
};

QStringList pathsOf(const QList<ExplorerEntry> &entries) {
    QStringList out;
    for (const ExplorerEntry &e : entries)
        out << e.path;
    return out;
}

} // namespace

// Checks the paging by the requests the fake saw as well as by the entries, since a listing could
// look right and still ask too often.
TEST(PeerBackendTest, AlbumsAreFoldersAndAssetsComeInPages) {
    PeerRig peer;
    peer.fake->addAlbum(QStringLiteral("all"), QStringLiteral("All Photos"), true);
    peer.fake->addAlbum(QStringLiteral("trip"), QStringLiteral("Trip"));
    peer.fake->addAlbum(QStringLiteral("exact"), QStringLiteral("Exact"));
    peer.addMany(QStringLiteral("trip"), 1200, QStringLiteral("trip"));
    peer.addMany(QStringLiteral("exact"), 1000, QStringLiteral("exact"));
    peer.addMany(QStringLiteral("all"), 27800); // 30000 in the all-photos album
    std::unique_ptr<PeerBackend> backend = peer.backend();

    const QList<ExplorerEntry> albums = runSync(backend->list(QString()));
    // In the peer's order, as the route lists them.
    const CurlAnswer listed = peer.rig.curl("/api/library/albums", {"-u", kUser + ":" + kPassword});
    // The test takes the order from the route's own answer, so it does not depend on how the
    // server sorts albums.
    QStringList order;
    for (const QJsonValue &v : QJsonDocument::fromJson(listed.body).array())
        order << v.toObject().value("id").toString();
    EXPECT_EQ(pathsOf(albums), order);
    for (const ExplorerEntry &album : albums) {
        EXPECT_TRUE(album.isDir);
        EXPECT_EQ(album.kind, EntryKind::folder);
    }
    const auto trip = std::find_if(albums.begin(), albums.end(), [](const ExplorerEntry &e) { return e.path == "trip"; });
    ASSERT_NE(trip, albums.end());
    EXPECT_EQ(trip->name, "Trip");
    EXPECT_EQ(trip->count, 1200);

    // Pages hold 500. 1200 assets take pages of 500, 500 and 200, and the short one ends the
    // listing. 1000 assets fill two pages exactly, so only a third, empty page shows the end. The
    // all-photos album stops at 40 full pages, 40 * 500 = 20000 entries, though it holds 30000.
    const struct {
        const char *album;
        int assets;
        int requests;
        int entries;
    } rows[] = {{"trip", 1200, 3, 1200}, {"exact", 1000, 3, 1000}, {"all", 27800, 40, 20000}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.album);
        // The fake's record grows over the whole test; remembering its length lets mid(before)
        // pick out this row's calls.
        const qsizetype before = peer.fake->pageCalls().size();
        const QList<ExplorerEntry> entries = runSync(backend->list(QString::fromLatin1(row.album)));
        const QList<FakePhotoLibrary::PageCall> calls = peer.fake->pageCalls().mid(before);
        ASSERT_EQ(calls.size(), row.requests);
        for (int i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].albumId, row.album);
            EXPECT_EQ(calls[i].page, i);
            EXPECT_EQ(calls[i].size, 500);
        }
        ASSERT_EQ(entries.size(), row.entries);
        // In the peer's order: its newest first (the all-photos album's newest are its own).
        EXPECT_EQ(entries.first().path, QStringLiteral("%1/%1-%2").arg(row.album, QString::number(row.assets - 1)));
        EXPECT_EQ(entries.first().kind, EntryKind::image);
        // For "trip" the newest is trip-1199, made at 1600001199 s, so 1600001199000 ms is
        // expected.
        EXPECT_EQ(entries.first().modified, Timestamp::fromMs((1600000000LL + row.assets - 1) * 1000));
        EXPECT_EQ(entries.first().width, 40);
        // The listing gives no size, and that must read as unknown, not as zero.
        EXPECT_EQ(entries.first().size, std::nullopt);
    }

    // The roll is the all-photos album, newest first.
    const qsizetype before = peer.fake->pageCalls().size();
    const QList<ExplorerEntry> roll = runSync(backend->media());
    // media() is given no album, so the album id the fake recorded shows which one it chose.
    EXPECT_EQ(peer.fake->pageCalls().mid(before).first().albumId, "all");
    ASSERT_EQ(roll.size(), 20000);
    EXPECT_TRUE(roll.first().modified >= roll.last().modified);
}

TEST(PeerBackendTest, MediaTakesTheFirstAlbumWithoutAnAllAlbum) {
    // A peer with no albums has an empty roll; that is not an error.
    PeerRig empty;
    EXPECT_TRUE(runSync(empty.backend()->media()).isEmpty());

    PeerRig peer;
    peer.fake->addAlbum(QStringLiteral("first"), QStringLiteral("First"));
    peer.fake->addAlbum(QStringLiteral("second"), QStringLiteral("Second"));
    peer.fake->addAsset(asset("old", "old.jpg", 1000), {"first"});
    peer.fake->addAsset(asset("new", "new.mov", 2000, AssetType::video), {"first"});
    peer.fake->addAsset(asset("other", "other.jpg", 3000), {"second"});
    // Which album the peer lists first is not fixed here, so the test asks and then expects the
    // roll to come from that one: two assets for "first", one for "second".
    const QList<ExplorerEntry> albums = runSync(peer.backend()->list(QString()));
    ASSERT_FALSE(albums.isEmpty());
    const QList<ExplorerEntry> roll = runSync(peer.backend()->media());
    ASSERT_EQ(roll.size(), albums.first().path == "first" ? 2 : 1);
    EXPECT_TRUE(roll.first().path.startsWith(albums.first().path + "/"));
    // Only "first" holds two assets and a video, so order and kind can be checked only when it was
    // chosen.
    if (albums.first().path == "first") {
        EXPECT_EQ(pathsOf(roll), (QStringList{"first/new", "first/old"}));
        EXPECT_EQ(roll.first().kind, EntryKind::video);
    }
}

TEST(PeerBackendTest, OddIdsReachTheLibraryUnchanged) {
    PeerRig peer;
    // Space, slash, plus, percent and a non-ASCII letter each change or split a URL if they are
    // encoded once too little or once too often.
    const QString album = QStringLiteral("odd album/+%é");
    peer.fake->addAlbum(album, QStringLiteral("Odd"));
    const QStringList ids = {"a/b", "with space", "plus+sign", "100%", "é", "x"};
    for (int i = 0; i < ids.size(); ++i) {
        // "x" is added as an image like the others, so only the .DNG in its title can make its
        // entry raw.
        const QString title = ids[i] == "x" ? QStringLiteral("x.DNG") : QStringLiteral("p%1.jpg").arg(i);
        peer.fake->addAsset(asset(ids[i], title, 1700000000 + i), {album});
        peer.fake->setThumbnail(ids[i], "thumb of " + ids[i].toUtf8());
        const QString file = peer.rig.scratch(QStringLiteral("file%1").arg(i));
        // Every file has its own length, 100 to 105 bytes, so the size of a copy tells which
        // original was sent.
        writeRandomFile(file, 100 + i, i);
        peer.fake->setFile(ids[i], file);
    }
    std::unique_ptr<PeerBackend> backend = peer.backend();
    const QList<ExplorerEntry> albums = runSync(backend->list(QString()));
    ASSERT_EQ(albums.size(), 1);
    EXPECT_EQ(albums.first().path, encoded(album));

    // Passes the path back just as it was listed; the fake must then see the plain album id again.
    const QList<ExplorerEntry> entries = runSync(backend->list(albums.first().path));
    ASSERT_EQ(entries.size(), ids.size());
    EXPECT_EQ(peer.fake->pageCalls().last().albumId, album);
    QTemporaryDir out;
    for (int k = 0; k < ids.size(); ++k) {
        // Later ids were given later dates, so the listing runs backwards: k = 0 is i = 5, the
        // "x".
        const int i = int(ids.size()) - 1 - k; // the peer lists its newest first
        SCOPED_TRACE(ids[i].toStdString());
        const ExplorerEntry &e = entries[k];
        EXPECT_EQ(e.path, encoded(album) + "/" + encoded(ids[i]));
        EXPECT_EQ(e.kind, ids[i] == "x" ? EntryKind::raw : EntryKind::image);
        EXPECT_EQ(runSync(backend->thumbnail(e, 320)), "thumb of " + ids[i].toUtf8());
        EXPECT_EQ(peer.fake->thumbnailCalls().last().id, ids[i]);
        const QString target = out.filePath(QStringLiteral("copy%1").arg(i));
        runSync(backend->copyFile(e, target, {}, CancelToken::create(), {}));
        EXPECT_EQ(QFileInfo(target).size(), 100 + i);
    }
}

TEST(PeerBackendTest, RefusalsBecomeTheirExceptions) {
    // This text differs by platform, so its row carries an empty message and the flag, and the
    // comparison uses this string.
    const QString noAccess = platform_texts::kPeerNoPhotoAccess.toString().arg("Desk");
    const struct {
        const char *name;
        bool sharing;
        PermissionState state;
        bool libraryRoutes;
        std::optional<QString> user;
        std::optional<QString> password;
        const char *message; // none: PeerAuthRequired
        bool noPhotoAccess;
    } rows[] = {
        {"no credentials", true, PermissionState::authorized, true, std::nullopt, std::nullopt, nullptr, false},
        {"wrong password", true, PermissionState::authorized, true, kUser, QString("nope"), nullptr, false},
        {"sharing off", false, PermissionState::authorized, true, kUser, kPassword,
         "Turn on \u201cShare library with computers\u201d in Murnavelle on Desk.", false},
        {"no photo access", true, PermissionState::denied, true, kUser, kPassword, "", true},
        {"older peer", true, PermissionState::authorized, false, kUser, kPassword,
         "Desk runs an older Murnavelle without library sharing.", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PeerRig peer(row.sharing, row.state, row.libraryRoutes);
        // A permission request made through the fake then ends in the row's state too, so asking
        // cannot turn a denied library into an open one.
        peer.fake->setRequestAnswer(row.state);
        std::unique_ptr<PeerBackend> backend = peer.backend(row.user, row.password);
        try {
            runSync(backend->list(QString()));
            ADD_FAILURE() << "no error";
        } catch (const PeerAuthRequired &e) {
            // Missing and wrong credentials both end here; the null message marks these rows, so a
            // refusal of the other type fails the check.
            EXPECT_EQ(row.message, nullptr);
            EXPECT_STREQ(e.what(), "This device needs its receive password.");
        } catch (const PeerAccessDenied &e) {
            // Stops before a null message is turned into a QString, when a row that expected
            // PeerAuthRequired lands here.
            ASSERT_NE(row.message, nullptr);
            EXPECT_EQ(e.message, row.noPhotoAccess ? noAccess : QString::fromUtf8(row.message));
            EXPECT_EQ(e.noPhotoAccess, row.noPhotoAccess);
        }
    }
}

TEST(PeerBackendTest, AnOriginalArrivesWholeWithItsDate) {
    PeerRig peer;
    peer.fake->addAlbum(QStringLiteral("all"), QStringLiteral("All"), true);
    peer.fake->addAsset(asset("big", "big.jpg", 1650000000), {"all"});
    const QString source = peer.rig.scratch("big.jpg");
    // 5 MiB, so the bytes can arrive in many chunks and the progress and tap callbacks are tried
    // over more than one call.
    const QByteArray bytes = writeRandomFile(source, 5 << 20, 9);
    peer.fake->setFile("big", source);
    peer.fake->setThumbnail("big", "jpeg");
    std::unique_ptr<PeerBackend> backend = peer.backend();
    const QList<ExplorerEntry> roll = runSync(backend->media());
    ASSERT_EQ(roll.size(), 1);

    QTemporaryDir out;
    const QString target = out.filePath("big.jpg");
    QByteArray tapped;
    std::int64_t lastDone = 0;
    // -1 is no length a peer could announce, so a progress callback that never ran would show in
    // the last check.
    std::int64_t lastTotal = -1;
    runSync(backend->copyFile(
        roll.first(), target,
        [&](std::int64_t done, std::int64_t total) {
            EXPECT_GE(done, lastDone);
            lastDone = done;
            lastTotal = total;
        },
        CancelToken::create(), [&](QByteArrayView chunk) { tapped += chunk; }));
    EXPECT_EQ(b3sum(target), b3sum(source));
    // The tap must see the same bytes in the same order as the file on disk, not just as many.
    EXPECT_TRUE(tapped == bytes);
    EXPECT_EQ(lastDone, bytes.size());
    EXPECT_EQ(lastTotal, bytes.size());
    // The copy takes the asset's creation time as its modification time: 1650000000 s is
    // 1650000000000 ms.
    EXPECT_EQ(QFileInfo(target).lastModified().toMSecsSinceEpoch(), 1650000000000LL);

    EXPECT_EQ(runSync(backend->thumbnail(roll.first(), 320)), QByteArray("jpeg"));
    ExplorerEntry unknown = roll.first();
    // An id the library does not know gives no thumbnail and no exception, so one missing picture
    // does not break a view.
    unknown.path = "all/nothing";
    EXPECT_EQ(runSync(backend->thumbnail(unknown, 320)), std::nullopt);
    ExplorerEntry folder;
    folder.path = "all";
    folder.isDir = true;
    // A folder must be answered without a request, hence the unchanged count of the fake's calls.
    const int before = peer.fake->thumbnailCalls().size();
    EXPECT_EQ(runSync(backend->thumbnail(folder, 320)), std::nullopt);
    EXPECT_EQ(peer.fake->thumbnailCalls().size(), before);
    // With the server gone the request itself fails, and this too must read as no thumbnail.
    runSync(peer.rig.server().stop());
    EXPECT_EQ(runSync(backend->thumbnail(roll.first(), 320)), std::nullopt);
}
