#include "app/state/albums/selection_controller.h"
#include "app/ui/albums/album_grid_view.h"

#include "../widgets/ui_fixture.h"
#include "flat_thumbnails.h"
#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/screen_checks.h"

#include <QDateTime>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

namespace mv {
namespace {

using photolib::Album;
using photolib::Asset;
using photolib::FakePhotoLibrary;
using test::processEventsUntil;

using test::FlatSource;

struct GridRig {
    std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
    Album album{QStringLiteral("all"), QStringLiteral("Camera"), true};
    FlatSource source;
    ThumbnailCache cache{64LL * 1024 * 1024};
    SelectionController selection;
    std::unique_ptr<AlbumPager> pager;

    // `count` images, `perDay` to a day, newest first from 10/05/2024.
    GridRig(int count, int perDay) {
        cache.setSource(&source);
        library->addAlbum(album.id, album.name, true);
        for (int i = 0; i < count; ++i) {
            Asset asset;
            asset.id = QStringLiteral("img%1").arg(i, 5, 10, QLatin1Char('0'));
            asset.title = asset.id + QStringLiteral(".jpg");
            asset.type = photolib::AssetType::image;
            asset.width = asset.height = 10;
            const QDate day = QDate(2024, 5, 10).addDays(-(i / perDay));
            asset.createdUs = QDateTime(day, QTime(20, 0)).toMSecsSinceEpoch() * 1000 - (i % perDay) * 60'000'000LL;
            library->addAsset(asset);
        }
        pager = std::make_unique<AlbumPager>(library, album);
    }
};

class AlbumGrid : public test::UiTest {};

TEST_F(AlbumGrid, TallWindowLoadsPagesUntilFilledWithoutScrolling) {
    GridRig rig(3000, 50);
    AlbumGridView view(rig.pager.get(), &rig.selection, &rig.cache);
    view.setDensity(6);
    view.resize(2560, 1600);
    view.show();
    rig.pager->open();
    const int wanted = view.viewport()->height() + AlbumGridView::kLoadAhead;
    ASSERT_TRUE(processEventsUntil([&] { return !rig.pager->loading() && view.contentHeight() >= wanted; }));
    QApplication::processEvents();
    EXPECT_EQ(view.columns(), 19);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    const auto pages = rig.library->pageCalls().size();
    EXPECT_GE(pages, 2);
    EXPECT_FALSE(rig.pager->endReached());
    // One page fewer would not have filled it: no page beyond the need.
    const QRect lastOfPreviousPage = view.tileRect((pages - 1) * AlbumPager::kPageSize - 1);
    EXPECT_LT(lastOfPreviousPage.bottom(), wanted);

    // Thumbnails are asked for near the view only.
    ASSERT_TRUE(processEventsUntil([&] { return view.pendingThumbnails() == 0 && rig.source.requests > 0; }));
    EXPECT_LT(rig.source.requests, rig.pager->assets().size());

}

// The tiles in view are asked for before the look-ahead's, so their pictures come first.
TEST_F(AlbumGrid, ThumbnailsInViewAreAskedForFirst) {
    GridRig rig(600, 40);
    AlbumGridView view(rig.pager.get(), &rig.selection, &rig.cache);
    view.setDensity(4);
    view.resize(1280, 800);
    view.show();
    rig.pager->open();
    ASSERT_TRUE(processEventsUntil([&] { return view.pendingThumbnails() == 0 && rig.source.requests > 0; }));
    const QRect shown(0, view.verticalScrollBar()->value(), view.viewport()->width(), view.viewport()->height());
    QSet<QString> inView;
    for (qsizetype i = 0; i < rig.pager->assets().size(); ++i) {
        if (view.tileRect(i).intersects(shown))
            inView.insert(rig.pager->assets()[i]->id);
    }
    ASSERT_FALSE(inView.isEmpty());
    ASSERT_GT(rig.source.asked.size(), inView.size()); // the look-ahead was asked for too
    for (qsizetype i = 0; i < rig.source.asked.size(); ++i)
        EXPECT_EQ(inView.contains(rig.source.asked[i]), i < inView.size()) << "request " << i;
}

// A grid shown over an opened album (as the screen shows it once the first page is
// in) asks for its pictures before its first frame, so that their decoding overlaps
// that frame instead of waiting for it.
TEST_F(AlbumGrid, PicturesAreAskedForBeforeTheFirstFrame) {
    GridRig rig(600, 40);
    AlbumGridView view(rig.pager.get(), &rig.selection, &rig.cache);
    view.setDensity(4);
    view.resize(1280, 800);
    rig.pager->open();
    ASSERT_TRUE(processEventsUntil([&] { return !rig.pager->loading(); }));
    struct PaintWatch : QObject {
        FlatSource *source = nullptr;
        int askedAtFirstPaint = -1;
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint && askedAtFirstPaint < 0)
                askedAtFirstPaint = source->requests;
            return false;
        }
    } watch;
    watch.source = &rig.source;
    view.viewport()->installEventFilter(&watch);
    ASSERT_EQ(rig.source.requests, 0);
    view.show();
    ASSERT_TRUE(processEventsUntil([&] { return view.pendingThumbnails() == 0 && rig.source.requests > 0; }));
    EXPECT_GT(watch.askedAtFirstPaint, 0) << "the first frame came before any picture was asked for";
}

// A cache answering within the request (one without a source fails every picture at
// once) leaves nothing pending: a ticket kept for it would never be answered, and the
// grid would wait for it forever.
TEST_F(AlbumGrid, PictureAnsweredWithinItsRequestLeavesNothingPending) {
    GridRig rig(60, 10);
    ThumbnailCache bare(1024 * 1024);
    AlbumGridView view(rig.pager.get(), &rig.selection, &bare);
    view.resize(800, 600);
    view.show();
    rig.pager->open();
    ASSERT_TRUE(processEventsUntil([&] { return rig.pager->opened() && !rig.pager->loading(); }));
    QApplication::processEvents();
    EXPECT_EQ(view.pendingThumbnails(), 0);
    EXPECT_EQ(bare.pendingRequests(), 0);
}

TEST_F(AlbumGrid, DayHeaderAddsTheRestThenRemovesTheDay) {
    GridRig rig(12, 5);
    AlbumGridView view(rig.pager.get(), &rig.selection, &rig.cache);
    view.resize(800, 900);
    view.show();
    rig.pager->open();
    ASSERT_TRUE(processEventsUntil([&] { return rig.pager->endReached(); }));
    ASSERT_EQ(rig.pager->dayGroups().size(), 3);

    Asset other;
    other.id = QStringLiteral("elsewhere");
    rig.selection.toggle(other);
    rig.selection.toggle(*rig.pager->assets()[6]); // day 1, partly selected

    // The header's circle: filled with the accent (and its check) only while the whole
    // day is selected, an empty ring otherwise.
    const QColor accent = argb(AppColors::of(&view).accent);
    const auto accentInCircle = [&](int day) {
        QApplication::processEvents();
        const QRect box = view.headerRect(day).translated(0, -view.verticalScrollBar()->value());
        const QRect circle(box.left() + 16, box.center().y() - 8, 16, 16);
        return test::countNear(view.viewport()->grab().toImage(), circle, accent, 24);
    };
    EXPECT_LT(accentInCircle(1), 5) << "part of the day: an empty ring";
    EXPECT_LT(accentInCircle(0), 5) << "none of the day: an empty ring";

    const QPoint header = view.headerRect(1).center() - QPoint(0, view.verticalScrollBar()->value());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, header);
    EXPECT_GT(accentInCircle(1), 100) << "the whole day: a filled circle";
    EXPECT_LT(accentInCircle(0), 5);
    const QStringList afterAdd = rig.selection.ids();
    EXPECT_EQ(rig.selection.state().size(), 6);
    EXPECT_EQ(afterAdd.size(), 6);
    for (int i = 5; i < 10; ++i)
        EXPECT_TRUE(rig.selection.contains(rig.pager->assets()[i]->id)) << i;

    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, header);
    EXPECT_EQ(rig.selection.ids(), QStringList{QStringLiteral("elsewhere")});
    EXPECT_LT(accentInCircle(1), 5) << "the day taken away: an empty ring again";

    // A tap on a tile toggles it; a long press opens the viewer there and selects nothing.
    qsizetype opened = -1;
    view.setOnOpen([&opened](qsizetype index) { opened = index; });
    const QPoint tile = view.tileRect(11).center() - QPoint(0, view.verticalScrollBar()->value());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, tile);
    EXPECT_TRUE(rig.selection.contains(rig.pager->assets()[11]->id));
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, tile);
    advance(499);
    EXPECT_EQ(opened, -1);
    advance(1);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, tile);
    EXPECT_EQ(opened, 11);
    EXPECT_TRUE(rig.selection.contains(rig.pager->assets()[11]->id));
}

TEST_F(AlbumGrid, FailedPageEndsWithTryAgainWhichLoadsIt) {
    GridRig rig(300, 300);
    rig.library->failPage(1, QStringLiteral("<b>disk</b> gone"));
    AlbumGridView view(rig.pager.get(), &rig.selection, &rig.cache);
    view.setDensity(6);
    view.resize(2560, 1600); // the first page does not fill it: the grid asks for page 1 itself
    view.show();
    rig.pager->open();
    ASSERT_TRUE(processEventsUntil([&] { return !rig.pager->error().isEmpty(); }));
    EXPECT_EQ(rig.pager->assets().size(), 120);
    QApplication::processEvents();
    EXPECT_EQ(rig.library->pageCalls().size(), 2); // no retry by itself

    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    const QRect retry = view.retryRect();
    ASSERT_FALSE(retry.isEmpty());
    ASSERT_LE(retry.bottom(), view.contentHeight());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                      retry.center() - QPoint(0, view.verticalScrollBar()->value()));
    ASSERT_TRUE(processEventsUntil([&] { return rig.pager->endReached(); }));
    EXPECT_TRUE(rig.pager->error().isEmpty());
    EXPECT_EQ(rig.pager->assets().size(), 300);
    EXPECT_TRUE(view.retryRect().isEmpty());
}

} // namespace
} // namespace mv
