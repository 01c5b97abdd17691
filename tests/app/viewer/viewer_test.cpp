/*
 * Drives the photo viewer with synthetic mouse, wheel, pinch and key events over a fake library
 * and a recording share target, then reads back the page, zoom, kept pictures, details and shared
 * paths. ViewerRig ties these together: a test sets its clock, adds assets, and then calls open(),
 * which copies the list and pushes the viewer. Pictures, sheets and shares arrive through the
 * event loop, so tests pump events until a condition holds before checking it. The detail rows are
 * also tested as a plain function, without a window.
 */
#include "app/ui/viewer/asset_details.h"
#include "app/ui/viewer/asset_viewer_screen.h"
#include "app/ui/viewer/viewer_pager.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"

#include "../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/focus_order.h"
#include "mv_test/async.h"
#include "mv_test/fake_photo_library.h"
#include "mv_test/latch.h"
#include "mv_test/recording_share.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

namespace mv {
namespace {

using photolib::Asset;
using photolib::FakePhotoLibrary;
using test::processEventsUntil;

Asset asset(const QString &id)
{
    Asset a;
    a.id = id;
    a.title = id + QStringLiteral(".jpg");
    a.type = photolib::AssetType::image;
    a.width = 4000;
    a.height = 3000;
    // The date is built in local time, so the details show 14:03:09 in whatever time zone the test
    // runs. Milliseconds times 1000 give the microseconds the field holds.
    a.createdUs = QDateTime(QDate(2024, 5, 10), QTime(14, 3, 9)).toMSecsSinceEpoch() * 1000;
    return a;
}

QByteArray jpeg(const Asset &a, int w, int h)
{
    QImage image(std::min(w, 800), std::min(h, 600), QImage::Format_RGB32);
    image.fill(QColor::fromHsv(static_cast<int>(qHash(a.id) % 360), 140, 210));
    QPainter p(&image);
    // A white block in the middle ninth: at 800 by 600 it starts at (266, 200) and is 266 by 200
    // pixels.
    p.fillRect(QRect(image.width() / 3, image.height() / 3, image.width() / 3, image.height() / 3), Qt::white);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// The viewer pushed on the program's window (mv_test/app_window.h), as the album
// grid pushes it.
struct ViewerRig {
    std::shared_ptr<FakePhotoLibrary> library = std::make_shared<FakePhotoLibrary>();
    test::RecordingShare share;
    // Declared before app, so it is destroyed after the window that was built on it.
    ProviderContainer container;
    std::unique_ptr<test::AppWindow> app;
    // Borrowed from app and null until open() has run.
    Navigator *navigator = nullptr;
    // The rig does not own the screen. The QPointer turns null when the screen is deleted, which
    // is how a test can see that popping it really destroyed it.
    QPointer<AssetViewerScreen> screen;
    std::shared_ptr<photolib::AssetList> assets = std::make_shared<photolib::AssetList>();

    ViewerRig()
    {
        // An id that starts with "broken" gets no bytes, which is how a test asks for a failed
        // rendering.
        library->setRenderer([](const Asset &a, int w, int h, int) -> std::optional<QByteArray> {
            if (a.id.startsWith(QStringLiteral("broken")))
                return std::nullopt;
            return jpeg(a, w, h);
        });
    }
    // Feeds the library and the list together, so that each page has an asset the library can
    // render. Call it before open(), since the viewer gets a copy of the list.
    void add(const Asset &a)
    {
        library->addAsset(a);
        assets->append(std::make_shared<const Asset>(a));
    }
    void open(qsizetype index, Brightness b = Brightness::dark)
    {
        test::AppWindow::Options o;
        o.size = {1000, 700};
        o.brightness = b;
        app = std::make_unique<test::AppWindow>(container, o);
        navigator = &app->navigator();
        AssetViewerScreen::Deps deps{library, &share};
        screen = new AssetViewerScreen(std::make_shared<const photolib::AssetList>(*assets), index, deps);
        // The push is not awaited. The page is brought up by hand instead: events, 400 ms on the
        // fake clock, then events again.
        QCoro::Task<std::optional<QVariant>> pushed = navigator->push(screen, QStringLiteral("All photos"));
        Q_UNUSED(pushed);
        QApplication::processEvents();
        clock->advance(std::chrono::milliseconds(400)); // the page's fade-in
        QApplication::processEvents();
    }
    // Set this to the fixture's clock before open(), which advances it.
    test::FakeUiClock *clock = nullptr;
    // A failed rendering counts as finished too, so waiting on a broken asset ends as soon as the
    // failure is known. Callers assert the result, since the wait can also run out.
    bool rendered(qsizetype index)
    {
        return processEventsUntil(
            [&] { return screen->pager()->hasPicture(index) || screen->pager()->broken(index); });
    }
    void screenshot(const QString &name)
    {
        QApplication::processEvents();
        const QImage shot = app->shoot(QStringLiteral("viewer"), name);
        // A blank or single-colour window would not reach four sampled colours.
        EXPECT_GT(test::sampledColours(shot), 3) << name.toStdString();
    }
};

class Viewer : public test::UiTest {};

TEST_F(Viewer, OneAssetDoesNotPage)
{
    ViewerRig rig;
    rig.clock = &clock;
    rig.add(asset(QStringLiteral("a")));
    rig.open(0);
    EXPECT_FALSE(rig.navigator->barShown()); // the viewer draws its own
    EXPECT_EQ(rig.screen->positionText(), QStringLiteral("1"));
    EXPECT_EQ(rig.screen->ofText(), QStringLiteral("of 1"));
    ViewerPager *pager = rig.screen->pager();
    QTest::keyClick(pager, Qt::Key_Right);
    QTest::keyClick(pager, Qt::Key_Left);
    // The angle delta of -240 is two wheel notches sideways. With one asset this must not page,
    // though a single notch does in the next test.
    QWheelEvent wheel(QPointF(100, 100), QPointF(100, 100), {}, QPoint(-240, 0), Qt::NoButton, {}, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(pager, &wheel);
    QTest::mousePress(pager, Qt::LeftButton, {}, QPoint(800, 300));
    QTest::mouseMove(pager, QPoint(100, 300));
    QTest::mouseRelease(pager, Qt::LeftButton, {}, QPoint(100, 300));
    EXPECT_EQ(pager->current(), 0);
    EXPECT_EQ(rig.screen->positionText(), QStringLiteral("1"));
}

TEST_F(Viewer, PagesKeepTheirNeighboursAndZoomClamps)
{
    ViewerRig rig;
    rig.clock = &clock;
    // p0 to p5 and then the broken one at index 6 make seven assets. Opening index 2 therefore
    // reads "3" "of 7".
    for (int i = 0; i < 6; ++i)
        rig.add(asset(QStringLiteral("p%1").arg(i)));
    rig.add(asset(QStringLiteral("broken")));
    rig.open(2);
    ASSERT_TRUE(rig.rendered(2));
    EXPECT_EQ(rig.screen->positionText(), QStringLiteral("3"));
    EXPECT_EQ(rig.screen->ofText(), QStringLiteral("of 7"));
    ViewerPager *pager = rig.screen->pager();
    // The neighbours are rendered without being visited. They have to be waited for separately, as
    // rendered(2) only covers the page on screen.
    ASSERT_TRUE(processEventsUntil([&] { return pager->hasPicture(1) && pager->hasPicture(3); }));
    EXPECT_EQ(pager->kept(), (QList<qsizetype>{1, 2, 3}));
    // Each request asks for the same square side, whatever the window or the photo measures.
    for (const auto &call : rig.library->renderCalls()) {
        EXPECT_EQ(call.width, ViewerPager::kRenderSide);
        EXPECT_EQ(call.height, ViewerPager::kRenderSide);
    }
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        rig.app->setBrightness(b);
        rig.screenshot(b == Brightness::dark ? QStringLiteral("photo-dark") : QStringLiteral("photo-light"));
    }

    // A drag to the left, the right arrow, a sideways wheel: three pages on.
    QTest::mousePress(pager, Qt::LeftButton, {}, QPoint(800, 300));
    QTest::mouseMove(pager, QPoint(300, 300));
    QTest::mouseRelease(pager, Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_EQ(pager->current(), 3);
    QTest::keyClick(pager, Qt::Key_Right);
    QWheelEvent wheel(QPointF(100, 100), QPointF(100, 100), {}, QPoint(-120, 0), Qt::NoButton, {}, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(pager, &wheel);
    // From 2, the drag goes to 3, the key to 4 and the wheel to 5.
    EXPECT_EQ(pager->current(), 5);
    EXPECT_EQ(rig.screen->positionText(), QStringLiteral("6"));
    ASSERT_TRUE(rig.rendered(6));
    EXPECT_TRUE(pager->broken(6)); // a failed rendering: the broken-image icon
    // The pager keeps the current page and its neighbours. At page 5 the picture of page 2 has to
    // be released, or paging through a library would pile pictures up.
    EXPECT_FALSE(pager->kept().contains(2));

    // Zoom: Ctrl+wheel up to 5 and no further, down to 1 and no further; a double-click toggles.
    for (int i = 0; i < 20; ++i) {
        QWheelEvent in(QPointF(100, 100), QPointF(100, 100), {}, QPoint(0, 240), Qt::NoButton, Qt::ControlModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(pager, &in);
    }
    EXPECT_DOUBLE_EQ(pager->zoom(), 5);
    for (int i = 0; i < 20; ++i) {
        QWheelEvent out(QPointF(100, 100), QPointF(100, 100), {}, QPoint(0, -240), Qt::NoButton, Qt::ControlModifier,
                        Qt::NoScrollPhase, false);
        QApplication::sendEvent(pager, &out);
    }
    EXPECT_DOUBLE_EQ(pager->zoom(), 1);
    QTest::mouseDClick(pager, Qt::LeftButton, {}, QPoint(400, 300));
    EXPECT_GT(pager->zoom(), 1);
    // While zoomed, a drag pans and does not turn the page.
    QTest::mousePress(pager, Qt::LeftButton, {}, QPoint(800, 300));
    // 700 pixels to the left, further than the drag that turned the page above.
    QTest::mouseMove(pager, QPoint(100, 300));
    QTest::mouseRelease(pager, Qt::LeftButton, {}, QPoint(100, 300));
    EXPECT_EQ(pager->current(), 5);
    // A pinch of 10 overshoots the limit from any zoom at or above 1, so it has to stop at 5 just
    // as the wheel does.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(),
                              QPointF(), QPointF(), 10.0, QPointF());
    QApplication::sendEvent(pager, &pinch);
    EXPECT_DOUBLE_EQ(pager->zoom(), 5);
}

TEST_F(Viewer, DetailsRows)
{
    Asset photo = asset(QStringLiteral("DCIM/a.jpg"));
    // Orientation 6 is a quarter turn, so the stored 4000 by 3000 is listed as 3000 × 4000.
    photo.orientation = 6;
    photo.mimeType = QStringLiteral("image/jpeg");
    photo.location = photolib::Location{48.8566, 2.3522};
    Asset video = asset(QStringLiteral("clip"));
    video.type = photolib::AssetType::video;
    // 125,000,000 microseconds are 125 seconds, shown as "2m 5s".
    video.durationUs = 125'000'000;
    // A latitude of 0 leaves the Location row out, even with a longitude set.
    video.location = photolib::Location{0, 2.35};
    video.subtypes = photolib::subtypeLive;
    const QString taken = QStringLiteral("10/05/2024 \u00B7 14:03:09");
    struct Case {
        const char *name;
        Asset asset;
        // In bytes, with 1024 to the KB: 1536 gives "1.5 KB". Zero drops the Size row altogether.
        qint64 size;
        QList<DetailRow> rows;
    };
    const std::vector<Case> cases{
        {"photo, upright, located", photo, 1536,
         {{"Taken", taken}, {"Dimensions", "3000 \u00D7 4000"}, {"Type", "Photo"}, {"Size", "1.5 KB"},
          {"Format", "image/jpeg"}, {"Location", "48.85660, 2.35220"}}},
        {"video at latitude 0, no original", video, 0,
         {{"Taken", taken}, {"Dimensions", "4000 \u00D7 3000"}, {"Type", "Video"}, {"Duration", "2m 5s"},
          {"Live Photo", "Yes"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assetDetailRows(c.asset, c.size), c.rows);
    }
    Asset other = asset(QStringLiteral("x"));
    other.type = photolib::AssetType::other;
    // Row 2 follows Taken and Dimensions. A type that is neither image nor video is still listed
    // as "Photo".
    EXPECT_EQ(assetDetailRows(other, 0)[2], (DetailRow{"Type", "Photo"}));
}

TEST_F(Viewer, DetailsAndShareThroughTheLibrarysFiles)
{
    QTemporaryDir dir;
    ViewerRig rig;
    rig.clock = &clock;
    Asset untitled = asset(QStringLiteral("untitled-id"));
    // Without a title the details fall back to the id.
    untitled.title.clear();
    rig.add(untitled);
    rig.add(asset(QStringLiteral("b")));
    const QString original = dir.path() + QStringLiteral("/a.jpg"), current = dir.path() + QStringLiteral("/b.jpg");
    QFile file(original);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, 'x'));
    file.close();
    rig.library->setFile(QStringLiteral("untitled-id"), original);
    // Only a current path and no original, to test what sharing falls back to. No file is written
    // there, because only the path is compared.
    rig.library->setFile(QStringLiteral("b"), QString(), current);
    rig.open(0);
    ASSERT_TRUE(rig.rendered(0));

    rig.screen->detailsButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->detailsSheet() != nullptr; }));
    auto *details = rig.screen->detailsSheet()->findChild<AssetDetails *>();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->fileTitle(), QStringLiteral("untitled-id"));
    EXPECT_EQ(details->rows()[3], (DetailRow{"Size", "2.0 KB"}));
    QApplication::processEvents();
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        rig.app->setBrightness(b);
        rig.screenshot(b == Brightness::dark ? QStringLiteral("details-dark") : QStringLiteral("details-light"));
    }
    rig.screen->detailsSheet()->dismiss();

    rig.screen->shareButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return rig.share.shared.size() == 1; }));
    EXPECT_EQ(rig.share.shared[0], original);
    QTest::keyClick(rig.screen->pager(), Qt::Key_Right);
    rig.screen->shareButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return rig.share.shared.size() == 2; }));
    EXPECT_EQ(rig.share.shared[1], current); // no original: the current file

    // Details answering after the viewer closed open no sheet.
    test::Latch held;
    // Holds back the file lookup, so that the details request is still pending when the viewer is
    // popped.
    rig.library->holdFiles(&held);
    rig.screen->detailsButton()->click();
    rig.navigator->pop();
    // Deferred deletes are not run by a plain processEvents() here, so they are sent by hand. The
    // screen must be gone before the latch opens, or the late answer would find it alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(rig.screen.isNull());
    held.open();
    QApplication::processEvents();
    EXPECT_EQ(rig.app->window().findChild<AssetDetails *>(), nullptr);
    // The latch is declared after the rig and so is destroyed first; the library must let go of
    // the pointer before that.
    rig.library->holdFiles(nullptr);
}

// The viewer from the keyboard: its buttons and the photo reached by Tab in reading
// order; the arrows page, Space opens the details, Escape closes them and the focus
// comes back to the button.
TEST_F(Viewer, EveryControlWorksFromTheKeyboard)
{
    ViewerRig rig;
    rig.clock = &clock;
    for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        rig.add(asset(id));
    rig.open(0);
    ASSERT_TRUE(rig.rendered(0));
    const test::TabWalk walk = test::walkTab(rig.screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_TRUE(walk.reached.contains(rig.screen->pager()));
    EXPECT_TRUE(walk.reached.contains(rig.screen->detailsButton()));

    focusByKeyboard(rig.screen->pager());
    QTest::keyClick(rig.screen->pager(), Qt::Key_Right);
    EXPECT_EQ(rig.screen->pager()->current(), 1);

    IconButton *details = rig.screen->detailsButton();
    focusByKeyboard(details);
    rig.app->settle(50);
    EXPECT_GE(test::ringGain(details, argb(AppColors::of(details).accent)), 20);
    details->setFocus(Qt::TabFocusReason);
    QTest::keyClick(details, Qt::Key_Space);
    ASSERT_TRUE(processEventsUntil([&] { return rig.screen->detailsSheet() != nullptr; }));
    rig.app->settle(100);
    // Sent to whatever holds the focus, as a real key press would be, so the sheet has to have
    // taken the focus for Escape to close it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Gives the sheet time to finish closing; only then can it be gone and the focus be back on
    // the button.
    rig.app->settle(300);
    EXPECT_EQ(rig.screen->detailsSheet(), nullptr);
    EXPECT_TRUE(details->hasFocus()) << "back where it was";
}

} // namespace
} // namespace mv
