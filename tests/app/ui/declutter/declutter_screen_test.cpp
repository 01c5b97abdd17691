// The "Clean up" page on a scripted controller: what each state shows, the actions
// out of it, and the way into a review.

#include "app/services/declutter/declutter_scanner.h"
#include "app/ui/declutter/declutter_review_screen.h"
#include "app/ui/declutter/declutter_screen.h"
#include "app/ui/declutter/scan_progress_bar.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"

#include "declutter_rig.h"

#include <QPushButton>

namespace mv {
namespace {

using namespace test::declutter_items;
using declutter::DeclutterCategory;
using test::shownTexts;

// The controller's state carries its error as an exception_ptr, so the text is wrapped in a real
// exception; the cases below look for that text on the page.
std::exception_ptr failure(const char *text) { return std::make_exception_ptr(std::runtime_error(text)); }

class DeclutterPage : public test::UiTest {};

// Compares whole entries: a text that merely contains the wanted words does not match, so a part
// of a sentence has to be searched for in the joined texts instead.
bool showsText(const QWidget *w, const QString &text) { return shownTexts(w).contains(text); }

// Each state of the controller and what the page shows of it.
TEST_F(DeclutterPage, ShowsWhatTheControllerHolds)
{
    QList<LibraryItem> some = threeCopies();
    // Only the duplicates count toward the headline. The found case expects "5.0 MB to free"
    // although this video shows as 150.0 MB and the low-sharpness photo as 4.0 MB in rows of their
    // own.
    some << item(video("big", 90'000, 125, 150 * kMB, {7, 8, 9}))
         << with(photo("soft", 120'000, kFar[4], 4 * kMB), [](Fields &f) { f.sharpness = 10; });
    // Two photos the analysis could not look at, of different bytes: in no category,
    // but counted.
    for (const char *id : {"unreadable 1", "unreadable 2"})
        some << with(photo(id, 130'000, kHash, kMB), [](Fields &f) {
            // Both photos are built from the same kHash, so the hash and sameAs have to be cleared
            // to make them unanalysed. The found case expects exactly these two in
            // unlookedText(2).
            f.hash.reset();
            f.sameAs.reset();
        });
    const DeclutterResult found = resultOf(some);
    // A single photo has nothing to be a copy of, which gives a finished scan with no findings.
    const DeclutterResult tidy = resultOf({item(photo("only", 1, kHash, kMB))});

    // One row of the table. The texts in shown and absent are matched whole; check holds the
    // clicks and finer checks for that state and may be left empty.
    struct Case {
        const char *name;
        std::function<DeclutterState()> state;
        DeclutterScreen::Body body;
        QStringList shown, absent;
        std::function<void(test::DeclutterRig &, DeclutterScreen &)> check;
    };
    const std::vector<Case> cases{
        {"no access",
         [] {
             DeclutterState s;
             // The type of the exception picks the view: this one turns the intro into a
             // permission request, while the runtime_error of the next case keeps the ordinary
             // intro and adds its message.
             s.error = std::make_exception_ptr(declutter::DeclutterNoAccess());
             return s;
         },
         DeclutterScreen::Body::intro,
         {"Permission needed", "Clean up needs your library",
          declutter::DeclutterNoAccess::text() + " Everything is checked on this device; nothing is uploaded."},
         {},
         [](test::DeclutterRig &rig, DeclutterScreen &page) {
             ASSERT_EQ(page.introButton()->text(), "Open settings");
             test::AppWindow::click(page.introButton());
             EXPECT_EQ(rig.settingsOpened, 1);
             // The same button starts a scan in the next case, so here it must open the settings
             // and leave the scan count at zero.
             EXPECT_EQ(rig.control->scans, 0);
             EXPECT_FALSE(page.rescanButton()->isVisibleTo(&page));
         }},
        {"first scan failed",
         [] {
             DeclutterState s;
             // The tags are there on purpose: the message has to reach the page as plain
             // characters, not be swallowed as markup.
             s.error = failure("<b>disk</b> gone");
             return s;
         },
         DeclutterScreen::Body::intro,
         {"Free up space,\nkeep the good shots", cleanup::introBody("<b>disk</b> gone")},
         {"Permission needed"},
         [](test::DeclutterRig &rig, DeclutterScreen &page) {
             ASSERT_EQ(page.introButton()->text(), "Scan my library");
             test::AppWindow::click(page.introButton());
             EXPECT_EQ(rig.control->scans, 1);
         }},
        {"scanning without a report",
         [] {
             DeclutterState s;
             s.scanning = true;
             return s;
         },
         DeclutterScreen::Body::scanning,
         {"Scanning", "Starting\u2026"},
         {},
         [](test::DeclutterRig &rig, DeclutterScreen &page) {
             // The value is optional. Without a report there is no fraction to draw, so it is
             // empty rather than 0.
             EXPECT_FALSE(page.progressBar()->value());
             EXPECT_FALSE(page.countLabel()->isVisibleTo(&page));
             // A report arrives: the same view follows it.
             QWidget *view = page.bodyView();
             DeclutterState s;
             s.scanning = true;
             s.progress = declutter::DeclutterProgress{QStringLiteral("Looking at your photos"), 1234, 5000};
             rig.control->set(s);
             // The same pointer proves that progress updates the existing view in place.
             // Rebuilding the body for each report would fail here.
             EXPECT_EQ(page.bodyView(), view);
             EXPECT_EQ(page.stepLabel()->text(), "Looking at your photos");
             EXPECT_EQ(page.countLabel()->text(), "1,234 of 5,000");
             EXPECT_TRUE(page.countLabel()->isVisibleTo(&page));
             // 1234 / 5000 = 0.2468, the fraction behind "1,234 of 5,000".
             EXPECT_DOUBLE_EQ(*page.progressBar()->value(), 0.2468);
             test::AppWindow::click(page.cancelButton());
             EXPECT_EQ(rig.control->cancels, 1);
             EXPECT_TRUE(page.cancelButton()->isEnabled());
             EXPECT_FALSE(page.rescanButton()->isVisibleTo(&page));
         }},
        {"tidy",
         [tidy] {
             DeclutterState s;
             s.result = tidy;
             return s;
         },
         DeclutterScreen::Body::results,
         {"Looking tidy", "Scanned 1 photos and videos", "No duplicates, similar shots or screenshots found."},
         {"1 group \u00B7 3 items \u00B7 5.0 MB"},
         [](test::DeclutterRig &rig, DeclutterScreen &page) {
             // All five categories keep a row even when nothing was found. The assertion also
             // stops a loop over an empty list from passing unnoticed.
             ASSERT_EQ(page.categoryRows().size(), 5);
             // Joined first, because the phrase may sit inside a longer sentence, which a
             // whole-entry match would miss.
             EXPECT_FALSE(shownTexts(&page).join(u'|').contains("could not be looked at"));
             for (AppRow *row : page.categoryRows()) {
                 EXPECT_TRUE(showsText(row, "Nothing found"));
                 EXPECT_TRUE(row->findChildren<RowChevron *>().isEmpty());
                 test::AppWindow::click(row);
             }
             // Gives a page that was wrongly pushed by one of the clicks time to appear before the
             // depth is read.
             rig.app->settle();
             EXPECT_EQ(rig.depth(), 2); // the shell and this page
             EXPECT_TRUE(page.rescanButton()->isVisibleTo(&page));
         }},
        {"found",
         [found] {
             DeclutterState s;
             s.result = found;
             return s;
         },
         DeclutterScreen::Body::results,
         {"5.0 MB to free", "1 group \u00B7 3 items \u00B7 5.0 MB", "1 item \u00B7 150.0 MB", "1 item \u00B7 4.0 MB",
          cleanup::unlookedText(2)},
         {"Looking tidy"},
         [](test::DeclutterRig &rig, DeclutterScreen &page) {
             const QList<AppRow *> rows = page.categoryRows();
             // Has to be an assertion that leaves the check, since the rows are indexed right
             // after it.
             ASSERT_EQ(rows.size(), 5);
             EXPECT_TRUE(showsText(rows[0], "Duplicates"));
             EXPECT_EQ(rows[0]->findChildren<RowChevron *>().size(), 1);
             EXPECT_TRUE(showsText(rows[1], "Nothing found"));
             // "Scan again" is the bar's one action with a result and no scan.
             test::AppWindow::click(page.rescanButton());
             EXPECT_EQ(rig.control->scans, 1);
             test::AppWindow::click(rows[0]);
             rig.app->settle();
             // Shell, this page and the review make three. Stopping here on a mismatch keeps the
             // cast below from looking at the wrong page.
             ASSERT_EQ(rig.depth(), 3);
             auto *review = qobject_cast<DeclutterReviewScreen *>(rig.app->navigator().top());
             ASSERT_NE(review, nullptr);
             EXPECT_EQ(review->category(), DeclutterCategory::duplicates);
         }},
        {"failed rescan",
         [found] {
             DeclutterState s;
             s.result = found;
             // A result and an error together: the result keeps the results view up and the error
             // becomes one extra line, unlike the first failed scan, which has no result to fall
             // back on.
             s.error = failure("<i>timeout</i>");
             return s;
         },
         DeclutterScreen::Body::results,
         {"5.0 MB to free", "The last rescan failed: <i>timeout</i>", "1 group \u00B7 3 items \u00B7 5.0 MB"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::DeclutterRig rig;
        // The state is set before the page exists, so each case tests what the page reads at
        // construction. Changes while it is open are covered by the scanning case and by
        // FollowsTheController.
        rig.control->set(c.state());
        auto *page = new DeclutterScreen(rig.container, rig.deps());
        rig.show(page, QStringLiteral("Clean up"));
        EXPECT_EQ(page->body(), c.body);
        EXPECT_EQ(page->bar()->title(), "Clean up");
        const QStringList texts = shownTexts(page);
        for (const QString &text : c.shown)
            EXPECT_TRUE(texts.contains(text)) << text.toStdString() << " in " << texts.join(" | ").toStdString();
        for (const QString &text : c.absent)
            EXPECT_FALSE(texts.contains(text)) << text.toStdString();
        // Calling an empty std::function throws, and the failed rescan has none. An ASSERT that
        // fails inside a check returns from that lambda only, so the remaining cases still run.
        if (c.check)
            c.check(rig, *page);
    }
}

// A result that comes back after a scan replaces the progress; a shrunken one
// replaces the rows; an equal one leaves the page as it is.
TEST_F(DeclutterPage, FollowsTheController)
{
    test::DeclutterRig rig;
    auto *page = new DeclutterScreen(rig.container, rig.deps());
    rig.show(page, QStringLiteral("Clean up"));
    // A fresh controller has no result, no error and no scan, which shows the intro.
    EXPECT_EQ(page->body(), DeclutterScreen::Body::intro);
    DeclutterState scanning;
    scanning.scanning = true;
    rig.control->set(scanning);
    EXPECT_EQ(page->body(), DeclutterScreen::Body::scanning);
    rig.control->setResult(resultOf(threeCopies()));
    EXPECT_EQ(page->body(), DeclutterScreen::Body::results);
    QWidget *view = page->bodyView();
    // This result is built anew from the same items, so the page has to compare contents to see
    // that nothing changed and keep its view.
    rig.control->setResult(resultOf(threeCopies()));
    EXPECT_EQ(page->bodyView(), view);
    // Taking away two of the three copies leaves a single item, which is no longer a group, so the
    // duplicates row falls back to "Nothing found".
    rig.control->setResult(resultOf(threeCopies()).without({"d2", "d3"}));
    EXPECT_NE(page->bodyView(), view);
    EXPECT_TRUE(showsText(page->categoryRows()[0], "Nothing found"));
}

TEST_F(DeclutterPage, Screenshots)
{
    // One page goes through all four states in turn, so the pictures also cover the switches
    // between them. The results come last because the keyboard walk needs rows that can be opened.
    test::DeclutterRig rig;
    auto *page = new DeclutterScreen(rig.container, rig.deps());
    rig.show(page, QStringLiteral("Clean up"));
    rig.screenshots(QStringLiteral("intro"));
    DeclutterState noAccess;
    noAccess.error = std::make_exception_ptr(declutter::DeclutterNoAccess());
    rig.control->set(noAccess);
    rig.screenshots(QStringLiteral("permission"));
    DeclutterState scanning;
    scanning.scanning = true;
    scanning.progress = declutter::DeclutterProgress{QStringLiteral("Looking at your photos"), 1234, 5000};
    rig.control->set(scanning);
    rig.screenshots(QStringLiteral("scanning"));
    QList<LibraryItem> some = threeCopies();
    some << screenshots(4) << item(video("big", 900'000, 125, 150 * kMB, {7, 8, 9}));
    rig.control->setResult(resultOf(some, 1480));
    rig.screenshots(QStringLiteral("results"));
    // Every control from the keyboard: Tab reaches the rows with something in them.
    const test::TabWalk walk = test::walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join("\n").toStdString();
}

} // namespace
} // namespace mv
