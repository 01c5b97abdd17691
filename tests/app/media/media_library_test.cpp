/*
 * Checks how MediaLibrary lists albums, asks for permission, finds the all-items album, deletes
 * assets and passes errors on, using an in-memory fake photo library. Each library test fills a
 * fake, hands it to MediaLibrary and waits for the asynchronous results through runSync. The test
 * keeps its own pointer to the fake, so it can change answers midway and read call counters
 * afterwards. The log is one shared instance, so checks on it look at the entry or revision right
 * around the call under test.
 */
#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"

#include <gtest/gtest.h>

using namespace mv::photolib;
using mv::MediaLibrary;
using mv::test::runSync;

namespace {

// The duration is set for videos alone, to three seconds in microseconds; images keep the default
// of Asset.
Asset photo(const QString &id, qint64 created, AssetType type = AssetType::image) {
    Asset a;
    a.id = id;
    a.title = id + QStringLiteral(".jpg");
    a.type = type;
    a.width = 100;
    a.height = 80;
    a.createdUs = created;
    if (type == AssetType::video)
        a.durationUs = 3'000'000;
    return a;
}

// Recents (all items, 120), beach (3), Archive (0), Zoo (5).
std::shared_ptr<FakePhotoLibrary> exampleLibrary() {
    auto lib = std::make_shared<FakePhotoLibrary>();
    lib->addAlbum(QStringLiteral("zoo"), QStringLiteral("Zoo"));
    lib->addAlbum(QStringLiteral("arch"), QStringLiteral("Archive"));
    // The flag marks the all-items album, which holds every asset without being named in an
    // asset's album list.
    lib->addAlbum(QStringLiteral("all"), QStringLiteral("Recents"), true);
    lib->addAlbum(QStringLiteral("beach"), QStringLiteral("beach"));
    lib->addAlbum(QStringLiteral("clips"), QStringLiteral("clips"));
    for (int i = 0; i < 120; ++i) {
        QStringList albums;
        if (i < 3)
            albums << QStringLiteral("beach");
        else if (i < 8)
            albums << QStringLiteral("zoo");
        // The last two items, 118 and 119, are the only videos and sit in clips alone, so leaving
        // videos out empties that album.
        const bool video = i >= 118;
        if (video)
            albums = {QStringLiteral("clips")};
        // Ids are padded to three digits and creation times rise with the index: item 7 becomes
        // id007, created at 1007. A newest-first listing therefore runs from id119 down to id000.
        lib->addAsset(photo(QStringLiteral("id%1").arg(i, 3, 10, QChar(u'0')), 1000 + i, video ? AssetType::video : AssetType::image), albums);
    }
    return lib;
}

QStringList names(const QList<Album> &albums) {
    QStringList out;
    for (const Album &a : albums)
        out.append(a.name);
    return out;
}

} // namespace

TEST(MediaLibrary, AlbumsDropEmptyAndSortByLowerCaseName) {
    auto lib = exampleLibrary();
    MediaLibrary media(lib);
    EXPECT_FALSE(media.hasAnyAccess());
    // Recents leads although "recents" would sort after "clips", so the all-items album is placed
    // ahead of the name order. A case-sensitive sort would put Zoo before beach. Archive has no
    // items and is dropped.
    EXPECT_EQ(names(runSync(media.albums())), (QStringList{"Recents", "beach", "clips", "Zoo"}));
    EXPECT_EQ(lib->permissionRequests(), 1);
    EXPECT_TRUE(media.hasAnyAccess());
    // Without videos the album holding only videos has nothing left.
    EXPECT_EQ(names(runSync(media.albums(false))), (QStringList{"Recents", "beach", "Zoo"}));
    // The count stays at one: the second listing reuses the permission already obtained.
    EXPECT_EQ(lib->permissionRequests(), 1);
    const auto recents = runSync(media.recentsAlbum(true));
    ASSERT_TRUE(recents);
    const AssetList all = runSync(media.allAssetsIn(*recents));
    ASSERT_EQ(all.size(), 120);
    EXPECT_EQ(all.first()->id, QStringLiteral("id119"));
    EXPECT_EQ(all.last()->id, QStringLiteral("id000"));
}

TEST(MediaLibrary, PermissionIsLoggedAndARefusalStillLists) {
    auto lib = exampleLibrary();
    lib->setRequestAnswer(PermissionState::denied);
    MediaLibrary media(lib);
    // A denied request doesn't stop the listing; the same four albums come back as with access.
    EXPECT_EQ(names(runSync(media.albums())).size(), 4);
    EXPECT_EQ(media.permission(), PermissionState::denied);
    EXPECT_EQ(mv::Log::instance().entries().first().message, QStringLiteral("photo permission: denied"));
    EXPECT_EQ(mv::Log::instance().entries().first().tag, QStringLiteral("media"));
    // Changing the fake's answer shows that an explicit request asks again instead of returning
    // the earlier refusal. Limited permission counts as access.
    lib->setRequestAnswer(PermissionState::limited);
    EXPECT_EQ(runSync(media.requestPermission()), PermissionState::limited);
    EXPECT_TRUE(media.hasAnyAccess());
}

TEST(MediaLibrary, RecentsAlbumCases) {
    {
        auto lib = std::make_shared<FakePhotoLibrary>();
        lib->addAlbum(QStringLiteral("all"), QStringLiteral("Recents"), true);
        lib->addAlbum(QStringLiteral("e"), QStringLiteral("Empty"));
        MediaLibrary media(lib);
        // With no items anywhere there is no album to fall back on, so the result is empty.
        EXPECT_FALSE(runSync(media.recentsAlbum(true)).has_value());
    }
    {
        auto lib = std::make_shared<FakePhotoLibrary>();
        lib->addAlbum(QStringLiteral("z"), QStringLiteral("Zeta"));
        lib->addAlbum(QStringLiteral("a"), QStringLiteral("alpha"));
        lib->addAsset(photo(QStringLiteral("x"), 1), {QStringLiteral("z"), QStringLiteral("a")});
        MediaLibrary media(lib);
        const auto album = runSync(media.recentsAlbum(true));
        ASSERT_TRUE(album);
        // Without an all-items album, the first non-empty album in lower-case name order is
        // chosen: alpha, though Zeta was added first and "Z" precedes "a" in a case-sensitive
        // comparison.
        EXPECT_EQ(album->name, QStringLiteral("alpha"));
    }
    {
        // With items in the all-items album, no other album is listed or counted.
        auto lib = std::make_shared<FakePhotoLibrary>();
        lib->addAlbum(QStringLiteral("z"), QStringLiteral("Zeta"));
        lib->addAlbum(QStringLiteral("all"), QStringLiteral("Recents"), true);
        lib->addAsset(photo(QStringLiteral("x"), 1), {QStringLiteral("z")});
        MediaLibrary media(lib);
        const auto album = runSync(media.recentsAlbum(false));
        ASSERT_TRUE(album);
        EXPECT_EQ(album->id, QStringLiteral("all"));
        EXPECT_EQ(album->mediaTypes, MediaTypes::images);
        // Must be an ASSERT, since the next line indexes the list and would read out of range if
        // it were empty.
        ASSERT_EQ(lib->listedAlbumsCalls().size(), 1);
        EXPECT_EQ(lib->listedAlbumsCalls()[0].id, QStringLiteral("all"));
    }
}

TEST(MediaLibrary, DeleteAnswersWhatTheLibraryDeletedAndSkipsEmptyLists) {
    auto lib = exampleLibrary();
    lib->setUndeletable({QStringLiteral("id001")});
    MediaLibrary media(lib);
    // Taken before the empty delete, to prove that it neither reaches the library nor writes to
    // the log.
    const qint64 revision = mv::Log::instance().revision();
    EXPECT_TRUE(runSync(media.deleteAssets({})).isEmpty());
    EXPECT_EQ(lib->deleteCalls(), 0);
    EXPECT_EQ(mv::Log::instance().revision(), revision);
    // Of the three ids, id001 is refused and nope doesn't exist, so just id000 is returned and the
    // log reads 1/3.
    EXPECT_EQ(runSync(media.deleteAssets({"id000", "id001", "nope"})), QStringList{"id000"});
    EXPECT_EQ(mv::Log::instance().entries().first().message, QStringLiteral("deleted 1/3 originals"));
    lib->setDeleteError(QStringLiteral("boom"));
    // A failing library call surfaces as an exception, which callers can tell apart from a list
    // with nothing deleted.
    EXPECT_THROW(runSync(media.deleteAssets({"id002"})), std::runtime_error);
}

TEST(MediaLibrary, ListingErrorsReachTheCaller) {
    auto lib = exampleLibrary();
    lib->setListingError(QStringLiteral("library gone"));
    MediaLibrary media(lib);
    EXPECT_THROW(runSync(media.albums()), std::runtime_error);
}

TEST(MediaLibrary, NewestFirstFilter) {
    const AssetFilter f = MediaLibrary::newestFirst(false);
    EXPECT_FALSE(f.needTitle);
    // The upper bounds are part of the expected filter: 100000 for size and 86400 seconds, a full
    // day, for duration.
    EXPECT_EQ(f.maxSize, 100000);
    EXPECT_EQ(f.maxDurationS, 86400);
    EXPECT_TRUE(MediaLibrary::newestFirst().needTitle);
}
