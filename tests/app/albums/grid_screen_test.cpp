/*
 * Drives the album grid screen through clicks, keys and screenshots in a real window, with a fake
 * library and flat-coloured thumbnails behind it. image() makes predictable photos, and ScreenRig
 * puts them in the library, wires the screen's dependencies and records what the send bar hands
 * over. Photos reach the grid through the screen's pager, pictures through the shared cache, and
 * selections through one controller that outlives the single screens. Loading is asynchronous, so
 * the tests pump the event loop until a state is reached before they check it. The rig's sent ids,
 * latch and window size take effect in open(), so they are set before it.
 */
#include "app/state/albums/selection_controller.h"
#include "app/ui/albums/album_grid_screen.h"
#include "app/ui/albums/album_grid_view.h"
#include "app/ui/albums/grid_toolbar.h"
#include "app/ui/albums/send_bar.h"
#include "app/ui/viewer/asset_details.h"
#include "app/ui/widgets/stock.h"

#include "../widgets/ui_fixture.h"
#include "flat_thumbnails.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/async.h"
#include "mv_test/env_guard.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/latch.h"

#include <QDateTime>
#include <QGraphicsOpacityEffect>
#include <QDir>
#include <QPushButton>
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

// Higher numbers are older, so in a newest-first listing photo i sits at index i, which the tests
// count on when they select by index and expect an id. Nine photos share a day: image(11) falls on
// 9 May 2024 (11 / 9 = 1 day back) at 19:58 (11 % 9 = 2 minutes before 20:00).
Asset image(int i)
{
    Asset asset;
    // Padded to three digits, so that sorting the ids as text also sorts them by number up to 999.
    asset.id = QStringLiteral("img%1").arg(i, 3, 10, QLatin1Char('0'));
    asset.title = asset.id + QStringLiteral(".jpg");
    // One in seven is a video, starting with 3, 10 and 17, so even a small album mixes both types.
    asset.type = i % 7 == 3 ? photolib::AssetType::video : photolib::AssetType::image;
    asset.durationUs = asset.type == photolib::AssetType::video ? 14'000'000 : 0;
    asset.width = asset.height = 10;
    // The time is local, so the day a photo is grouped under does not shift with the machine's
    // time zone. Milliseconds become microseconds by the factor 1000, and each step within a day
    // is 60,000,000 µs, one minute. With at most 8 minutes taken off 20:00, a photo cannot slip
    // into the day before.
    asset.createdUs = QDateTime(QDate(2024, 5, 10).addDays(-(i / 9)), QTime(20, 0)).toMSecsSinceEpoch() * 1000 -
                      (i % 9) * 60'000'000LL;
    return asset;
}

// The sent ids, once `hold` (when given) opens.
QCoro::Task<IdSet> sentIdsAfter(QStringList ids, test::Latch *hold)
{
    // The ids are a by-value parameter, so the coroutine keeps its own copy while it is suspended
    // here. The latch is only pointed to and has to live until the wait is over. Without a latch
    // the coroutine runs to its end without suspending.
    if (hold) {
        test::Latch::Awaiter held = hold->wait();
        co_await held;
    }
    co_return IdSet(QSet<QString>(ids.begin(), ids.end()));
}

// A grid screen pushed on the program's window (mv_test/app_window.h) as the Library
// tab pushes it, over an "all" album named "Camera" and an empty "Trip".
struct ScreenRig {
    // The order of these members matters, as they are destroyed in reverse: the window goes before
    // the container, the selection, the cache and the source that its screen uses, and the cache
    // goes before the source whose address it holds.
    std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
    FlatSource source;
    ThumbnailCache cache{64LL * 1024 * 1024};
    SelectionController selection;
    ProviderContainer container;
    std::unique_ptr<test::AppWindow> app;
    // Points to the screen pushed last; null until the first open() and while the window is being
    // replaced.
    AlbumGridScreen *screen = nullptr;
    QStringList sentIds;
    test::Latch *sentHold = nullptr; // the sent ids are read once it opens
    // Compared with appSize by open(): a change here makes the next open() build a new window.
    QSize windowSize{1000, 760};
    QSize appSize; // the window's size when made
    struct Sent {
        QString sourceName;
        QStringList ids;
    };
    // One entry for each press of the send bar's button, oldest first, so a test can check both
    // the number of sends and what they held.
    QList<Sent> sends;

    // Fills the library only; nothing is shown until open(). The photos are image(0) to
    // image(count - 1), so a count of 0 leaves "Camera" empty too.
    explicit ScreenRig(int count)
    {
        cache.setSource(&source);
        library->addAlbum(QStringLiteral("all"), QStringLiteral("Camera"), true);
        library->addAlbum(QStringLiteral("trip"), QStringLiteral("Trip"));
        for (int i = 0; i < count; ++i)
            library->addAsset(image(i));
    }
    // Shows the album in a fresh screen. The window is kept between calls unless the brightness or
    // size differs, and the selection is kept in either case, which lets a test carry it from one
    // album to another.
    void open(const Album &album, Brightness b = Brightness::dark)
    {
        if (!app || app->brightness() != b || appSize != windowSize) {
            // Cleared along with the window, so that the pop further down is not run on the new
            // window, which has no grid screen yet.
            screen = nullptr;
            app.reset();
            test::AppWindow::Options o;
            o.size = appSize = windowSize;
            o.brightness = b;
            app = std::make_unique<test::AppWindow>(container, o);
        }
        AlbumGridScreen::Deps deps;
        deps.library = library;
        // Copies the ids and the latch pointer as they are now; changing sentIds or sentHold later
        // does not affect a screen that is already open.
        deps.sentIds = [ids = sentIds, hold = sentHold] { return sentIdsAfter(ids, hold); };
        deps.selection = &selection;
        deps.cache = &cache;
        // Stands in for the step that picks a destination: it keeps the source name and the ids,
        // in the order given, and opens nothing.
        deps.send = [this](QWidget *, QString sourceName, QList<Asset> assets) {
            QStringList ids;
            for (const Asset &asset : assets)
                ids << asset.id;
            sends.append(Sent{sourceName, ids});
        };
        // The earlier screen is popped and given time to leave before the new one is pushed, so
        // the navigator's depth stays the same however often open() is called on one window.
        if (screen) {
            app->navigator().pop();
            app->settle(300);
        }
        screen = new AlbumGridScreen(album, deps);
        app->push(screen, AlbumGridScreen::titleFor(album));
    }
    // The ids here and in trip() have to match the albums added in the constructor, since the
    // library is asked by them.
    static Album all() { return Album{QStringLiteral("all"), QStringLiteral("Camera"), true}; }
    static Album trip() { return Album{QStringLiteral("trip"), QStringLiteral("Trip"), false}; }
    // Waits for the pending thumbnails, so that the picture does not depend on how fast they come,
    // then checks that more than three colours are in it, which a blank window would fail. A
    // failed ASSERT here leaves only this method; the calling test goes on.
    void screenshot(const QString &name)
    {
        QApplication::processEvents();
        ASSERT_TRUE(processEventsUntil([&] { return screen->grid()->pendingThumbnails() == 0; }));
        const QImage shot = app->shoot(QStringLiteral("grid"), name);
        EXPECT_GT(test::sampledColours(shot), 3) << name.toStdString();
    }
};

class GridScreen : public test::UiTest {};

TEST_F(GridScreen, EmptyAlbumKeepsAnotherAlbumsSelection)
{
    // Five photos in "all" and none in "trip": the selection made in the first has to survive the
    // second, whose toolbar has nothing of its own to select.
    ScreenRig rig(5);
    rig.open(ScreenRig::all());
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
    // Select in one album, then open an empty one.
    rig.selection.toggle(*rig.screen->pager()->assets()[2]);
    rig.open(ScreenRig::trip());
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
    GridToolbar *bar = rig.screen->toolbar();
    EXPECT_EQ(bar->totalText(), QStringLiteral("0 items"));
    // An empty album still counts as loaded: it shows the grid body, not the spinner or the
    // failure.
    EXPECT_EQ(rig.screen->body(), AlbumGridScreen::Body::grid);
    EXPECT_FALSE(bar->allButton()->isEnabled());
    EXPECT_FALSE(bar->newButton()->isEnabled());
    // The buttons are disabled, so these clicks must neither ask the library for a range nor touch
    // the selection that came from the other album.
    QTest::mouseClick(bar->allButton(), Qt::LeftButton);
    QTest::mouseClick(bar->newButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(rig.library->rangeCalls(), 0);
    EXPECT_EQ(rig.selection.ids(), QStringList{QStringLiteral("img002")});
    EXPECT_EQ(bar->selectedText(), QStringLiteral("1 selected"));
    EXPECT_TRUE(bar->clearButton()->isVisibleTo(rig.screen));
    EXPECT_TRUE(rig.screen->sendBar()->isVisibleTo(rig.screen));

    // "Clear" acts on the whole selection, including photos that are not in the album on screen,
    // and the send bar and the button itself go away with it.
    QTest::mouseClick(bar->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.selection.state().isEmpty());
    EXPECT_FALSE(rig.screen->sendBar()->isVisibleTo(rig.screen));
    EXPECT_FALSE(bar->clearButton()->isVisibleTo(rig.screen));
    EXPECT_EQ(bar->selectedText(), QString());
}

TEST_F(GridScreen, ToolbarSelectsAndChooseDestinationNamesTheLibrarysAlbum)
{
    // Thirty photos with two sent leave 28 new ones, which is the number the "new" button should
    // reach.
    ScreenRig rig(30);
    rig.sentIds = {QStringLiteral("img000"), QStringLiteral("img001")};
    rig.open(ScreenRig::all());
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
    GridToolbar *bar = rig.screen->toolbar();
    EXPECT_EQ(bar->totalText(), QStringLiteral("30 items"));
    EXPECT_EQ(AlbumGridScreen::titleFor(ScreenRig::all()), QStringLiteral("All photos"));
    EXPECT_EQ(AlbumGridScreen::titleFor(ScreenRig::trip()), QStringLiteral("Trip"));

    // img005 is selected by hand first. It is one of the 28 new photos, so the button adds the
    // other 27 and img005 keeps its place at the front of the selection.
    rig.selection.toggle(*rig.screen->pager()->assets()[5]);
    QTest::mouseClick(bar->newButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return rig.selection.state().size() == 28; }));
    EXPECT_FALSE(rig.selection.contains(QStringLiteral("img000")));
    EXPECT_EQ(rig.selection.ids().first(), QStringLiteral("img005")); // added to, in selection order
    EXPECT_EQ(bar->selectedText(), QStringLiteral("28 selected"));
    EXPECT_EQ(rig.screen->sendBar()->countText(), QStringLiteral("28"));

    // The density toggle changes the columns.
    const int before = rig.screen->grid()->columns();
    // The toggle is one widget with several segments, so the click is aimed at the middle of the
    // third one (index 2), which stands for density 6.
    QTest::mouseClick(bar->densityToggle(), Qt::LeftButton, {},
                      bar->densityToggle()->segmentRect(2).center().toPoint());
    EXPECT_EQ(rig.screen->grid()->density(), 6);
    EXPECT_GT(rig.screen->grid()->columns(), before);

    QTest::mouseClick(rig.screen->sendBar()->chooseButton(), Qt::LeftButton);
    ASSERT_EQ(rig.sends.size(), 1);
    // The send carries the album's own name, "Camera", although the screen is titled "All photos".
    EXPECT_EQ(rig.sends[0].sourceName, QStringLiteral("Camera"));
    EXPECT_EQ(rig.sends[0].ids, rig.selection.ids());

    // "All" also takes the two sent photos that "new" left out: 28 + 2 = 30.
    QTest::mouseClick(bar->allButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return rig.selection.state().size() == 30; }));
}

// The grid screen from the keyboard: Tab reaches the toolbar, the grid and the send
// bar in reading order; in the grid the arrows move a ring over headers and tiles,
// Space does what a click does there and Enter opens a tile.
TEST_F(GridScreen, EveryControlWorksFromTheKeyboard)
{
    // Twelve photos make two days, nine in the first and three in the second, so the keys have a
    // second day to reach.
    ScreenRig rig(12);
    rig.open(ScreenRig::all());
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
    // Without a selection the send bar is hidden and the Tab walk could not reach it. The
    // selection is cleared after the walk, because the steps below expect to start from none.
    rig.selection.toggle(*rig.screen->pager()->assets()[11]); // the send bar shows
    rig.app->settle(300);
    const test::TabWalk walk = test::walkTab(rig.screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    AlbumGridView *grid = rig.screen->grid();
    ASSERT_TRUE(walk.reached.contains(grid));
    rig.selection.clear();

    // Focus from the keyboard starts on the first day's header, and the first step below moves on
    // from there.
    focusByKeyboard(grid);
    rig.app->settle(50);
    EXPECT_GE(test::ringGain(grid, argb(AppColors::of(grid).accent)), 40) << "the ring on the first day's header";
    const QList<DayGroup> &days = rig.screen->pager()->dayGroups();
    ASSERT_GE(days.size(), 2);
    struct Step {
        Qt::Key key;
        GridSpot spot;
        QStringList selected;
    };
    const QString first = rig.screen->pager()->assets()[0]->id;
    // Each step starts where the one before ended, so the order matters. The second number of a
    // tile is its index in the whole listing, not in its day: End goes to tile 11 of day 1, a day
    // that has only three tiles. Space pressed twice selects and then deselects, and the last step
    // returns to the header that Enter is tried on next.
    const Step steps[] = {
        {Qt::Key_Right, GridSpot::tile(0, 0), {}},
        {Qt::Key_Space, GridSpot::tile(0, 0), {first}},
        {Qt::Key_Space, GridSpot::tile(0, 0), {}},
        {Qt::Key_Up, GridSpot::header(0), {}},
        {Qt::Key_End, GridSpot::tile(int(days.size()) - 1, 11), {}},
        {Qt::Key_Home, GridSpot::header(0), {}},
    };
    for (const Step &step : steps) {
        QTest::keyClick(grid, step.key);
        rig.app->settle(50);
        EXPECT_EQ(grid->spot(), step.spot) << "after key " << step.key;
        EXPECT_EQ(rig.selection.ids(), step.selected) << "after key " << step.key;
    }
    // Enter on a header takes its whole day.
    QTest::keyClick(grid, Qt::Key_Return);
    rig.app->settle(50);
    EXPECT_EQ(rig.selection.state().size(), days[0].count);
    rig.selection.clear();
    // Enter on a tile opens it.
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Return);
    rig.app->settle(300);
    // The depth is 2 with the grid on top, so 3 means that one more page was pushed.
    EXPECT_EQ(rig.app->navigator().depth(), 3) << "the viewer over the grid";
}

// Closing the viewer shows the grid as it was; the toolbar's "Clear" is as strong as
// "All" while it can act, the total reads in the text colour; a day's header shows an
// empty circle until all of its items are selected, then a filled one.
TEST_F(GridScreen, GridAfterTheViewerToolbarAndDayCircles)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        ScreenRig rig(40);
        rig.open(ScreenRig::all(), b);
        ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
        AlbumGridView *grid = rig.screen->grid();
        // A thumbnail that came in after the first picture was taken would show up as a difference
        // later, so the grid has to be complete first.
        ASSERT_TRUE(processEventsUntil([&] { return grid->pendingThumbnails() == 0; }));
        rig.app->settle(400);
        // The viewport's place in the window, used to cut the same part out of both pictures and
        // to turn the grid's rectangles into window positions.
        const QRect area = test::rectIn(grid->viewport(), &rig.app->window());
        const QImage before = rig.app->grab().copy(area);

        // The right button opens a tile where the left one would select it. The grid is not
        // scrolled, so the tile's rectangle can be used as a position in the viewport as it is.
        QTest::mouseClick(grid->viewport(), Qt::RightButton, {}, grid->tileRect(3).center());
        rig.app->settle(600);
        ASSERT_EQ(rig.app->navigator().depth(), 3) << "the viewer over the grid";
        rig.app->shoot(QStringLiteral("grid"), QStringLiteral("viewer") + suffix);
        rig.app->navigator().pop();
        rig.app->settle(600);
        ASSERT_EQ(rig.app->navigator().depth(), 2);
        const QImage after = rig.app->shoot(QStringLiteral("grid"), QStringLiteral("after-viewer") + suffix).copy(area);
        int differing = 0;
        // Looks at every second pixel in both directions, a quarter of them, and adds one for each
        // that differs; none may.
        for (int y = 0; y < after.height(); y += 2)
            for (int x = 0; x < after.width(); x += 2)
                differing += before.pixel(x, y) != after.pixel(x, y);
        EXPECT_EQ(differing, 0) << "the grid as it was, not the viewer's last picture";

        const AppPalette &p = AppPalette::of(AppLook::darkroom, b);
        GridToolbar *bar = rig.screen->toolbar();
        EXPECT_EQ(bar->totalLabel()->resolvedColor(), p.text);
        EXPECT_EQ(bar->itemsLabel()->resolvedColor(), p.muted) << "the total no fainter than its word";
        const DayGroup day = rig.screen->pager()->dayGroups()[0];
        // Shifting by the viewport's corner is enough because the grid is at the top; a scrolled
        // grid would need the scroll offset taken off as well.
        const QRect header = grid->headerRect(0).translated(area.topLeft());
        // The 16 by 16 px square that holds the day's circle, 16 px in from the header's left edge
        // and centred on its height.
        const QRect circle(header.left() + 16, header.center().y() - 8, 16, 16);
        QImage shot = rig.app->grab();
        // Empty means no pixel near the accent colour but some of the faint outline. The filled
        // check further down asks for more than 60 accent pixels out of the square's 256.
        EXPECT_EQ(test::countNear(shot, circle, argb(p.accent), 30), 0) << "an empty circle";
        EXPECT_GT(test::countNear(shot, circle, argb(p.faint), 40), 10);
        // Some of the day: still empty.
        rig.selection.toggle(*rig.screen->pager()->assets()[0]);
        rig.app->settle(200);
        shot = rig.app->grab();
        EXPECT_EQ(test::countNear(shot, circle, argb(p.accent), 30), 0) << "empty while only some are selected";
        // The first day's photos are the first ones in the listing, so indexes 1 to 8 complete its
        // nine after index 0 was selected above.
        for (qsizetype i = 1; i < day.count; ++i)
            rig.selection.toggle(*rig.screen->pager()->assets()[i]);
        rig.app->settle(200);
        shot = rig.app->shoot(QStringLiteral("grid"), QStringLiteral("day-selected") + suffix);
        EXPECT_GT(test::countNear(shot, circle, argb(p.accent), 30), 60) << "a filled circle";

        // "Clear" shows while there is a selection, as opaque as "All".
        ASSERT_TRUE(bar->clearButton()->isVisible());
        for (QPushButton *button : {bar->allButton(), bar->clearButton()}) {
            // Null when the button has no effect or one of another kind; either way no opacity
            // effect fades it, so that passes too.
            auto *fade = qobject_cast<QGraphicsOpacityEffect *>(button->graphicsEffect());
            EXPECT_TRUE(!fade || fade->opacity() == 1.0) << button->text().toStdString();
        }
        const QRect clear = test::rectIn(bar->clearButton(), &rig.app->window());
        const QRect all = test::rectIn(bar->allButton(), &rig.app->window());
        EXPECT_NEAR(test::textContrast(shot, clear), test::textContrast(shot, all), 0.3);
        rig.selection.clear();
    }
}

// While the sent ids are read, the pictures of the tiles the first frame will show are
// asked for, and no others; that frame, once the ids are in, has every one of them.
// Windows where the first page is taller than the view (a scroll bar narrows the
// grid; at 1141 px from six columns to five) and shorter, and with more columns.
TEST_F(GridScreen, FirstFramesPicturesAreAskedForWhileTheSentIdsAreRead)
{
    struct Case {
        int count;
        QSize window;
    };
    // Seven photos do not fill the view, while 300 overflow it; the sizes in between change the
    // number of columns and whether there is a scroll bar.
    const Case cases[] = {{300, {1000, 760}}, {300, {1141, 760}}, {7, {1000, 760}}, {300, {1500, 900}},
                          {40, {700, 1200}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " photos, " << c.window.width() << "x" << c.window.height());
        ScreenRig rig(c.count);
        test::Latch sentRead;
        // The latch, the ids and the size are set before open(), which reads them once.
        rig.sentHold = &sentRead;
        rig.sentIds = {QStringLiteral("img001")};
        rig.windowSize = c.window;
        rig.open(ScreenRig::all());
        AlbumGridView *grid = rig.screen->grid();
        // At least one picture has to be asked for before "none pending" means anything, as that
        // is also true before the loading starts. The short settle after it gives surplus requests
        // time to turn up in the list.
        ASSERT_TRUE(processEventsUntil([&] { return !rig.source.asked.isEmpty() && grid->pendingThumbnails() == 0; }));
        rig.app->settle(100);
        EXPECT_EQ(rig.screen->body(), AlbumGridScreen::Body::spinner);
        EXPECT_TRUE(rig.screen->pager()->assets().isEmpty());
        const QStringList askedBefore = rig.source.asked;

        // The first frame of the grid: which tiles it shows, and whether their pictures are in.
        struct FirstFrame : QObject {
            ScreenRig *rig = nullptr;
            QStringList shown;
            // -1 until the first paint is seen; from then on the number of shown tiles whose
            // picture was in the cache. Later paints are ignored.
            int withPicture = -1;
            bool eventFilter(QObject *, QEvent *e) override
            {
                // A filter runs before the viewport handles the event, so the cache is read just
                // as this paint will find it.
                if (e->type() != QEvent::Paint || withPicture >= 0)
                    return false;
                AlbumGridView *grid = rig->screen->grid();
                // The visible part in the coordinates of the grid's content, the ones tileRect()
                // uses: the top is the scroll offset. A tile that is only partly in view counts as
                // shown.
                const QRect view(0, grid->verticalScrollBar()->value(), grid->viewport()->width(),
                                 grid->viewport()->height());
                withPicture = 0;
                const photolib::AssetList &assets = rig->screen->pager()->assets();
                for (qsizetype i = 0; i < assets.size(); ++i) {
                    if (!grid->tileRect(i).intersects(view))
                        continue;
                    shown.append(assets[i]->id);
                    withPicture += rig->cache.lookup(assets[i]->id, AssetThumb::kThumbSize) ? 1 : 0;
                }
                // Lets the paint go on as usual; returning true would swallow it.
                return false;
            }
        } first;
        first.rig = &rig;
        // Installed before the latch opens, so that the first paint with photos cannot be missed.
        // A paint while the pager is still empty would record no tiles and fail the check on the
        // shown list.
        grid->viewport()->installEventFilter(&first);
        sentRead.open();
        ASSERT_TRUE(processEventsUntil([&] { return first.withPicture >= 0; }));
        EXPECT_EQ(rig.screen->body(), AlbumGridScreen::Body::grid);
        ASSERT_FALSE(first.shown.isEmpty());
        EXPECT_EQ(first.withPicture, first.shown.size()) << "the first frame lacked pictures";
        // Sorted copies, since the order of asking does not matter. Repeats stay in, so a picture
        // asked for twice fails as much as one too many or too few.
        QStringList asked = askedBefore, shown = first.shown;
        asked.sort();
        shown.sort();
        EXPECT_EQ(asked.join(u' ').toStdString(), shown.join(u' ').toStdString()) << "asked for, then shown";
        EXPECT_TRUE(rig.screen->pager()->isSent(QStringLiteral("img001")));
    }
}

TEST_F(GridScreen, SpinnerUntilTheFirstPageAndAFailedOpeningRetries)
{
    ScreenRig rig(10);
    test::Latch held;
    // Holds back the first page; pages are counted from 0. The call is awaited before the spinner
    // is checked, so the check falls while the page is really outstanding.
    rig.library->holdPage(0, &held);
    rig.open(ScreenRig::all());
    ASSERT_TRUE(processEventsUntil([&] { return rig.library->pageCalls().size() == 1; }));
    EXPECT_EQ(rig.screen->body(), AlbumGridScreen::Body::spinner);
    held.open();
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->body() == AlbumGridScreen::Body::grid; }));
    EXPECT_EQ(rig.screen->pager()->assets().size(), 10);

    // The markup in the message has to reach a label's text unchanged. The second open() replaces
    // the loaded screen, so the failure is that of a fresh opening.
    rig.library->setListingError(QStringLiteral("<i>gone</i>"));
    rig.open(ScreenRig::all());
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->body() == AlbumGridScreen::Body::failed; }));
    bool shown = false;
    for (TextLabel *label : rig.screen->findChildren<TextLabel *>())
        shown = shown || label->text().contains(QStringLiteral("<i>gone</i>"));
    EXPECT_TRUE(shown);
    // The error is lifted before the click, so the retry can load the same ten photos on the same
    // screen.
    rig.library->setListingError({});
    QPushButton *retry = nullptr;
    for (QPushButton *button : rig.screen->findChildren<QPushButton *>())
        if (button->text() == QStringLiteral("Try again"))
            retry = button;
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->body() == AlbumGridScreen::Body::grid; }));
    EXPECT_EQ(rig.screen->pager()->assets().size(), 10);
}

// A photo without a creation time sits under the day its details name: 0 seconds
// since the epoch in local time, on both sides of Greenwich.
TEST_F(GridScreen, NoCreationTimeIsOneDayInGridAndViewer)
{
    struct Case {
        const char *zone;
        QDate day;
        const char *taken;
    };
    // The same instant falls on different days: five hours behind UTC it is 19:00 on 31 December
    // 1969, nine hours ahead it is 09:00 on 1 January 1970.
    for (const Case &c : {Case{"America/New_York", QDate(1969, 12, 31), "31/12/1969 \u00B7 19:00:00"},
                          Case{"Asia/Tokyo", QDate(1970, 1, 1), "01/01/1970 \u00B7 09:00:00"}}) {
        SCOPED_TRACE(c.zone);
        // Set before the rig is built, because image() works in local time and the grid's days are
        // checked against this zone.
        test::EnvGuard tz("TZ", c.zone);
        ScreenRig rig(3);
        // Takes a made-up photo and replaces its id and time. At time 0 it is older than the other
        // three, which are from 2024, so it ends up alone in the last day.
        Asset undated = image(3);
        undated.id = QStringLiteral("undated");
        undated.createdUs = 0;
        rig.library->addAsset(undated);
        rig.open(ScreenRig::all());
        ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
        const QList<DayGroup> &groups = rig.screen->pager()->dayGroups();
        ASSERT_FALSE(groups.isEmpty());
        EXPECT_EQ(groups.last().day, c.day);
        EXPECT_EQ(groups.last().count, 1);
        const QList<DetailRow> details = assetDetailRows(undated, 0);
        ASSERT_FALSE(details.isEmpty());
        EXPECT_EQ(details[0], (DetailRow{QStringLiteral("Taken"), QString::fromUtf8(c.taken)}));
        EXPECT_EQ(takenAt(undated).date(), groups.last().day);
        // Only the part after the slash goes into the name, "New_York" or "Tokyo", so the zone
        // does not add a folder level to it.
        rig.screenshot(QStringLiteral("undated-") + QString::fromLatin1(c.zone).section(QLatin1Char('/'), 1));
    }
}

TEST_F(GridScreen, Screenshots)
{
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        ScreenRig rig(40);
        rig.sentIds = {QStringLiteral("img004"), QStringLiteral("img005")};
        rig.open(ScreenRig::all(), b);
        ASSERT_TRUE(processEventsUntil([&] { return rig.screen->pager()->endReached(); }));
        rig.screenshot(QStringLiteral("plain") + suffix);
        // Two photos of the first day (indexes 0 to 8) and three of the second (9 to 17), so both
        // days are only partly selected.
        for (int i : {1, 2, 10, 11, 12})
            rig.selection.toggle(*rig.screen->pager()->assets()[i]);
        rig.screenshot(QStringLiteral("selection") + suffix);

        // A page that failed: its error and "Try again" at the end of the grid, the
        // button in the accent colour and the error readable.
        ScreenRig failing(300);
        // Page 1 is the second one, so the first still loads and the error appears below photos
        // rather than in place of the grid.
        failing.library->failPage(1, QStringLiteral("<b>disk</b> gone"));
        failing.open(ScreenRig::all(), b);
        AlbumGridView *view = failing.screen->grid();
        ASSERT_TRUE(processEventsUntil([&] { return failing.screen->pager()->assets().size() >= 120; }));
        // Going to the end is what brings the grid to ask for the next page, the one that fails.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        ASSERT_TRUE(processEventsUntil([&] { return !failing.screen->pager()->error().isEmpty(); }));
        QApplication::processEvents();
        // The maximum is read again, since the error and its button sit at the end of the grid and
        // may have made it longer.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        failing.screenshot(QStringLiteral("failed-page") + suffix);
        const QImage shot = failing.app->grab();
        // From content to viewport coordinates by taking off the scroll offset; the next step maps
        // the result on to the window, which is what the picture shows.
        const QRect retry = view->retryRect().translated(0, -view->verticalScrollBar()->value());
        ASSERT_FALSE(retry.isEmpty());
        const QRect onWindow(view->viewport()->mapTo(&failing.app->window(), retry.topLeft()), retry.size());
        const AppPalette &p = AppPalette::of(AppLook::darkroom, b);
        EXPECT_GT(test::countNear(shot, onWindow, argb(p.accent), 24), 10) << "Try again in the accent colour";
        // A band 44 px high that ends right above the button and reaches 200 px further on both
        // sides, where the message is drawn. For a button at y 700 and 32 px high it covers rows
        // 656 to 699.
        const QRect message = onWindow.adjusted(-200, -44, 200, -onWindow.height());
        EXPECT_GE(test::textContrast(shot, message), 4.5);
    }
}

} // namespace
} // namespace mv
