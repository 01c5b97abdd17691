// The device browser's grid in the program's window: taps, ranges, group headers and
// folders; the marquee dragged with the real pointer events, held at the bottom edge
// until the grid has scrolled to its end; keys and the double click; the action bar's
// texts and "Ingest…"; pictures of the grid in light and dark.

#include "devices_rig.h"

#include "app/ui/devices/browser_actions.h"
#include "app/ui/devices/device_browser.h"
#include "app/ui/devices/device_grid.h"
#include "app/ui/widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {

// Thumbnails that are real JPEGs: a gradient in a colour of the path's own.
class PictureBackend : public ScriptedBackend {
public:
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry e, int) override {
        // Everything drawn follows from the path's hash, so a file keeps its colours between
        // calls. A hash of 1000 gives the hues 280 and 142 and a disc centred at x = 20.
        const size_t h = qHash(e.path);
        QImage image(240, 320, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 240, 320);
        g.setColorAt(0, QColor::fromHsv(static_cast<int>(h % 360), 120, 220));
        g.setColorAt(1, QColor::fromHsv(static_cast<int>((h / 7) % 360), 160, 90));
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(255, 255, 255, 60));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPoint(static_cast<int>(h % 200) + 20, 110), 60, 60);
        // The painter has to let go of the image before it is encoded.
        p.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 85);
        // The coroutine does not suspend, so a thumbnail is ready as soon as it is asked for; the
        // requested size is ignored.
        co_return bytes;
    }
};

ExplorerEntry photo(int i, int daysAgo, EntryKind kind = EntryKind::image) {
    const QString ext = kind == EntryKind::video ? QStringLiteral("MOV")
                        : kind == EntryKind::raw ? QStringLiteral("CR3")
                                                 : QStringLiteral("JPG");
    // The number is padded to four digits, so photo(7, 0) is `IMG_0007.JPG`, and tests can name
    // files by their index.
    ExplorerEntry e = entry(QStringLiteral("DCIM/100CANON/IMG_%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(ext), kind);
    e.created = Timestamp::fromMs(
        QDateTime(QDate(2026, 5, 20).addDays(-daysAgo), QTime(12, 0).addSecs(-60 * i)).toMSecsSinceEpoch());
    e.size = 2'400'000 + i * 1000;
    if (kind == EntryKind::video)
        e.duration = 12.5 + i;
    return e;
}

class DeviceGridTest : public DevicesTest {
protected:
    std::shared_ptr<PictureBackend> backend = std::make_shared<PictureBackend>();
    QList<ExplorerEntry> previews;
    QList<QList<ExplorerEntry>> ingests;
    // Read by show(), so it has to be changed before the call; when false the browser gets no way
    // to open an ingest dialog.
    bool withIngest = true;

    ExplorerSource card() {
        return makeSource(QStringLiteral("vol:/media/Card"), SourceKind::volume, QStringLiteral("Card"), backend,
                          QStringLiteral("Card"));
    }
    DeviceBrowser *show(Brightness b = Brightness::dark, QSize size = {980, 700}) {
        AppWindow::Options o;
        o.size = size;
        o.brightness = b;
        app.reset();
        app = std::make_unique<AppWindow>(container, o);
        DeviceBrowser::Deps d;
        // Previews and ingests are recorded instead of opening anything, so a test can check which
        // entries were handed over and in what order.
        d.grid.preview = [this](QWidget *, const ExplorerEntry &e) { previews << e; };
        if (withIngest)
            d.ingestSheet = [this](QWidget *, QList<ExplorerEntry> entries, ExplorerSource) { ingests << entries; };
        d.copy.system = rig.system.get();
        d.copy.prefs = PreferenceStore(prefsPath());
        auto *browser = new DeviceBrowser(container, card(), std::move(d));
        app->push(browser, QStringLiteral("Card"));
        settle();
        // The grid is not there until the roll has loaded. The settling after it gives the opening
        // animations time to end before a test reads positions.
        waitFor([&] { return browser->grid() != nullptr; });
        settle(400);
        return browser;
    }
    // The result is in viewport coordinates and holds for the current scroll position, so it must
    // be asked for again after scrolling.
    static QPoint at(DeviceGrid *g, qsizetype index) { return g->toViewport(g->tileRect(index).center()); }
    static void mouse(DeviceGrid *g, QEvent::Type type, QPoint p, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // Qt names no causing button for a move, while `buttons` tells what is held. A release
        // passes none held, since the state given is the one after the event.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent e(type, QPointF(p), g->viewport()->mapToGlobal(QPointF(p)), button, buttons, mods);
        QApplication::sendEvent(g->viewport(), &e);
    }
    static void press(DeviceGrid *g, QPoint p, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        mouse(g, QEvent::MouseButtonPress, p, Qt::LeftButton, mods);
    }
    // A move with the left button held, as in a drag; hovering goes through mouse() with no
    // button.
    static void move(DeviceGrid *g, QPoint p) { mouse(g, QEvent::MouseMove, p, Qt::LeftButton); }
    static void release(DeviceGrid *g, QPoint p, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        mouse(g, QEvent::MouseButtonRelease, p, Qt::NoButton, mods);
    }
    static void click(DeviceGrid *g, QPoint p, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        press(g, p, mods);
        release(g, p, mods);
    }
    static QStringList names(const QList<ExplorerEntry> &entries) {
        QStringList out;
        for (const ExplorerEntry &e : entries)
            out << e.name;
        return out;
    }
    static bool sendKey(QWidget *w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // Straight to the widget: whether it took the key, not whether a parent did.
        QKeyEvent e(QEvent::KeyPress, key, mods);
        // Calling event() skips QApplication, which would offer an ignored key to the parents. The
        // cast is needed because QWidget makes event() protected. A new event counts as accepted,
        // so the result is false when the widget ignores it.
        static_cast<QObject *>(w)->event(&e);
        return e.isAccepted();
    }
    // The window with the open menu drawn where it stands on the screen.
    QImage withMenu(QMenu *menu) {
        QImage shot = app->grab();
        QPainter p(&shot);
        // A menu is a window of its own and is missing from a grab of the application's window, so
        // it is drawn in at the difference of the two global origins.
        const QPoint offset = menu->mapToGlobal(QPoint(0, 0)) - app->window().mapToGlobal(QPoint(0, 0));
        p.drawImage(offset, menu->grab().toImage());
        return shot;
    }
};

TEST_F(DeviceGridTest, TapsRangesHeadersAndFolders) {
    // Five pictures on the newest day and two on the day before; the counts 5 and 7 below come
    // from this split.
    backend->roll = {photo(1, 0), photo(2, 0), photo(3, 0), photo(4, 0), photo(5, 0), photo(6, 1), photo(7, 1)};
    DeviceBrowser *b = show();
    DeviceGrid *g = b->grid();
    ASSERT_TRUE(g);
    ASSERT_EQ(g->visible().size(), 7);
    // Two days, each under its header.
    EXPECT_EQ(g->layout().sectionCount(), 2);

    click(g, at(g, 0));
    // The plain click set the anchor at the first tile, so Shift-clicking the third selects the
    // run between them.
    click(g, at(g, 2), Qt::ShiftModifier);
    EXPECT_EQ(names(b->state().selection()), QStringList({"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}));
    // The anchor stays at the first: a run to the fifth adds the rest, nothing leaves.
    click(g, at(g, 4), Qt::ShiftModifier);
    EXPECT_EQ(b->state().selection().size(), 5);
    // The second day's header selects that day, and again deselects just it.
    const QPoint header = g->toViewport(g->headerRect(1).center());
    click(g, header);
    // The five already selected stay, and the header adds its two, making 7. The second click
    // takes away those two and no others.
    EXPECT_EQ(b->state().selection().size(), 7);
    click(g, header);
    EXPECT_EQ(b->state().selection().size(), 5);
    EXPECT_EQ(b->actionBar()->headline(), QStringLiteral("5 selected"));
    EXPECT_EQ(b->actionBar()->copyButton()->label(), QStringLiteral("Copy 5 to…"));

    // Folders: the mark toggles a folder, the rest of the tile opens it.
    ExplorerEntry dcim = entry(QStringLiteral("DCIM"), EntryKind::folder);
    // A folder counts with the files inside it: one in DCIM plus the loose picture beside it make
    // the `2 files` in the bar's text.
    dcim.count = 1;
    backend->folders.insert(QString(), {dcim, photo(9, 3)});
    backend->folders.insert(QStringLiteral("DCIM"), {photo(10, 3)});
    b->state().setMode(ExploreMode::folders);
    waitFor([&] { return b->grid() && b->grid()->hasFolders(); });
    // Changing the mode may replace the grid, so the old pointer must not be used after it.
    g = b->grid();
    ASSERT_TRUE(g);
    const QRect folder = g->tileRect(0);
    // The mark sits near the tile's top right corner, 16 points in and 17 down. The pointer is
    // moved over it without a button first, as a hand would do before clicking.
    const QPoint mark = g->toViewport(folder.topRight() + QPoint(-16, 17));
    mouse(g, QEvent::MouseMove, mark, Qt::NoButton);
    click(g, mark);
    EXPECT_EQ(names(b->state().selection()), QStringList({"DCIM"}));
    EXPECT_EQ(b->actionBar()->detail().left(12), QStringLiteral("of 2 files ·"));
    // 30 points below the centre is well away from the mark, so this click opens the folder
    // instead of toggling it.
    click(g, g->toViewport(folder.center() + QPoint(0, 30)));
    waitFor([&] { return b->state().completed() && b->state().folder() == QStringLiteral("DCIM"); });
    EXPECT_EQ(b->state().folder(), QStringLiteral("DCIM"));
}

TEST_F(DeviceGridTest, MarqueeTapsReplacesAndAdds) {
    for (int i = 0; i < 24; ++i)
        backend->roll << photo(i + 1, 0);
    DeviceBrowser *b = show();
    DeviceGrid *g = b->grid();
    ASSERT_TRUE(g);
    // Five points is still a tap: the tile under the press toggles.
    const QPoint p0 = at(g, 0);
    press(g, p0);
    // An offset of (3, 4) is exactly 5 points long by Pythagoras, which must not start a drag yet.
    // Below, 6 points do.
    move(g, p0 + QPoint(3, 4));
    EXPECT_FALSE(g->dragging());
    release(g, p0 + QPoint(3, 4));
    EXPECT_EQ(names(b->state().selection()), QStringList({"IMG_0001.JPG"}));

    // A drag from the third tile to the fifth replaces the selection with them.
    const QPoint from = at(g, 2) - QPoint(0, 10), to = at(g, 4) + QPoint(0, 10);
    press(g, from);
    move(g, from + QPoint(6, 0));
    EXPECT_TRUE(g->dragging());
    move(g, to);
    EXPECT_FALSE(g->marqueeRect().isEmpty());
    release(g, to);
    EXPECT_FALSE(g->dragging());
    // The first picture was selected by the tap and is gone now: a drag without a modifier
    // replaces the selection.
    EXPECT_EQ(names(b->state().selection()), QStringList({"IMG_0003.JPG", "IMG_0004.JPG", "IMG_0005.JPG"}));

    // Ctrl or Shift held at the press adds the hits to what was selected.
    for (const Qt::KeyboardModifier mod : {Qt::ControlModifier, Qt::ShiftModifier}) {
        SCOPED_TRACE(int(mod));
        b->state().clearSelection();
        click(g, at(g, 0));
        // The tile with index `columns` is the first of the second row. The drag covers it and its
        // neighbour, so with the first picture kept the result is 1 + 2 = 3.
        const qsizetype columns = g->layout().placed(0).columns;
        const QPoint a = at(g, columns) - QPoint(0, 10), z = at(g, columns + 1) + QPoint(0, 10);
        press(g, a, mod);
        move(g, a + QPoint(10, 0));
        move(g, z);
        release(g, z, mod);
        EXPECT_EQ(b->state().selection().size(), 3);
        // The picture selected earlier stays at the front; the hits of the drag are added behind
        // it.
        EXPECT_EQ(b->state().selection().first().name, QStringLiteral("IMG_0001.JPG"));
    }
}

TEST_F(DeviceGridTest, MarqueeHeldAtTheBottomScrollsToTheEndAndKeepsItsFirstRows) {
    for (int i = 0; i < 400; ++i)
        backend->roll << photo(i + 1, i / 40);
    DeviceBrowser *b = show();
    // A guarded pointer, because the page is closed at the end of the test while the grid may
    // still be held by the pointer.
    QPointer<DeviceGrid> g = b->grid();
    ASSERT_TRUE(g);
    waitFor([&] { return g->pendingThumbnails() == 0; });
    const QPoint from = at(g, 0) + QPoint(-20, 0);
    press(g, from);
    const QPoint bottom(g->viewport()->width() - 20, g->viewport()->height() - 8);
    // A short move starts the drag; the jump to a point 8 above the lower edge then turns on the
    // scrolling.
    move(g, from + QPoint(0, 10));
    move(g, bottom);
    ASSERT_TRUE(g->autoScrolling());
    QScrollBar *bar = g->verticalScrollBar();
    // Makes sure that the first rows end up several views above, otherwise the test would not show
    // that they stay selected once out of sight.
    ASSERT_GT(bar->maximum(), 4 * g->viewport()->height());
    // No further mouse events are sent: the scrolling has to run by itself while the button is
    // held. The limit is raised because the way is long.
    waitFor([&] { return bar->value() == bar->maximum(); }, 60000);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Everything from the first rows, far above the view now, to the end is covered.
    EXPECT_TRUE(b->state().isSelected(g->visible().first()));
    EXPECT_TRUE(b->state().isSelected(g->visible()[1]));
    // Checked before the release: the selection grows as the content scrolls and does not wait for
    // the button to go up.
    EXPECT_EQ(b->state().selection().size(), 400);
    release(g, bottom);
    EXPECT_FALSE(g->autoScrolling());
    // Nothing asks for frames once the last pictures have come in and faded up.
    waitFor([&] { return g->pendingThumbnails() == 0 && !g->animating(); });
    EXPECT_FALSE(g->animating());
    EXPECT_EQ(b->state().selection().size(), 400);

    // Held again, then the page closes: the scrolling stops with it.
    bar->setValue(0);
    press(g, from, Qt::NoModifier);
    move(g, from + QPoint(0, 10));
    move(g, bottom);
    ASSERT_TRUE(g->autoScrolling());
    // The page goes while the button is still down, so no release ever comes to end the drag.
    app->navigator().pop();
    waitFor([&] { return g.isNull(); });
    EXPECT_TRUE(g.isNull() || !g->autoScrolling());
}

TEST_F(DeviceGridTest, KeysAndTheDoubleClick) {
    backend->roll = {photo(1, 0), photo(2, 0), photo(3, 0, EntryKind::video)};
    DeviceBrowser *b = show();
    DeviceGrid *g = b->grid();
    ASSERT_TRUE(g);
    // Esc with nothing selected is not handled: it goes on to the page.
    EXPECT_FALSE(sendKey(g, Qt::Key_Escape));
    EXPECT_TRUE(sendKey(g, Qt::Key_A, Qt::ControlModifier));
    EXPECT_EQ(b->state().selection().size(), 3);
    EXPECT_TRUE(sendKey(g, Qt::Key_Escape));
    EXPECT_TRUE(b->state().selection().isEmpty());

    // The arrows move the ring; Return toggles, Space previews.
    sendKey(g, Qt::Key_Home);
    sendKey(g, Qt::Key_Right);
    sendKey(g, Qt::Key_Return);
    EXPECT_EQ(names(b->state().selection()), QStringList({"IMG_0002.JPG"}));
    sendKey(g, Qt::Key_Space);
    ASSERT_EQ(previews.size(), 1);
    EXPECT_EQ(previews.first().name, QStringLiteral("IMG_0002.JPG"));

    // A double click previews and leaves the selection as it was.
    const QPoint video = at(g, 2);
    // Sent in Qt's order for a double click: press, release, double click, release. The first
    // click toggles the video on, and the double click has to undo that, leaving picture 2 alone.
    click(g, video);
    mouse(g, QEvent::MouseButtonDblClick, video, Qt::LeftButton);
    release(g, video);
    ASSERT_EQ(previews.size(), 2);
    EXPECT_EQ(previews.last().name, QStringLiteral("IMG_0003.MOV"));
    EXPECT_EQ(names(b->state().selection()), QStringList({"IMG_0002.JPG"}));

    // The context menu of a tile.
    QMenu *menu = g->openMenuAt(at(g, 0), g->viewport()->mapToGlobal(at(g, 0)));
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            items << a->text();
    EXPECT_EQ(items, QStringList({"Preview", "Select", "Select day", "Select all", "Deselect all"}));
    menu->close();
}

TEST_F(DeviceGridTest, ActionBarTextsAndIngest) {
    // A single file checks the singular `1 item` and the wording used when nothing is selected.
    backend->roll = {photo(1, 0)};
    DeviceBrowser *b = show();
    ASSERT_TRUE(b->actionBar());
    EXPECT_EQ(b->actionBar()->headline(), QStringLiteral("Nothing selected"));
    EXPECT_EQ(b->actionBar()->detail(), QStringLiteral("Copy sends all 1 item · click or drag to pick"));
    EXPECT_EQ(b->actionBar()->copyButton()->label(), QStringLiteral("Copy all to…"));

    backend->roll.clear();
    // Every third file from the first on is a video: the indices 0, 3, … 1203 make 402 of 1204,
    // the number expected from the filter below.
    for (int i = 0; i < 1204; ++i)
        backend->roll << photo(i + 1, i / 100, i % 3 == 0 ? EntryKind::video : EntryKind::image);
    b->state().load();
    // The count is part of the condition, since the old grid with one picture may still be there
    // when the reload begins.
    waitFor([&] { return b->grid() && b->state().shown().size() == 1204; });
    DeviceGrid *g = b->grid();
    ASSERT_TRUE(g);
    // Clicked out of order on purpose: third, first, second. The ingest below must receive them in
    // that order and not sorted as the grid shows them.
    click(g, at(g, 2));
    click(g, at(g, 0));
    click(g, at(g, 1));
    EXPECT_EQ(b->actionBar()->headline(), QStringLiteral("3 selected"));
    EXPECT_EQ(b->actionBar()->detail(),
              QStringLiteral("of 1,204 items · ⇧-click for a run · Ctrl+A all · Esc none"));
    EXPECT_EQ(b->actionBar()->copyButton()->label(), QStringLiteral("Copy 3 to…"));

    // "Ingest…" takes the selection in the order it was made, and leaves it.
    b->actionBar()->ingestButton()->click();
    ASSERT_EQ(ingests.size(), 1);
    EXPECT_EQ(names(ingests[0]), QStringList({"IMG_0003.JPG", "IMG_0001.MOV", "IMG_0002.JPG"}));
    EXPECT_EQ(b->state().selection().size(), 3);
    // Without a selection, the roll the filter shows.
    b->state().clearSelection();
    b->state().setFilter(MediaFilter::videos);
    settle();
    b->actionBar()->ingestButton()->click();
    ASSERT_EQ(ingests.size(), 2);
    EXPECT_EQ(ingests[1].size(), 402);
    EXPECT_TRUE(std::all_of(ingests[1].cbegin(), ingests[1].cend(),
                            [](const ExplorerEntry &e) { return e.kind == EntryKind::video; }));

    // No ingest dialog to open: the button is there, disabled.
    withIngest = false;
    // The ingest callback is handed over when the browser is built, so a new window is needed for
    // its absence to take effect.
    backend->roll = {photo(1, 0)};
    b = show();
    ASSERT_TRUE(b->actionBar());
    EXPECT_FALSE(b->actionBar()->ingestButton()->isEnabled());
}

TEST_F(DeviceGridTest, Pictures) {
    for (int i = 0; i < 60; ++i) {
        // The video test comes first and wins where both match: index 38 leaves 3 when divided by
        // 7 and 5 when divided by 11, and becomes a video.
        const EntryKind kind = i % 7 == 3 ? EntryKind::video : i % 11 == 5 ? EntryKind::raw : EntryKind::image;
        ExplorerEntry e = photo(i + 1, i / 14, kind);
        e.edited = i == 2;
        e.live = i == 4;
        backend->roll << e;
    }
    ExplorerEntry doc = entry(QStringLiteral("DCIM/notes.abcdefg"), EntryKind::other);
    // Sharing the date of a picture puts the document into the same day's section.
    doc.created = backend->roll[1].created;
    backend->roll.insert(1, doc);
    ExplorerEntry dcim = entry(QStringLiteral("DCIM"), EntryKind::folder);
    dcim.count = 1204;
    ExplorerEntry misc = entry(QStringLiteral("MISC"), EntryKind::folder);
    misc.count = 1;
    ExplorerEntry hidden = entry(QStringLiteral(".hidden"), EntryKind::other);
    hidden.created = backend->roll[0].created;
    // The indices are those after the document was inserted: roll[3] is the third picture, the one
    // marked as edited.
    backend->folders.insert(QString(), {dcim, misc, entry(QStringLiteral("PRIVATE"), EntryKind::folder),
                                        backend->roll[0], backend->roll[3], hidden});
    ExplorerSource phone = makeSource(QStringLiteral("cam:usb:001,002"), SourceKind::camera,
                                      QStringLiteral("Anna’s iPhone"), backend, QStringLiteral("iPhone · USB"));
    phone.isPhone = true;
    publish({makeSource(QStringLiteral("vol:/media/Backup"), SourceKind::volume, QStringLiteral("Backup"), backend,
                        QStringLiteral("Drive · 1.2 TB free")),
             makeSource(QStringLiteral("peer:desk"), SourceKind::peer, QStringLiteral("Desk"), backend,
                        QStringLiteral("Linux · 192.168.1.20")),
             phone});
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString suffix = brightness == Brightness::light ? QStringLiteral("-light") : QStringLiteral("-dark");
        // A round ends in folders mode with an entry selected; without this reset the second round
        // could start from there.
        BrowserState::resetShared();
        DeviceBrowser *b = show(brightness, {1100, 760});
        DeviceGrid *g = b->grid();
        ASSERT_TRUE(g);
        // Pending alone would also be zero before the first request is made, so a number of
        // finished pictures is required as well.
        waitFor([&] { return g->pendingThumbnails() == 0 && g->pictures().count() >= 20; });
        settle(400);
        app->shoot(QStringLiteral("grid"), QStringLiteral("media") + suffix);

        click(g, at(g, 0));
        click(g, at(g, 5), Qt::ShiftModifier);
        // A click on a header adds its day to the run of six already made, so the picture shows
        // both kinds of selection together.
        click(g, g->toViewport(g->headerRect(1).center()));
        mouse(g, QEvent::MouseMove, at(g, 8), Qt::NoButton);
        settle(400);
        app->shoot(QStringLiteral("grid"), QStringLiteral("selected") + suffix);

        b->state().clearSelection();
        const QPoint from = at(g, 1) + QPoint(-30, -20), to = at(g, 12) + QPoint(10, 10);
        press(g, from);
        move(g, from + QPoint(8, 8));
        move(g, to);
        // The picture is taken with the button still down, because the marquee is gone once it is
        // released.
        settle(300);
        app->shoot(QStringLiteral("grid"), QStringLiteral("marquee") + suffix);
        release(g, to);
        settle(300);

        QMenu *menu = g->openMenuAt(at(g, 3), g->viewport()->mapToGlobal(at(g, 3)));
        ASSERT_TRUE(menu);
        settle(300);
        withMenu(menu).save(screenshotDir(QStringLiteral("grid")) + QStringLiteral("/context") + suffix +
                            QStringLiteral(".png"));
        menu->close();
        settle();

        // The copy menu over the live sources: a drive, another device, a phone (no
        // AirDrop here, so its row is disabled).
        menu = b->actionBar()->copyButton()->openMenu();
        ASSERT_TRUE(menu);
        settle(300);
        withMenu(menu).save(screenshotDir(QStringLiteral("grid")) + QStringLiteral("/menu") + suffix +
                            QStringLiteral(".png"));
        menu->close();
        settle();

        b->state().setMode(ExploreMode::folders);
        waitFor([&] { return b->grid() && b->grid()->hasFolders(); });
        // Fetched again after the change of mode, as the grid shown before may have been replaced.
        g = b->grid();
        b->state().select(g->visible()[1]);
        settle(400);
        mouse(g, QEvent::MouseMove, at(g, 0), Qt::NoButton);
        waitFor([&] { return g->pendingThumbnails() == 0; });
        settle(400);
        app->shoot(QStringLiteral("grid"), QStringLiteral("folders") + suffix);
    }
}

} // namespace
