/*
 * Drives the Library tab over a fake photo library and checks which body it shows for each outcome
 * of listing the albums, what its rows say and paint, and where mouse and keyboard lead from it. A
 * test builds a LibraryRig, sets up the fake, then calls show(), which makes the window and the
 * tab and pushes the tab on the window's navigator. Albums, counts and covers arrive later through
 * the event loop, so a test waits with settled() before it touches the album list, and with
 * processEventsUntil for what follows. The tab and the test share one container, so a provider the
 * test sets or reads is the one the tab uses.
 */
#include "app/services/media/media_library.h"
#include "app/state/common/app_providers.h"
#include "app/ui/albums/album_grid_screen.h"
#include "app/ui/albums/album_list.h"
#include "app/ui/albums/limited_access_banner.h"
#include "app/ui/albums/permission_prompt.h"
#include "app/ui/albums/photos_tab.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/module_notice.h"
#include "app/ui/widgets/pull_to_refresh.h"
#include "app/ui/widgets/stock.h"

#include "../widgets/ui_fixture.h"
#include "flat_thumbnails.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/latch.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

namespace mv {
namespace {

using photolib::Album;
using photolib::Asset;
using photolib::FakePhotoLibrary;
using photolib::PermissionState;
using test::processEventsUntil;

// The time is in microseconds, counted back from a fixed moment so that runs do not depend on the
// clock. A larger `minutesAgo` is older: 1 gives (1,715,000,000 - 60) s, 2 gives 60 s less, so
// newest first puts the asset made with 1 before the one made with 2.
Asset image(const QString &id, int minutesAgo = 0)
{
    Asset asset;
    asset.id = id;
    asset.title = id + QStringLiteral(".jpg");
    asset.type = photolib::AssetType::image;
    asset.width = asset.height = 10;
    asset.createdUs = (1'715'000'000LL - minutesAgo * 60LL) * 1'000'000;
    return asset;
}

// A Library tab on its own container over a fake library, as a page of the program's
// window (mv_test/app_window.h): the shell does not show it as a tab in this build.
struct LibraryRig {
    std::shared_ptr<FakePhotoLibrary> fake = std::make_shared<FakePhotoLibrary>();
    // Built from `fake`, so it has to stay below it.
    MediaLibrary media{fake};
    test::FlatSource source;
    ThumbnailCache cache{16LL * 1024 * 1024};
    ProviderContainer container;
    // Declared after the container, the cache and the library, and so destroyed before them: the
    // tab inside the window is built on all three.
    std::unique_ptr<test::AppWindow> app;
    Navigator *navigator = nullptr;
    // Null until show() has run, as are `app` and `navigator`; settled(), depth() and the
    // screenshots need show() first.
    PhotosTab *tab = nullptr;
    test::FakeUiClock *clock = nullptr;

    LibraryRig()
    {
        // Set before the tab exists, so that its first read of the albums already goes to this
        // rig's library. The function keeps `this`, so the rig must stay where it was built.
        container.overrideWith(albumsProvider, [this](ProviderContainer &) { return makeAlbumsProvider(media); });
        cache.setSource(&source);
    }
    void show(DeclutterHooks declutter = {}, Brightness b = Brightness::dark)
    {
        test::AppWindow::Options o;
        o.size = {960, 700};
        o.brightness = b;
        app = std::make_unique<test::AppWindow>(container, o);
        navigator = &app->navigator();
        PhotosTab::Deps deps;
        deps.media = &media;
        deps.declutter = std::move(declutter);
        deps.grid.cache = &cache;
        tab = new PhotosTab(container, deps);
        // It has its own header, as it has in the shell.
        tab->setProperty(Navigator::kOwnBar, true);
        app->push(tab, QStringLiteral("Library"));
    }
    // Pages over the tab.
    int depth() const { return navigator->depth() - 1; }
    // Says only that loading has ended, whichever way it went; a caller still checks body() before
    // using a part that belongs to one state.
    bool settled() { return processEventsUntil([this] { return tab->body() != PhotosTab::Body::loading; }); }
    void screenshot(const QString &name)
    {
        app->settle(800); // entrances
        const QImage shot = app->shoot(QStringLiteral("library"), name);
        // Not blank: more than the background's colour.
        EXPECT_GT(test::sampledColours(shot), 3) << name.toStdString();
    }
    // `name`-light.png and `name`-dark.png.
    void screenshots(const QString &name)
    {
        // Light comes first, so the window is left dark, which is also how show() opens it by
        // default.
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            app->setBrightness(b);
            screenshot(name + (b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
        }
    }
};

class LibraryTab : public test::UiTest {};

// A failed ASSERT here returns from this helper alone: the test is marked as failed but its caller
// runs on.
void click(QPushButton *button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Each state of the tab, the button that leads out of it, and what follows.
TEST_F(LibraryTab, StatesAndTheirWayOut)
{
    // `setUp` runs before the tab is made and `first` is the body it must settle on; `act` then
    // presses the way out and `then` is the body that must follow. A null `act` means that nothing
    // is pressed.
    struct Case {
        const char *name;
        std::function<void(FakePhotoLibrary &)> setUp;
        PhotosTab::Body first;
        std::function<void(LibraryRig &)> act;
        PhotosTab::Body then;
    };
    const std::vector<Case> cases{
        {"error",
         [](FakePhotoLibrary &f) {
             f.addAlbum("all", "Camera", true);
             f.addAsset(image("a"));
             // The album and its picture are there behind the error, so clearing the error is
             // enough for a retry to end in the album list.
             f.setListingError(QStringLiteral("<b>disk</b> gone"));
         },
         PhotosTab::Body::error,
         [](LibraryRig &rig) {
             // The error's text, as plain text.
             bool shown = false;
             for (TextLabel *label : rig.tab->findChildren<TextLabel *>())
                 shown = shown || label->text() == QStringLiteral("<b>disk</b> gone");
             EXPECT_TRUE(shown);
             // Cleared before the press; otherwise the retry would meet the same error and the
             // body would not change.
             rig.fake->setListingError({});
             // Stays null when no button has that text, and click() then reports it.
             QPushButton *retry = nullptr;
             for (QPushButton *button : rig.tab->bodyView()->findChildren<QPushButton *>())
                 if (button->text() == QStringLiteral("Try again"))
                     retry = button;
             click(retry);
         },
         PhotosTab::Body::albums},
        {"permission",
         [](FakePhotoLibrary &f) {
             f.addAlbum("all", "Camera", true);
             f.addAsset(image("a"));
             f.setPermission(PermissionState::denied);
             // The answer to a request is denied as well as the present state, so a request made
             // while the tab opens cannot lead past the prompt.
             f.setRequestAnswer(PermissionState::denied);
         },
         PhotosTab::Body::permission,
         [](LibraryRig &rig) {
             click(rig.tab->prompt()->settingsButton());
             EXPECT_EQ(rig.fake->settingsOpened(), 1);
             rig.fake->setRequestAnswer(PermissionState::authorized);
             // Counted after the tab has opened, so the wait below is met by the request of this
             // press and not by an earlier one.
             const int asked = rig.fake->permissionRequests();
             click(rig.tab->prompt()->allowButton());
             ASSERT_TRUE(processEventsUntil([&] { return rig.fake->permissionRequests() > asked; }));
         },
         PhotosTab::Body::albums},
        {"limited",
         [](FakePhotoLibrary &f) {
             f.addAlbum("all", "Camera", true);
             f.addAsset(image("a"));
             f.setRequestAnswer(PermissionState::limited);
         },
         PhotosTab::Body::albums,
         [](LibraryRig &rig) {
             ASSERT_NE(rig.tab->albumList()->banner(), nullptr);
             click(rig.tab->albumList()->banner()->manageButton());
             EXPECT_EQ(rig.fake->pickerShown(), 1);
         },
         PhotosTab::Body::albums},
        {"limited-none",
         [](FakePhotoLibrary &f) {
             // The album exists but holds no picture: limited access with nothing to show has to
             // lead to the prompt and not to a list of empty albums.
             f.addAlbum("all", "Camera", true);
             f.setRequestAnswer(PermissionState::limited);
         },
         PhotosTab::Body::permission, nullptr, PhotosTab::Body::permission},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A rig for each case, so no permission, error or provider state carries over from the one
        // before.
        LibraryRig rig;
    rig.clock = &clock;
        c.setUp(*rig.fake);
        rig.show();
        ASSERT_TRUE(rig.settled());
        EXPECT_EQ(rig.tab->body(), c.first);
        // Wrapped in std::string so that the characters are compared; two plain char pointers
        // would compare by address.
        if (std::string(c.name) != "limited-none")
            rig.screenshots(QString::fromLatin1(c.name));
        if (c.act) {
            c.act(rig);
            // The press takes effect through later events, hence the wait. For "limited" the body
            // stays the album list, so the condition holds at once.
            ASSERT_TRUE(processEventsUntil([&] { return rig.tab->body() == c.then; }));
        }
        // The cases that reach the albums with full access, "error" and "permission", must show no
        // banner; "limited" has checked for its own in `act`.
        if (c.then == PhotosTab::Body::albums && std::string(c.name) != "limited") {
            EXPECT_EQ(rig.tab->albumList()->banner(), nullptr);
        }
    }
}

// Without the media module the tab says so, naming the file and the reason, whether
// the start-up's report came before the tab was made or after; with it in, nothing.
TEST_F(LibraryTab, SaysWhyThereAreNoThumbnailsWithoutTheMediaModule)
{
    const QString why = QStringLiteral("The media module /usr/lib/x86_64-linux-gnu/murnavelle/libmurnavelle-media.so "
                                       "is not loaded: the file is missing. Pictures and videos show no thumbnails "
                                       "or previews.");
    // An empty `notice` is the case with the module in. `beforeTheTab` picks whether the provider
    // is set before show() or once the tab has settled.
    struct Case {
        const char *name;
        QString notice;
        bool beforeTheTab;
    };
    for (const Case &c : {Case{"module in", QString(), true}, Case{"reported before", why, true},
                          Case{"reported after", why, false}}) {
        SCOPED_TRACE(c.name);
        LibraryRig rig;
        if (c.beforeTheTab)
            rig.container.read(mediaModuleNoticeProvider).set(c.notice);
        rig.show();
        ASSERT_TRUE(rig.settled());
        // The tab is already built here, so the text can appear only if the tab follows the
        // provider's changes; a single read while it is made would miss this one.
        if (!c.beforeTheTab)
            rig.container.read(mediaModuleNoticeProvider).set(c.notice);
        const QList<ModuleNotice *> notices = rig.tab->findChildren<ModuleNotice *>();
        // The notice widget is there in all three cases; what tells them apart is its visibility
        // and its text.
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices[0]->isVisibleTo(rig.tab), !c.notice.isEmpty());
        const QList<TextLabel *> said = notices[0]->findChildren<TextLabel *>();
        ASSERT_EQ(said.size(), 1);
        EXPECT_EQ(said[0]->text(), c.notice);
    }
}

TEST_F(LibraryTab, AlbumRowsCountsAndOpening)
{
    LibraryRig rig;
    rig.clock = &clock;
    rig.fake->addAlbum("all", "Camera Roll", true);
    rig.fake->addAlbum("trip", "Trip", false);
    // "a" belongs to "trip" and also counts for the album of every item, while "b" names no album:
    // hence "2 items" in row 0 and "1 item" in row 1 below.
    rig.fake->addAsset(image("a", 1), {"trip"});
    rig.fake->addAsset(image("b", 2));
    rig.show();
    ASSERT_TRUE(rig.settled());
    AlbumList *list = rig.tab->albumList();
    ASSERT_NE(list, nullptr);
    // One list view whose rows a delegate paints: no widget per album.
    EXPECT_EQ(qobject_cast<QListView *>(list), list);
    EXPECT_EQ(list->headerNote(), QStringLiteral("2 albums"));
    AlbumRowsModel *rows = list->rows();
    ASSERT_EQ(rows->albumCount(), 2);
    // A dash stands in the row until its count arrives, and the two counts may arrive in either
    // order, so each is waited for.
    ASSERT_TRUE(processEventsUntil([&] { return rows->countText(1) != QStringLiteral("\u2014"); }));
    ASSERT_TRUE(processEventsUntil([&] { return rows->countText(0) != QStringLiteral("\u2014"); }));
    EXPECT_EQ(rows->countText(0), QStringLiteral("2 items"));
    EXPECT_EQ(rows->countText(1), QStringLiteral("1 item"));
    // The cover is the album's first item, asked as page 0 of size 1.
    ASSERT_TRUE(processEventsUntil([&] { return rows->cover(1).has_value(); }));
    EXPECT_EQ(rows->cover(1)->id, QStringLiteral("a"));
    bool pagedOne = false;
    // The whole record is searched, since the other album's calls are in it too and their order is
    // not fixed.
    for (const auto &call : rig.fake->pageCalls())
        pagedOne = pagedOne || (call.albumId == QStringLiteral("trip") && call.page == 0 && call.size == 1);
    EXPECT_TRUE(pagedOne);
    // Header first, then the albums in the library's order, each under the one before.
    EXPECT_LT(list->visualRect(rows->index(0)).bottom(), list->albumRect(0).top());
    EXPECT_LT(list->albumRect(0).bottom(), list->albumRect(1).top());
    // The shots need the pictures in place, so no cover may still be on its way.
    ASSERT_TRUE(processEventsUntil([&] { return list->delegate()->pendingCovers() == 0; }));
    rig.screenshots(QStringLiteral("albums"));

    // The cover is a tile with rounded corners: the thumbnail's flat colour at its
    // middle, the list's background at its corner, in both themes.
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        rig.app->setBrightness(b);
        rig.app->settle(300);
        const QImage shot = rig.app->grab();
        // The delegate's rectangle is in viewport coordinates and the shot is of the whole window,
        // so it is moved by the viewport's place in the window.
        const QRect cover = list->delegate()->coverRect(list->albumRect(1))
                                .translated(list->viewport()->mapTo(&rig.app->window(), QPoint(0, 0)));
        // The colour expected for asset "a": its hue is the hash of the id modulo 360. This has to
        // agree with what FlatSource paints, or the counts below find nothing.
        const QColor thumb = QColor::fromHsv(static_cast<int>(qHash(QStringLiteral("a")) % 360), 120, 200);
        EXPECT_GT(test::countNear(shot, cover.adjusted(12, 12, -12, -12), thumb, 6), 400);
        const QRect corner(cover.topLeft(), QSize(2, 2));
        // The tolerance is wide (40) so that a pixel blended with the thumbnail's colour would
        // count too; none of the corner's 4 pixels may.
        EXPECT_EQ(test::countNear(shot, corner, thumb, 40), 0) << "the corner is cut";
        // A strip 4 wide and 2 high on the top edge, 12 pixels in and so past the curve: its 8
        // pixels must all have the picture's colour.
        EXPECT_EQ(test::countNear(shot, QRect(cover.left() + 12, cover.top(), 4, 2), thumb, 6), 8) << "the edge is not";
    }

    // A tap opens the album's grid, titled "All photos" for the album of every item.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->albumRect(0).center());
    // The tab itself counts as 1, as the clean-up test below shows, so the grid over it makes 2.
    ASSERT_TRUE(processEventsUntil([&] { return rig.depth() == 2; }));
    EXPECT_EQ(rig.navigator->title(), QStringLiteral("All photos"));
    EXPECT_NE(qobject_cast<AlbumGridScreen *>(rig.navigator->top()), nullptr);

    // Reload reads the albums again, so does a pull on the list.
    rig.navigator->pop();
    const int runs = rig.container.read(albumsProvider).runs();
    rig.tab->reloadButton()->click();
    // A reload puts a new list in place of the old one, with none in between while it loads. From
    // here `list` may point to a deleted widget: it is compared, not used.
    ASSERT_TRUE(processEventsUntil([&] { return rig.tab->albumList() && rig.tab->albumList() != list; }));
    EXPECT_EQ(rig.container.read(albumsProvider).runs(), runs + 1);
    AlbumList *again = rig.tab->albumList();
    again->setFocus();
    QTest::keyClick(again, Qt::Key_F5);
    ASSERT_TRUE(processEventsUntil([&] { return rig.tab->albumList() && rig.tab->albumList() != again; }));
    EXPECT_EQ(rig.container.read(albumsProvider).runs(), runs + 2);
}

// Many albums: the header and the rows scroll as one list, and the rows keep their
// place in it.
TEST_F(LibraryTab, ManyAlbumsScrollTogetherWithTheirHeader)
{
    LibraryRig rig;
    rig.clock = &clock;
    rig.fake->addAlbum("all", "Camera Roll", true);
    QStringList ids;
    for (int i = 0; i < 40; ++i) {
        ids << QStringLiteral("a%1").arg(i);
        rig.fake->addAlbum(ids.last(), QStringLiteral("Album %1").arg(i), false);
    }
    // The one picture is in all 40 albums, so no row is empty.
    rig.fake->addAsset(image("a"), ids);
    rig.show();
    ASSERT_TRUE(rig.settled());
    AlbumList *list = rig.tab->albumList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rows()->albumCount(), 41);
    EXPECT_EQ(list->headerNote(), QStringLiteral("41 albums"));
    // Row 0 of the model is the header, as a widget in the list; albums start after it, which is
    // why rowOfAlbum() translates below.
    QWidget *header = list->indexWidget(list->rows()->index(0));
    ASSERT_NE(header, nullptr);
    const int headerTop = header->mapTo(list, QPoint(0, 0)).y();
    list->scrollTo(list->rows()->index(list->rows()->rowOfAlbum(40)));
    rig.app->settle(100);
    // Its bottom edge is now above where its top was: it moved by more than its own height, so no
    // part of it is left at its old place.
    EXPECT_LT(header->mapTo(list, QPoint(0, 0)).y() + header->height(), headerTop) << "the header scrolled away";
    EXPECT_TRUE(list->viewport()->rect().intersects(list->albumRect(40)));
    rig.screenshots(QStringLiteral("albums-scrolled"));
}

// The tab from the keyboard: the header's buttons and the album list reached by Tab
// in reading order, the ring on the album the arrows move to, Enter opening it.
TEST_F(LibraryTab, EveryControlWorksFromTheKeyboard)
{
    LibraryRig rig;
    rig.fake->addAlbum("all", "Camera Roll", true);
    rig.fake->addAlbum("trip", "Trip", false);
    rig.fake->addAsset(image("a", 1), {"trip"});
    rig.show();
    ASSERT_TRUE(rig.settled());
    rig.app->settle(800);
    const test::TabWalk walk = test::walkTab(rig.tab);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    AlbumList *list = rig.tab->albumList();
    ASSERT_EQ(list->rows()->albumCount(), 2);
    EXPECT_TRUE(walk.reached.contains(list));
    EXPECT_TRUE(walk.reached.contains(rig.tab->cleanUpButton()));
    focusByKeyboard(list);
    QTest::keyClick(list, Qt::Key_Down);
    rig.app->settle(50);
    // The row is turned back into an album number, since the header takes a row as well. Down from
    // the first album has to land on album 1, "Trip".
    EXPECT_EQ(list->rows()->albumAt(list->currentIndex().row()), 1);
    const AppPalette &palette = AppColors::of(list);
    const QRect trip = list->albumRect(1).translated(list->viewport()->mapTo(&rig.app->window(), QPoint(0, 0)));
    EXPECT_GE(test::countNear(rig.app->grab(), trip, argb(palette.accent), 24), 100) << "the ring on Trip";
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return rig.depth() == 2; }));
    EXPECT_EQ(rig.navigator->title(), QStringLiteral("Trip"));
}

TEST_F(LibraryTab, OneAlbumAndAHeldCount)
{
    LibraryRig rig;
    rig.clock = &clock;
    rig.fake->addAlbum("all", "Camera", true);
    rig.fake->addAsset(image("a"));
    rig.show();
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.tab->albumList()->headerNote(), QStringLiteral("1 album"));

    test::Latch latch;
    rig.fake->holdCounts(&latch);
    // A model of its own, made while the counts are held. The tab's model may already have its
    // count, so it could not show the dash reliably.
    AlbumRowsModel rows({Album{QStringLiteral("all"), QStringLiteral("Camera"), true}}, false, rig.fake);
    QList<int> changed;
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, &rows,
                     [&](const QModelIndex &from, const QModelIndex &) { changed << from.row(); });
    QApplication::processEvents();
    EXPECT_EQ(rows.countText(0), QStringLiteral("\u2014"));
    latch.open();
    ASSERT_TRUE(processEventsUntil([&] { return rows.countText(0) == QStringLiteral("1 item"); }));
    // The change must be announced for the album's row in the model, which is not the album's
    // number.
    EXPECT_TRUE(changed.contains(rows.rowOfAlbum(0)));
    // The latch is declared after the rig and is destroyed before it, so the fake has to let go of
    // the pointer first.
    rig.fake->holdCounts(nullptr);
}

TEST_F(LibraryTab, CleanUpLabelAndItsMissingScreen)
{
    // No value means the amount is not known and 0 that there is nothing to reclaim; both give the
    // bare label. 1536 bytes are 1.5 times 1024, hence "1.5 KB".
    struct Case {
        std::optional<std::int64_t> bytes;
        QString label;
    };
    for (const Case &c : {Case{std::nullopt, QStringLiteral("Clean up")}, Case{0, QStringLiteral("Clean up")},
                          Case{1536, QStringLiteral("Clean up \u00B7 1.5 KB")}}) {
        LibraryRig rig;
    rig.clock = &clock;
        DeclutterHooks hooks;
        hooks.reclaimableBytes = [bytes = c.bytes] { return bytes; };
        rig.show(hooks);
        EXPECT_EQ(rig.tab->cleanUpButton()->text(), c.label);
        EXPECT_EQ(rig.tab->cleanUpLabel(), c.label);
    }
    LibraryRig rig;
    rig.clock = &clock;
    rig.show();
    EXPECT_EQ(rig.tab->cleanUpButton()->text(), QStringLiteral("Clean up"));
    click(rig.tab->cleanUpButton());
    EXPECT_EQ(SnackBarHost::of(rig.tab)->message(), QStringLiteral("Clean up isn\u2019t available yet"));
    // The press only brings up the message: the depth is still the tab's own 1, so no page was
    // pushed.
    EXPECT_EQ(rig.depth(), 1);
}

} // namespace
} // namespace mv
