// From the Library tab to the Trash on the real controller: a small library of
// generated photos in a private HOME, the host's analysis channel in process, the real
// Trash in a private XDG_DATA_HOME.

#include "app/core/format.h"
#include "app/state/declutter/declutter_controller.h"
#include "app/ui/albums/photos_tab.h"
#include "app/ui/declutter/declutter_hooks.h"
#include "app/ui/declutter/declutter_review_screen.h"
#include "app/ui/declutter/declutter_screen.h"
#include "app/ui/declutter/review_grid.h"

#include "declutter_rig.h"
#include "scan_rig.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPushButton>

namespace mv {
namespace {

// A picture with shapes enough for its fingerprint to mean something.
QImage picture(int seed)
{
    // The seed alone decides the picture, so runs repeat and different seeds differ: the gradient
    // goes from hue 47 to 91 for seed 1, and from 329 to 277 for seed 7.
    QImage image(640, 480, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 640, 480);
    g.setColorAt(0, QColor::fromHsv(seed * 47 % 360, 160, 220));
    g.setColorAt(1, QColor::fromHsv(seed * 91 % 360, 200, 60));
    p.fillRect(image.rect(), g);
    for (int i = 0; i < 12; ++i) {
        p.setBrush(QColor::fromHsv((seed * 31 + i * 53) % 360, 220, 200 - i * 10));
        p.setPen(Qt::NoPen);
        // The modulus keeps every centre inside the image. For seed 1 and i = 7 it is (692 % 640,
        // 456 % 480), so (52, 456).
        p.drawEllipse(QPoint((i * 97 + seed * 13) % 640, (i * 61 + seed * 29) % 480), 40 + i * 3, 30 + (seed * i) % 40);
    }
    return image;
}

class DeclutterFlow : public test::UiTest {};

TEST_F(DeclutterFlow, LibraryTabToTheTrash)
{
    // Declared first so that it is destroyed last: the provider lambdas below hold a pointer to
    // its media library and a reference to the rig itself.
    test::ScanRig scan(false);
    const QString trip = scan.root + QStringLiteral("/trip");
    ASSERT_TRUE(QDir().mkpath(trip));
    ASSERT_TRUE(picture(1).save(trip + QStringLiteral("/a.jpg"), "JPEG", 90));
    // A byte-for-byte copy makes a.jpg and b.jpg the one duplicate group expected below; c.jpg has
    // another seed and must stay out of it.
    ASSERT_TRUE(QFile::copy(trip + QStringLiteral("/a.jpg"), trip + QStringLiteral("/b.jpg")));
    ASSERT_TRUE(picture(7).save(trip + QStringLiteral("/c.jpg"), "JPEG", 90));
    // The files must be on disk before this, since the scan works on the indexed library.
    scan.reindex();

    const PreferenceStore preferences(scan.dir.filePath(QStringLiteral("config/murnavelle.conf")));
    ProviderContainer container;
    MediaLibrary *media = scan.media.get();
    container.overrideWith(albumsProvider, [media](ProviderContainer &) { return makeAlbumsProvider(*media); });
    container.overrideWith(declutterSummaryProvider,
                           [preferences](ProviderContainer &) { return makeDeclutterSummaryProvider(preferences); });
    container.overrideWith(declutterProvider, [&scan, preferences](ProviderContainer &c) {
        return std::make_unique<DeclutterController>(c, *scan.media, *scan.database, preferences,
                                                     scan.engine.appMessenger());
    });

    // No request is answered in this test, so the tiles stay without pictures; nothing below
    // depends on them.
    test::HeldThumbnails thumbnails;
    ThumbnailCache cache(8LL * 1024 * 1024);
    cache.setSource(&thumbnails);
    DeclutterDeps deps;
    deps.openSettings = [] {};
    deps.cache = &cache;
    deps.viewer.library = media->libraryPtr();

    test::AppWindow app(container);
    PhotosTab::Deps tabDeps;
    tabDeps.media = media;
    tabDeps.grid.cache = &cache;
    tabDeps.declutter = declutterHooks(container, deps);
    auto *tab = new PhotosTab(container, tabDeps);
    tab->setProperty(Navigator::kOwnBar, true);
    app.push(tab, QStringLiteral("Library"));
    waitFor([&] { return tab->body() == PhotosTab::Body::albums; });
    // Asserted again after the wait, so that a wait that ran out stops the test here instead of
    // clicking in the wrong body.
    ASSERT_EQ(tab->body(), PhotosTab::Body::albums);
    EXPECT_EQ(tab->cleanUpButton()->text(), "Clean up");

    test::AppWindow::click(tab->cleanUpButton());
    app.settle();
    auto *page = qobject_cast<DeclutterScreen *>(app.navigator().top());
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->body(), DeclutterScreen::Body::intro);
    test::AppWindow::click(page->introButton());
    // This is a real scan of real pictures, so it gets a long limit of its own.
    waitFor([&] { return page->body() == DeclutterScreen::Body::results; }, 120'000);
    ASSERT_EQ(page->body(), DeclutterScreen::Body::results);

    const DeclutterState &state = container.read(declutterProvider).state();
    ASSERT_TRUE(state.result);
    const std::int64_t bytes = state.result->reclaimableBytes();
    ASSERT_GT(bytes, 0);
    ASSERT_EQ(state.result->duplicates().size(), 1);
    // Both ids are copied out now, because the deletion below changes the result they come from.
    // Either a.jpg or b.jpg may be the best one, so the test asks instead of assuming.
    const QString best = state.result->duplicates()[0].best().id();
    const QString extra = state.result->duplicates()[0].extras().value(0).id();
    // No album changed, yet the tab's label already shows what the scan found.
    const QString label = QStringLiteral("Clean up \u00B7 ") + formatBytes(bytes);
    waitFor([&] { return tab->cleanUpButton()->text() == label; });
    EXPECT_EQ(tab->cleanUpButton()->text(), label);

    test::AppWindow::click(page->categoryRows()[0]);
    app.settle();
    auto *review = qobject_cast<DeclutterReviewScreen *>(app.navigator().top());
    ASSERT_NE(review, nullptr);
    // The review opens with the extra already chosen and the best left out, so "Delete" can be
    // clicked without touching a tile.
    EXPECT_EQ(review->choice().ids(), QStringList{extra});
    test::AppWindow::click(review->deleteButton());
    app.settle();
    Dialog *dialog = app.dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->action(1)->text(), "Delete");
    test::AppWindow::click(dialog->action(1));
    // Waits for both the end of the work and the new body, so the checks on the snack bar and the
    // files do not run halfway through a deletion.
    waitFor([&] { return !review->busy() && review->body() == DeclutterReviewScreen::Body::done; }, 60'000);
    EXPECT_EQ(review->body(), DeclutterReviewScreen::Body::done);
    EXPECT_TRUE(SnackBarHost::of(&app.window())->message().startsWith("Deleted 1"));

    // The Trash keeps the file under its own name here, as the private Trash holds no other file
    // that could clash with it.
    const QString trash = scan.dir.filePath(QStringLiteral("data/Trash/files/")) + QFileInfo(extra).fileName();
    EXPECT_TRUE(QFile::exists(trash)) << trash.toStdString();
    // The extra must have been moved, not just copied, and the kept picture must still be in its
    // place.
    EXPECT_FALSE(QFile::exists(scan.path(extra)));
    EXPECT_TRUE(QFile::exists(scan.path(best)));

    app.navigator().pop();
    app.settle();
    // The same results page is back on top, and its first row has followed the deletion: one copy
    // alone is no duplicate.
    ASSERT_EQ(app.navigator().top(), page);
    EXPECT_TRUE(test::shownTexts(page->categoryRows()[0]).contains("Nothing found"));
}

} // namespace
} // namespace mv
