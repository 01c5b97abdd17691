/*
 * Runs an album pager against an in-process fake photo library and checks what it has loaded, what
 * it reports and which library calls it made. Rig builds the library and opens a pager on album
 * "a"; a test then drives it with loadMore(), retry() or the whole-album reads. Loading is
 * asynchronous, so a test pumps the event loop until loading() is false before it looks at
 * results. The library's call counters are cumulative, so they include the calls made by opening.
 */
#include "app/core/log.h"
#include "app/state/albums/album_pager.h"
#include "app/state/albums/selection_controller.h"

#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/latch.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace mv {
namespace {

using photolib::Album;
using photolib::Asset;
using photolib::AssetType;
using photolib::FakePhotoLibrary;
using test::processEventsUntil;
using test::runSync;

// Counts over the process-wide log, which may already hold entries, so callers take a number first
// and compare against it afterwards.
int mediaWarnings() {
    const QList<LogEntry> entries = Log::instance().entries();
    return static_cast<int>(std::count_if(entries.cbegin(), entries.cend(), [](const LogEntry &e) {
        return e.level == LogLevel::warn && e.tag == QLatin1String("media");
    }));
}

// The date and time are read in the machine's local zone, so a chosen day stays that local day
// wherever the tests run. Milliseconds times 1000 give the microseconds that createdUs holds.
std::int64_t localUs(QDate day, int hour, int minute = 0) {
    return QDateTime(day, QTime(hour, minute)).toMSecsSinceEpoch() * 1000;
}

// A library with one album of `count` images, one per minute back from noon of
// 10/05/2024 (newest first), unless `createdUs` says otherwise.
struct Rig {
    std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
    Album album;

    explicit Rig(int count, const std::function<std::int64_t(int)> &createdUs = {}) {
        library->setPermission(photolib::PermissionState::authorized);
        library->addAlbum(QStringLiteral("a"), QStringLiteral("Trip"));
        library->addAlbum(QStringLiteral("b"), QStringLiteral("Other"));
        for (int i = 0; i < count; ++i) {
            Asset asset;
            // The index is padded to five digits, so asset 250 is "img00250"; tests name assets by
            // these ids.
            asset.id = QStringLiteral("img%1").arg(i, 5, 10, QLatin1Char('0'));
            asset.title = asset.id + QStringLiteral(".jpg");
            asset.type = AssetType::image;
            asset.width = asset.height = 10;
            // One minute is 60,000,000 microseconds. Even asset 299 is at 07:01, so the default
            // albums stay within one day.
            asset.createdUs = createdUs ? createdUs(i) : localUs(QDate(2024, 5, 10), 12) - i * 60'000'000LL;
            library->addAsset(asset, {QStringLiteral("a")});
        }
        album.id = QStringLiteral("a");
        album.name = QStringLiteral("Trip");
    }

    std::unique_ptr<AlbumPager> opened(QSet<QString> sent = {}) {
        // The pager outlives this call, so the sent ids are captured by value instead of referring
        // to the parameter.
        auto pager = std::make_unique<AlbumPager>(library, album, [sent]() -> QCoro::Task<IdSet> {
            IdSet answer(sent);
            co_return answer;
        });
        pager->open();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the pager. A wait that fails is recorded and the pager is still handed back.
        EXPECT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
        return pager;
    }
};

// A page holds 120 assets. A full page does not prove that the album is over, even though total()
// already equals the loaded count, so the end is only known after page 1 comes back empty. That
// empty page still counts, which moves nextPage() to 2.
TEST(AlbumPager, ExactlyOnePageEndsWithAnEmptySecondPage) {
    Rig rig(120);
    auto pager = rig.opened();
    EXPECT_EQ(pager->total(), 120);
    EXPECT_EQ(pager->assets().size(), 120);
    EXPECT_FALSE(pager->endReached());

    pager->loadMore();
    ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    EXPECT_TRUE(pager->endReached());
    EXPECT_EQ(pager->assets().size(), 120);
    EXPECT_EQ(pager->nextPage(), 2);

    // Past the end this call asks for nothing: the list still holds just pages 0 and 1, and the
    // album was counted once, at opening.
    pager->loadMore();
    const auto calls = rig.library->pageCalls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].page, 0);
    EXPECT_EQ(calls[1].page, 1);
    EXPECT_EQ(calls[1].size, AlbumPager::kPageSize);
    EXPECT_EQ(rig.library->countCalls(), 1);
}

TEST(AlbumPager, FailedPageClearsLoadingKeepsAssetsAndRetries) {
    Rig rig(300);
    auto pager = rig.opened();
    // Set after opening, so page 0 is already in. The failure is spent on one request, which is
    // why the retry below succeeds without clearing it.
    rig.library->failPage(1, QStringLiteral("disk gone"));
    const int warnings = mediaWarnings();

    pager->loadMore();
    ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    EXPECT_EQ(pager->error(), QStringLiteral("disk gone"));
    EXPECT_EQ(mediaWarnings(), warnings + 1);
    // openFailed() tells a failed opening from a failed later page. Here the 120 loaded assets
    // stay usable and nextPage() stays 1, so the retry asks for the same page and nothing is
    // skipped.
    EXPECT_FALSE(pager->openFailed());
    EXPECT_EQ(pager->assets().size(), 120);
    EXPECT_EQ(pager->nextPage(), 1);

    // Scrolling does not hammer a failing library; only a retry asks again.
    pager->loadMore();
    // The two calls are page 0 and the failed page 1.
    EXPECT_EQ(rig.library->pageCalls().size(), 2);

    pager->retry();
    ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    EXPECT_TRUE(pager->error().isEmpty());
    EXPECT_EQ(pager->assets().size(), 240);
    EXPECT_EQ(rig.library->pageCalls().last().page, 1);
}

TEST(AlbumPager, FailedOpeningRetriesTheOpening) {
    Rig rig(5);
    // Must be set before opened(), which starts the opening and returns once loading has stopped,
    // failed or not.
    rig.library->setListingError(QStringLiteral("no library"));
    auto pager = rig.opened();
    EXPECT_TRUE(pager->openFailed());
    EXPECT_EQ(pager->error(), QStringLiteral("no library"));
    EXPECT_TRUE(pager->assets().isEmpty());
    // With the opening failed there is nothing to continue from, so no page is requested; only
    // retry() runs the opening again.
    pager->loadMore();
    EXPECT_TRUE(rig.library->pageCalls().isEmpty());

    rig.library->setListingError({});
    pager->retry();
    ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    EXPECT_FALSE(pager->openFailed());
    EXPECT_EQ(pager->total(), 5);
    EXPECT_EQ(pager->assets().size(), 5);
    // Five assets are fewer than a page of 120, so the first page already marks the end, unlike
    // the exactly full page above.
    EXPECT_TRUE(pager->endReached());
}

TEST(AlbumPager, PageAnsweringAfterThePagerIsGoneIsDropped) {
    Rig rig(10);
    test::Latch latch;
    rig.library->holdPage(0, &latch);
    // Built directly, since opened() waits for loading to finish and page 0 is held back by the
    // latch.
    auto pager = std::make_unique<AlbumPager>(rig.library, rig.album);
    int changes = 0;
    QObject::connect(pager.get(), &AlbumPager::changed, [&changes] { ++changes; });
    pager->open();
    // The request must be parked in the latch before the pager is destroyed; otherwise no answer
    // would be outstanding when it goes.
    ASSERT_TRUE(processEventsUntil([&] { return latch.waiting() == 1; }));
    EXPECT_TRUE(pager->loading());
    // Opening may emit changes of its own, so the count is taken just before the pager is
    // destroyed. The latch opens only after that, and the event loop then runs to deliver whatever
    // is pending.
    const int before = changes;
    pager.reset();
    latch.open();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, before);
}

TEST(AlbumPager, DayGroupsGrowWithEachPageAndJoinAcrossPages) {
    // 130 assets: 100 on 10/05, then 30 on 09/05 (so page 0 ends inside 09/05), and
    // the last one without a creation time.
    Rig rig(131, [](int i) -> std::int64_t {
        // Zero stands for a missing creation time and is grouped under the epoch's date.
        if (i == 130)
            return 0;
        if (i < 100)
            return localUs(QDate(2024, 5, 10), 20) - i * 60'000'000LL;
        return localUs(QDate(2024, 5, 9), 20) - i * 60'000'000LL;
    });
    auto pager = rig.opened();
    ASSERT_EQ(pager->dayGroups().size(), 2);
    // A group is its date, the index of its first asset and its count. Page 0 covers indexes 0 to
    // 119: 100 on the first day and 20 on the second.
    EXPECT_EQ(pager->dayGroups()[1], (DayGroup{QDate(2024, 5, 9), 100, 20}));

    pager->loadMore();
    ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    // Page 1 brings 11 assets. Ten join the existing second group, making 30, and the last starts
    // a group at index 130. The epoch's local date depends on the time zone, so it is computed
    // rather than written out.
    const QList<DayGroup> expected{
        {QDate(2024, 5, 10), 0, 100}, {QDate(2024, 5, 9), 100, 30},
        {QDateTime::fromSecsSinceEpoch(0).toLocalTime().date(), 130, 1}};
    EXPECT_EQ(pager->dayGroups(), expected);
}

TEST(AlbumPager, Columns) {
    struct Row {
        int width;
        int d3, d4, d6;
    };
    // At 600 and 800 the requested density comes back unchanged, and a width of 0 gives the same
    // instead of zero columns. Wider grids get more: 1600 doubles all three.
    const Row rows[] = {{600, 3, 4, 6}, {800, 3, 4, 6}, {1200, 4, 6, 9}, {1600, 6, 8, 12}, {0, 3, 4, 6}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.width);
        EXPECT_EQ(AlbumPager::columnsFor(row.width, 3), row.d3);
        EXPECT_EQ(AlbumPager::columnsFor(row.width, 4), row.d4);
        EXPECT_EQ(AlbumPager::columnsFor(row.width, 6), row.d6);
    }
}

TEST(AlbumPager, AllAndNewBeforeTheEndReadTheAlbumOnceAndOnlyAdd) {
    Rig rig(300);
    // One sent id lies in the loaded page and the other at index 250, beyond it, so filtering only
    // the loaded assets would miss one.
    auto pager = rig.opened({QStringLiteral("img00000"), QStringLiteral("img00250")});
    ASSERT_FALSE(pager->endReached());
    const int counts = rig.library->countCalls();
    const auto pages = rig.library->pageCalls().size();

    const photolib::AssetList all = runSync(pager->allAssets());
    EXPECT_EQ(all.size(), 300);
    EXPECT_EQ(rig.library->countCalls(), counts); // one read to the end, no count
    EXPECT_EQ(rig.library->rangeCalls(), 1);
    EXPECT_EQ(rig.library->pageCalls().size(), pages);
    EXPECT_EQ(pager->assets().size(), 120); // the paging is untouched

    const photolib::AssetList unsent = runSync(pager->newAssets());
    // 300 less the two sent ones. The range count rises to 2 because the earlier full read did not
    // become the loaded list.
    EXPECT_EQ(unsent.size(), 298);
    EXPECT_EQ(rig.library->rangeCalls(), 2);
    for (const auto &asset : unsent)
        EXPECT_FALSE(pager->isSent(asset->id)) << asset->id.toStdString();

    // Selecting them adds to what another album's selection holds.
    SelectionController selection;
    Asset elsewhere;
    elsewhere.id = QStringLiteral("other");
    selection.toggle(elsewhere);
    QList<Asset> values;
    for (const auto &asset : unsent)
        values.append(*asset);
    selection.addAll(values);
    // 298 unsent assets plus the one from elsewhere.
    EXPECT_EQ(selection.state().size(), 299);
    EXPECT_TRUE(selection.contains(QStringLiteral("other")));

    // Once every page is in, the loaded list answers without a read.
    while (!pager->endReached()) {
        pager->loadMore();
        ASSERT_TRUE(processEventsUntil([&] { return !pager->loading(); }));
    }
    const photolib::AssetList loaded = runSync(pager->allAssets());
    EXPECT_EQ(loaded.size(), 300);
    EXPECT_EQ(rig.library->rangeCalls(), 2);
    EXPECT_EQ(rig.library->countCalls(), counts);
}

} // namespace
} // namespace mv
