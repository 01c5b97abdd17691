/*
 * Drives the log page from the outside: entries go in through the global log, and the tests read
 * them back from the model, the painted rows and the clipboard. The page takes new entries at
 * limited intervals measured on a fake clock, so the usual order is to open it, log, settle and
 * then look. Opening clears the log, which means entries written earlier are lost to the test. The
 * log and the clipboard outlive a single test, so the fixture resets both at the start. Colour and
 * shape checks work on grabbed images, finding their pixels from the row delegate's own
 * measurements.
 */
#include "app/ui/settings/diagnostics_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"

#include "../widgets/ui_fixture.h"
#include "mv_test/app_window.h"
#include "mv_test/fake_clock.h"
#include "mv_test/screen_checks.h"
#include "app/ui/widgets/focus_order.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QListView>
#include <QTest>

namespace mv {
namespace {

using namespace std::chrono_literals;

// A test uses either `app`, filled by `open()`, or `window`, for a navigator it builds itself.
// Both are taken down before the log is cleared and the base fixture ends.
class Diagnostics : public test::UiTest {
protected:
    // The clipboard starts with a known word so that copying an empty log can be told from not
    // copying at all.
    void SetUp() override
    {
        UiTest::SetUp();
        Log::instance().clear();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    // The windows go first, while the log, the clock and the container their pages use are still
    // there. Resetting `app` or deleting `window` does nothing when the test did not use it.
    void TearDown() override
    {
        app.reset();
        delete window;
        window = nullptr;
        Log::instance().clear();
        UiTest::TearDown();
    }
    // Pushed on the program's window (mv_test/app_window.h), as the Settings tab does.
    DiagnosticsScreen *open(bool dark = true)
    {
        // The old window is destroyed before the new one is built. Assigning the new one alone
        // would have both alive for a moment, since it is constructed before the old one is
        // released.
        app.reset();
        test::AppWindow::Options o;
        o.size = {760, 700};
        o.brightness = dark ? Brightness::dark : Brightness::light;
        app = std::make_unique<test::AppWindow>(container, o);
        // What the window's own start logged is not the test's.
        Log::instance().clear();
        // The page gets the fixture's fake clock, the one that `settle()` moves. With another
        // clock, advancing this one would not release the held-back entries.
        auto *screen = new DiagnosticsScreen(Log::instance(), logClock);
        app->push(screen, DiagnosticsScreen::title());
        return screen;
    }
    // Lets the screen take what was logged: the next turn, then past the interval.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        // Moving the fake clock by the model's own minimum interval lets a delayed update become
        // due without really waiting, and the turns of the event loop after it let that update
        // run.
        logClock.advance(LogListModel::kMinInterval);
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        advance(16);
    }
    QString clipboard() const { return QGuiApplication::clipboard()->text(); }
    QString snack(QWidget *w) const { return SnackBarHost::of(w)->message(); }

    // Declared before `app`, as is the container, so that both are destroyed after the window that
    // uses them.
    test::FakeClock logClock;
    ProviderContainer container;
    std::unique_ptr<test::AppWindow> app;
    // Owned by the fixture once a test sets it, and deleted in `TearDown()`.
    QWidget *window = nullptr;
};

TEST_F(Diagnostics, CopyGivesOneLinePerEntryNewestFirstWithTheirOwnBreaks)
{
    DiagnosticsScreen *screen = open();
    Log::i(QStringLiteral("app"), QStringLiteral("first"));
    Log::w(QStringLiteral("db"), QStringLiteral("line one\nline two"));
    settle();
    ASSERT_EQ(screen->model()->rowCount(), 2);
    EXPECT_FALSE(screen->showsEmpty());
    const QList<LogEntry> entries = Log::instance().entries();
    screen->bar()->action(QStringLiteral("Copy log"))->click();
    // `entries()` already has the newest first, the same order as the rows. One line break joins
    // the two entries and the message's own break is kept, so the copied text has three lines for
    // two entries.
    EXPECT_EQ(clipboard(), entries[0].toString() + QLatin1Char('\n') + entries[1].toString());
    EXPECT_TRUE(clipboard().contains(QStringLiteral("[WARN] db: line one\nline two")));
    EXPECT_TRUE(clipboard().endsWith(QStringLiteral("[INFO] app: first")));
    EXPECT_EQ(snack(screen), QStringLiteral("Log copied to the clipboard"));

    // The two-line message is shown wrapped: its row is taller than the one-line one.
    QListView *list = screen->list();
    EXPECT_GT(list->visualRect(screen->model()->index(0)).height(),
              list->visualRect(screen->model()->index(1)).height());

    // A long one wraps within the width rather than running off it.
    Log::i(QStringLiteral("app"), QString(400, QLatin1Char('w')));
    settle();
    // The new entry has pushed the others down: row 0 is now the long one, row 1 the two-line one
    // and row 2 "first". The 400 letters contain no space, so the text has to break inside a word
    // to stay within the width.
    EXPECT_GT(list->visualRect(screen->model()->index(0)).height(),
              list->visualRect(screen->model()->index(2)).height());
}

TEST_F(Diagnostics, OnlyTheNewest500AreListedAndCopied)
{
    DiagnosticsScreen *screen = open();
    // The entries are numbered 0 to 500, one more than the list holds. "entry 0" drops out,
    // leaving 500 at the top down to 1 at the bottom.
    for (int i = 0; i < 501; ++i)
        Log::d(QStringLiteral("n"), QStringLiteral("entry %1").arg(i));
    settle();
    EXPECT_EQ(screen->model()->rowCount(), 500);
    EXPECT_EQ(screen->model()->index(0).data().toString(), QStringLiteral("entry 500"));
    screen->copyLog();
    // These messages have no line breaks of their own, so the number of lines equals the number of
    // entries copied.
    const QStringList lines = clipboard().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 500);
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral("entry 500")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("entry 1")));
}

TEST_F(Diagnostics, LevelsColourTheBarAndTheTag)
{
    DiagnosticsScreen *screen = open();
    Log::d(QStringLiteral("dbg"), QStringLiteral("d"));
    Log::i(QStringLiteral("inf"), QStringLiteral("i"));
    Log::w(QStringLiteral("wrn"), QStringLiteral("w"));
    Log::e(QStringLiteral("err"), QStringLiteral("e"));
    settle();
    ASSERT_EQ(screen->model()->rowCount(), 4);
    const AppPalette &c = AppColors::of(screen);
    QListView *list = screen->list();
    // Only the viewport is grabbed, so the rectangles from `visualRect` can be used on the image
    // without shifting them.
    const QImage shot = list->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Entries were logged from debug up to error and are listed newest first, so the colours run
    // the other way, from error down to debug.
    const Argb want[] = {c.danger, c.warning, c.accent, c.faint}; // newest first
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const QRect r = list->visualRect(screen->model()->index(row));
        // The bar comes directly after the left padding and the time column. One pixel on its left
        // edge, 15 below the row's top padding, is enough to read its colour.
        const int barX = LogRowDelegate::kPadX + LogRowDelegate::kTimeWidth;
        EXPECT_COLOR(shot, barX, r.top() + LogRowDelegate::kPadY + 15, argb(want[row]));
        // The tag: some pixel of its line in the level's colour.
        bool tagSeen = false;
        const int tagX = barX + LogRowDelegate::kBarWidth + LogRowDelegate::kGap;
        // Text is thin and its edges blend into the background, so no single pixel can be relied
        // on. The search covers 24 by 12 pixels where the tag starts and accepts a near match.
        for (int y = r.top() + LogRowDelegate::kPadY; y < r.top() + LogRowDelegate::kPadY + 12; ++y)
            for (int x = tagX; x < tagX + 24; ++x)
                tagSeen = tagSeen || test::near(shot.pixelColor(x, y), argb(want[row]), 30);
        EXPECT_TRUE(tagSeen);
    }
}

// Darkroom's info and warning colours are both amber: each level's mark before the tag
// has a shape of its own, so the rows differ at a glance in the picture.
TEST_F(Diagnostics, LevelsDifferByTheirMarkWhereTheirColoursAreClose)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        DiagnosticsScreen *screen = open(dark);
        Log::d(QStringLiteral("dbg"), QStringLiteral("debug"));
        Log::i(QStringLiteral("net"), QStringLiteral("info"));
        Log::w(QStringLiteral("net"), QStringLiteral("warning"));
        Log::e(QStringLiteral("net"), QStringLiteral("error"));
        settle();
        app->settle(100);
        ASSERT_EQ(screen->model()->rowCount(), 4);
        const QImage shot = app->shoot(QStringLiteral("diagnostics"),
                                       dark ? QStringLiteral("levels-dark") : QStringLiteral("levels-light"));
        QListView *list = screen->list();
        // The commonest colour in the list's area is taken as the background, so the same code
        // works for both themes.
        const QColor background = test::commonest(shot, test::rectIn(list->viewport(), &app->window()));
        const double tagH = lineHeight(LogRowDelegate::tagStyle());
        // Each row's mark as a mask of inked pixels, newest (error) first.
        QList<QList<bool>> marks;
        for (int row = 0; row < 4; ++row) {
            // This picture shows the whole window, so the row's rectangle is moved from viewport
            // to window coordinates before any pixel is read.
            const QRect r = list->visualRect(screen->model()->index(row))
                                .translated(list->viewport()->mapTo(&app->window(), QPoint(0, 0)));
            const int x0 = r.left() + LogRowDelegate::kPadX + LogRowDelegate::kTimeWidth + LogRowDelegate::kBarWidth +
                           LogRowDelegate::kGap;
            const int y0 = r.top() + LogRowDelegate::kPadY + int((tagH - LogRowDelegate::kMark) / 2);
            QList<bool> mask;
            int inked = 0;
            for (int y = y0; y < y0 + LogRowDelegate::kMark; ++y)
                for (int x = x0; x < x0 + LogRowDelegate::kMark; ++x) {
                    const QColor c = shot.pixelColor(x, y);
                    // A pixel counts as ink when its three channel differences from the background
                    // add up to more than 90. 30 + 30 + 30 is still background; 31 + 30 + 30 is
                    // ink.
                    const bool ink = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                                         std::abs(c.blue() - background.blue()) > 90;
                    mask << ink;
                    inked += ink;
                }
            // A mark that was not drawn would give an empty mask, which differs completely from
            // every drawn one and would pass the comparison below. Asking for enough ink first
            // rules that out.
            EXPECT_GT(inked, 12) << "row " << row;
            marks << mask;
        }
        // Every two levels' marks differ in a good part of their pixels.
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) {
                int differ = 0, either = 0;
                for (int i = 0; i < marks[a].size(); ++i) {
                    differ += marks[a][i] != marks[b][i];
                    either += marks[a][i] || marks[b][i];
                }
                // The pixels that differ must be more than a quarter of those inked in either
                // mark. With 40 inked in either, 10 differing are too few (40 is not above 40) and
                // 11 are enough. Measuring against the ink and not the whole square keeps the
                // shared background out of the sum.
                EXPECT_GT(differ * 4, either) << "rows " << a << " and " << b;
            }
        app.reset();
    }
}

TEST_F(Diagnostics, ClearShowsTheEmptyLabelAtOnceAndAnEmptyLogCopiesEmptyText)
{
    DiagnosticsScreen *screen = open();
    EXPECT_TRUE(screen->showsEmpty());
    EXPECT_EQ(screen->emptyLabel()->text(), QStringLiteral("Nothing logged yet"));
    Log::i(QStringLiteral("app"), QStringLiteral("something"));
    settle();
    EXPECT_FALSE(screen->showsEmpty());

    screen->bar()->action(QStringLiteral("Clear"))->click();
    // There is no `settle()` between the click and this check: the empty label must appear during
    // the click itself, without waiting for the update interval.
    EXPECT_TRUE(screen->showsEmpty());
    EXPECT_TRUE(Log::instance().entries().isEmpty());

    screen->bar()->action(QStringLiteral("Copy log"))->click();
    // The clipboard held "before" since `SetUp()`, so an empty text here shows that the copy did
    // take place.
    EXPECT_EQ(clipboard(), QString());
    EXPECT_EQ(snack(screen), QStringLiteral("Log copied to the clipboard"));
}

TEST_F(Diagnostics, PushedPageCarriesItsOwnBarAndGoesBack)
{
    auto *nav = new Navigator(new QWidget, QStringLiteral("Settings"));
    nav->setWindowRoot(true);
    // Handing the navigator to the fixture gets it deleted in `TearDown()` even when an assertion
    // ends the test early.
    window = nav;
    nav->resize(700, 700);
    nav->show();
    auto *screen = new DiagnosticsScreen(Log::instance(), logClock);
    auto pushed = nav->push(screen, DiagnosticsScreen::title());
    advance(300);
    EXPECT_EQ(nav->depth(), 2);
    // The page brings its own bar, so the navigator hides its own; otherwise two bars would be
    // stacked.
    EXPECT_FALSE(nav->barShown());
    EXPECT_EQ(screen->bar()->title(), QStringLiteral("Diagnostics"));
    ASSERT_NE(screen->bar()->backButton(), nullptr);
    screen->bar()->backButton()->click();
    advance(300);
    EXPECT_EQ(nav->depth(), 1);
}

TEST_F(Diagnostics, Screenshots)
{
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        Log::instance().clear();
        DiagnosticsScreen *screen = open(dark);
        settle();
        QImage shot = app->shoot(QStringLiteral("diagnostics"), QStringLiteral("empty-") + mode);
        // More than two colours among the samples shows that something was drawn on the page and
        // it is not just a blank surface.
        EXPECT_GT(test::sampledColours(shot), 2);

        Log::d(QStringLiteral("discovery"), QStringLiteral("interface list refreshed: 2 up"));
        Log::i(QStringLiteral("app"), QStringLiteral("App started"));
        Log::i(QStringLiteral("transfer"), QStringLiteral("job 7f3a started: 42 items to NAS"));
        Log::w(QStringLiteral("transfer"), QStringLiteral("could not delete originals: the Trash is not writable"));
        Log::e(QStringLiteral("db"), QStringLiteral("history could not be read:\n/home/me/.local/share/Murnavelle/"
                                                    "murnavelle.db: file is not a database"));
        // The tags in this message must appear as plain characters, and its length makes the row
        // wrap, so the picture shows both.
        Log::i(QStringLiteral("server"), QStringLiteral("<b>markup</b> shows as typed, and a long message wraps over "
                                                        "as many lines as it needs to fit the width of the screen."));
        settle();
        ASSERT_FALSE(screen->showsEmpty());
        app->settle(100);
        shot = app->shoot(QStringLiteral("diagnostics"), QStringLiteral("entries-") + mode);
        EXPECT_GT(test::sampledColours(shot), 4);
        app.reset();
    }
}

// The screen from the keyboard: back, Copy log and Clear reached by Tab in reading
// order with the ring showing; Space on Copy log copies.
TEST_F(Diagnostics, EveryControlWorksFromTheKeyboard)
{
    DiagnosticsScreen *screen = open();
    Log::i(QStringLiteral("app"), QStringLiteral("App started"));
    settle();
    const test::TabWalk walk = test::walkTab(screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    IconButton *copy = screen->bar()->action(QStringLiteral("Copy log"));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(walk.reached.contains(copy));
    focusByKeyboard(copy);
    app->settle(50);
    // The accent colour around the button must grow by at least 20 as measured by `ringGain`;
    // having the focus without a visible ring is not enough.
    EXPECT_GE(test::ringGain(copy, argb(AppColors::of(copy).accent)), 20);
    QTest::keyClick(copy, Qt::Key_Space);
    EXPECT_TRUE(clipboard().contains(QStringLiteral("App started")));
    QTest::keyClick(screen->bar()->backButton(), Qt::Key_Return);
    app->settle(300);
    // Return on the back button takes the log page away and leaves only the window's first page.
    EXPECT_EQ(app->navigator().depth(), 1);
}

} // namespace
} // namespace mv
