// The review of one category on a scripted controller: the choice, the bars, the
// tiles, the confirmed deletion, "not clutter", the result shrinking under it, and a
// grid of thousands of tiles.

#include "app/ui/declutter/declutter_review_screen.h"
#include "app/ui/declutter/review_grid.h"
#include "app/ui/viewer/asset_viewer_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/spinner.h"

#include "declutter_rig.h"
#include "mv_test/log_lines.h"

#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace mv {
namespace {

using namespace test::declutter_items;
using declutter::DeclutterCategory;
using declutter::Pairing;
using test::shownTexts;

// A test normally sets a result on rig.control before open(), so that the page's first body and
// its suggested choice come from that result. Later changes to the control then show how an open
// page follows along.
class DeclutterReview : public test::UiTest {
protected:
    DeclutterReviewScreen *open(DeclutterCategory category, QSize size = {960, 700})
    {
        // rig.deps() hands over the control that the rig holds at this moment, so a test that
        // swaps rig.control must do so before calling this.
        auto *page = new DeclutterReviewScreen(category, rig.container, rig.deps());
        rig.show(page, declutter::title(category), size);
        return page;
    }
    void clickAt(QWidget *viewport, QPoint at)
    {
        // The point is in the viewport's own coordinates, which is also what tileRect() and
        // keepAllRect() give, so a tile has to be scrolled into view to be hit.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        rig.app->settle(50);
    }
    void clickTile(DeclutterReviewScreen *page, const QString &id)
    {
        const QRect r = page->grid()->tileRect(id);
        // An empty rectangle means the grid has no such tile. A failed ASSERT leaves only this
        // helper, not the test that called it, so the id is printed to explain the failures that
        // follow.
        ASSERT_FALSE(r.isEmpty()) << id.toStdString();
        clickAt(page->grid()->viewport(), r.center());
    }
    // Answers the dialog showing now with the button of this text.
    void answer(const QString &label)
    {
        Dialog *dialog = rig.app->dialog();
        ASSERT_NE(dialog, nullptr);
        // There is no upper bound: the loop ends at the matching button, or at the first null
        // action, which fails the assertion and names the label that was looked for.
        for (int i = 0;; ++i) {
            QPushButton *button = dialog->action(i);
            ASSERT_NE(button, nullptr) << label.toStdString();
            if (button->text() == label) {
                test::AppWindow::click(button);
                break;
            }
        }
        rig.app->settle();
    }
    QString snack() const { return SnackBarHost::of(&rig.app->window())->message(); }

    test::DeclutterRig rig;
};

// Two groups of duplicates (one of three, then an older one of two) and a RAW+JPEG extra.
QList<LibraryItem> twoGroups()
{
    // The three copies come first and are the newer group. The pair e1 and e2 shares one time and
    // one hash, and e1 is the larger at 2 MB against 1 MB, so e1 is the best and e2 the suggested
    // extra.
    QList<LibraryItem> items = threeCopies();
    // Two RAW+JPEG pairs: a pair is never chosen against a single file.
    items << with(photo("e1", 500, kFar[2], 2 * kMB), [](Fields &f) { f.pairing = Pairing::rawJpeg; })
          << with(photo("e2", 500, kFar[2], kMB), [](Fields &f) { f.pairing = Pairing::rawJpeg; });
    return items;
}

TEST_F(DeclutterReview, GroupsStartWithTheExtrasChosen)
{
    rig.control->setResult(resultOf(threeCopies()));
    DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
    EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::groups);
    EXPECT_EQ(page->bar()->title(), "Duplicates");
    // d1 is the best at 3.0 MB and stays unchosen; the two extras add up to the 5.0 MB on the
    // button and in the label.
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3"}));
    EXPECT_EQ(page->selectButton()->text(), "Select none");
    EXPECT_EQ(page->deleteButton()->text(), "Delete 2 \u00B7 5.0 MB");
    EXPECT_EQ(page->selectionLabel()->text(), "2 items \u00B7 5.0 MB");
    ASSERT_EQ(page->grid()->sections().size(), 1);
    const ReviewSection &group = page->grid()->sections()[0];
    EXPECT_EQ(group.heading, "3 copies");
    EXPECT_EQ(group.date, review::groupDate(1000));
    EXPECT_EQ(page->grid()->tileSize(), DeclutterReviewScreen::kGroupTile);
    // QRect::right() is the last pixel inside the rectangle, so 1 more is taken off. A tile over x
    // 0 to 99 and the next one starting at 108 are 108 - 99 - 1 = 8 pixels apart.
    EXPECT_EQ(page->grid()->tileRect("d2").left() - page->grid()->tileRect("d1").right() - 1, ReviewGrid::kGap);
    EXPECT_TRUE(group.tiles[0].keep);
    EXPECT_FALSE(group.tiles[1].keep);

    // "Keep all" empties the group's choice; "Select suggested" chooses its extras again.
    clickAt(page->grid()->viewport(), page->grid()->keepAllRect(0).center());
    EXPECT_TRUE(page->choice().isEmpty());
    EXPECT_EQ(page->selectButton()->text(), "Select suggested");
    EXPECT_EQ(page->selectionLabel()->text(), "Tap to choose");
    EXPECT_FALSE(page->deleteButton()->isEnabled());
    EXPECT_FALSE(page->notClutterButton()->isEnabled());
    // The same button works both ways: with nothing chosen it brings back the suggestion, and with
    // something chosen it clears the choice, as the second click shows.
    test::AppWindow::click(page->selectButton());
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3"}));
    test::AppWindow::click(page->selectButton());
    EXPECT_TRUE(page->choice().isEmpty());

    // A click toggles; the best can be chosen too.
    clickTile(page, "d1");
    clickTile(page, "d3");
    EXPECT_EQ(page->choice().ids(), (QStringList{"d1", "d3"}));
    clickTile(page, "d3");
    EXPECT_EQ(page->choice().ids(), (QStringList{"d1"}));
    EXPECT_EQ(page->deleteButton()->text(), "Delete 1 \u00B7 3.0 MB");
}

TEST_F(DeclutterReview, GridStartsEmpty)
{
    rig.control->setResult(resultOf(screenshots(14)));
    DeclutterReviewScreen *page = open(DeclutterCategory::screenshots);
    EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::grid);
    // Unlike the duplicates, screenshots have no best one to compare with, so nothing is suggested
    // and both actions stay off until the user chooses.
    EXPECT_TRUE(page->choice().isEmpty());
    EXPECT_EQ(page->selectionLabel()->text(), "Tap to choose");
    EXPECT_EQ(page->selectButton()->text(), "Select all");
    EXPECT_EQ(page->deleteButton()->text(), "Delete");
    EXPECT_FALSE(page->deleteButton()->isEnabled());
    EXPECT_FALSE(page->notClutterButton()->isEnabled());
    ASSERT_EQ(page->grid()->sections().size(), 1);
    EXPECT_TRUE(page->grid()->sections()[0].heading.isEmpty());
    // Here kGridTile is an upper limit and not a fixed size as kGroupTile is for groups: the tile
    // may be smaller, but must stay above half of it.
    EXPECT_LE(page->grid()->tileSize(), DeclutterReviewScreen::kGridTile);
    EXPECT_GT(page->grid()->tileSize(), DeclutterReviewScreen::kGridTile / 2);
    EXPECT_EQ(page->grid()->tileRect("s1").left() - page->grid()->tileRect("s0").right() - 1, ReviewGrid::kGap);
    test::AppWindow::click(page->selectButton());
    EXPECT_EQ(page->choice().size(), 14);
    EXPECT_EQ(page->selectButton()->text(), "Select none");
    EXPECT_TRUE(page->deleteButton()->isEnabled());
    // All 14 were chosen, so this click takes s1 out. The screenshots then show chosen tiles, an
    // unchosen one, and at s3 one whose thumbnail came back null.
    clickTile(page, "s1");
    rig.source.answerAll({"s3"});
    rig.screenshots(QStringLiteral("grid"));
}

// A tile is painted: the picture, the chosen veil and border, the marks, the badges
// and the caption, and no play mark or duration of the album grid's.
TEST_F(DeclutterReview, TilesShowTheirMarks)
{
    rig.control->setResult(resultOf(twoGroups()));
    DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
    // The thumbnails must be answered before the grab, or there would be no pictures under the
    // marks. d3 gets a null image, so a failed tile is painted too.
    rig.source.answerAll({"d3"});
    rig.app->settle();
    const QImage shot = rig.app->grab();
    // tileRect() counts from the viewport while the grab covers the whole window, so each
    // rectangle is moved by the viewport's place in the window before pixels are read.
    const QPoint origin = test::rectIn(page->grid()->viewport(), &rig.app->window()).topLeft();
    const QColor danger = argb(AppColors::of(page).danger);
    const QColor accent = argb(AppColors::of(page).accent);
    // The chosen extra: its border in the danger colour; the best: accent, with "Keep".
    const QRect d2 = page->grid()->tileRect("d2").translated(origin);
    const QRect d1 = page->grid()->tileRect("d1").translated(origin);
    // One pixel in from the left edge, halfway down, lies on the border and clear of the marks in
    // the corners.
    EXPECT_COLOR(shot, d2.left() + 1, d2.center().y(), danger);
    EXPECT_COLOR(shot, d1.left() + 1, d1.center().y(), accent);
    // "Keep" is looked for by counting pixels near the accent colour in a small box, which starts
    // 5 pixels in so that the accent border itself is not counted.
    EXPECT_GT(test::countNear(shot, QRect(d1.left() + 5, d1.top() + 5, 30, 16), accent, 10), 40);
    // The RAW+JPEG extra carries its badge on dark at the top left (it is chosen, so no "Keep").
    const ReviewTile e2 = page->grid()->sections()[1].tiles[1];
    EXPECT_EQ(e2.pairing, Pairing::rawJpeg);
    const QRect e2Rect = page->grid()->tileRect("e2").translated(origin);
    const QRect badge(e2Rect.left() + 6, e2Rect.top() + 6, 40, 10);
    const QRect beside(e2Rect.center().x() - 20, e2Rect.center().y() - 5, 40, 10);
    // The picture's colour depends on its id, so the badge is not compared with a fixed colour:
    // the commonest colour under it must be more than 30 steps darker than that of a strip in the
    // middle of the same tile.
    EXPECT_LT(test::commonest(shot, badge).lightness(), test::commonest(shot, beside).lightness() - 30);
    // Captions: sizes only for photos.
    EXPECT_EQ(page->grid()->sections()[0].tiles[0].caption, "3.0 MB");
    rig.screenshots(QStringLiteral("groups"));
}

TEST_F(DeclutterReview, CaptionsAndHeadingsOfOtherCategories)
{
    // One list feeds three categories. c1 and c2 are 20 apart in time, equally long and differ in
    // one of their three numbers, so they group as similar; "big" is far from both, and "soft" is
    // the only item given a low sharpness.
    QList<LibraryItem> items{item(video("c1", 100, 30, 10 * kMB, {1, 2, 3})),
                             item(video("c2", 120, 30, 11 * kMB, {1, 2, 7})),
                             item(video("big", 90'000, 125, 150 * kMB, {7, 8, 9})),
                             with(photo("soft", 120'000, kFar[4], 4 * kMB), [](Fields &f) { f.sharpness = 42.4; })};
    rig.control->setResult(resultOf(items));
    DeclutterReviewScreen *similar = open(DeclutterCategory::similar);
    ASSERT_EQ(similar->grid()->sections().size(), 1);
    EXPECT_EQ(similar->grid()->sections()[0].heading, "2 clips");
    EXPECT_EQ(similar->grid()->sections()[0].tiles[0].caption, "10.0 MB \u00B7 30s");
    // This page is pushed over the one before. All three read the same control, so no new result
    // has to be set.
    DeclutterReviewScreen *large = open(DeclutterCategory::largeVideos);
    // 125 seconds are written as 2m 5s, and 30 seconds above simply as 30s. Below, the sharpness
    // 42.4 is shown without its decimals.
    EXPECT_EQ(large->grid()->sections()[0].tiles[0].caption, "150.0 MB \u00B7 2m 5s");
    DeclutterReviewScreen *blurry = open(DeclutterCategory::blurry);
    ASSERT_EQ(blurry->grid()->sections()[0].tiles.size(), 1);
    EXPECT_EQ(blurry->grid()->sections()[0].tiles[0].caption, "Sharpness 42");
}

TEST_F(DeclutterReview, DeleteAsksFirst)
{
    rig.control->setResult(resultOf(twoGroups()));
    DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
    // Both items of the two-item group, both RAW+JPEG pairs.
    clickTile(page, "e1");
    // Three extras were suggested, and e1 makes four. With e1 and e2 both chosen, the second group
    // keeps no copy, which is the "1 shot" the dialog has to warn about; the first group still
    // keeps d1.
    EXPECT_EQ(page->choice().size(), 4);
    // The bar's "Delete" in the danger colour.
    const QColor danger = argb(AppColors::of(page).danger);
    // A button's commonest colour is its background, because the text covers far fewer pixels.
    EXPECT_EQ(test::commonest(rig.app->grab(), test::rectIn(page->deleteButton(), &rig.app->window())), danger);

    // "Cancel" and Escape ask nothing of the library.
    test::AppWindow::click(page->deleteButton());
    rig.app->settle();
    ASSERT_NE(rig.app->dialog(), nullptr);
    answer("Cancel");
    test::AppWindow::click(page->deleteButton());
    rig.app->settle();
    Dialog *dialog = rig.app->dialog();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    rig.app->settle();
    // Checked after both ways out of the dialog: the fake records each call to deleteAssets(), so
    // an empty list proves that neither got that far.
    EXPECT_TRUE(rig.control->deletes.isEmpty());

    test::AppWindow::click(page->deleteButton());
    rig.app->settle();
    dialog = rig.app->dialog();
    ASSERT_NE(dialog, nullptr);
    const QStringList texts = shownTexts(dialog);
    EXPECT_TRUE(texts.contains("Delete 4 items?")) << texts.join(" | ").toStdString();
    // The three sentences have to stand in one and the same label, so each text is tested for all
    // of them, and the texts are not joined first.
    bool body = false;
    for (const QString &t : texts)
        body = body || (t.contains("2 are RAW+JPEG pairs; both files go.") &&
                        t.contains("That includes every copy of 1 shot.") &&
                        t.contains("They go to the Trash, where you can still get them back until it is emptied."));
    EXPECT_TRUE(body) << texts.join(" | ").toStdString();
    // The dialog's "Delete" in the danger colour too.
    QPushButton *confirm = dialog->action(1);
    ASSERT_EQ(confirm->text(), "Delete");
    EXPECT_EQ(test::commonest(rig.app->grab(), test::rectIn(confirm, &rig.app->window())), danger);
    rig.screenshots(QStringLiteral("dialog"));
    answer("Delete");
    ASSERT_EQ(rig.control->deletes.size(), 1);
    // Compared as an ordered list: the suggested ids come first, and e1 is last because it was
    // clicked last, although its tile stands before that of e2.
    EXPECT_EQ(rig.control->deletes[0], (QStringList{"d2", "d3", "e2", "e1"}));
}

TEST_F(DeclutterReview, DeleteOutcomes)
{
    // setUp scripts the fake before the page opens, message is the exact text of the snack bar,
    // and itemsAfter counts what the category still holds. That is all three copies when nothing
    // went, and 0 when the two extras went, since d1 alone is no group.
    struct Case {
        const char *name;
        std::function<void(test::FakeDeclutterControl &)> setUp;
        QString message;
        int itemsAfter;
    };
    const std::vector<Case> cases{
        {"deleted", [](test::FakeDeclutterControl &) {}, "Deleted 2 \u00B7 5.0 MB freed", 0},
        {"none deleted", [](test::FakeDeclutterControl &c) { c.deleteNone = true; }, "Nothing was deleted.", 3},
        {"throws", [](test::FakeDeclutterControl &c) { c.deleteError = "<b>locked</b>"; },
         "Couldn\u2019t delete: <b>locked</b>", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh control for each case, so that neither the shrunken result nor a scripted
        // failure carries over. The window is kept, and the page is popped at the end of each
        // round.
        rig.control = std::make_shared<test::FakeDeclutterControl>();
        c.setUp(*rig.control);
        test::Latch hold;
        // A closed latch stops the deletion in the middle, which is what makes the busy state
        // visible to the checks below.
        rig.control->hold = &hold;
        rig.control->setResult(resultOf(threeCopies()));
        DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
        test::AppWindow::click(page->deleteButton());
        rig.app->settle();
        answer("Delete");
        // Held: both buttons off, the ring turning in the delete button.
        EXPECT_TRUE(page->busy());
        EXPECT_FALSE(page->deleteButton()->isEnabled());
        EXPECT_FALSE(page->notClutterButton()->isEnabled());
        auto *spinner = page->deleteButton()->findChild<Spinner *>();
        ASSERT_NE(spinner, nullptr);
        EXPECT_TRUE(spinner->isVisible());
        // Opening the latch lets the waiting coroutine go on, and settling gives the page time to
        // take in the outcome.
        hold.open();
        rig.app->settle();
        EXPECT_FALSE(page->busy());
        EXPECT_EQ(snack(), c.message);
        EXPECT_EQ(declutter::items(DeclutterCategory::duplicates, *rig.control->state().result).size(), c.itemsAfter);
        if (c.itemsAfter == 0) {
            EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::done);
            EXPECT_FALSE(page->bottomBar()->isVisibleTo(page));
        } else {
            // After a failure the choice is left as it was, so the user can try again without
            // choosing anew.
            EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3"}));
            EXPECT_TRUE(page->deleteButton()->isEnabled());
        }
        rig.app->navigator().pop();
        rig.app->settle();
    }
}

TEST_F(DeclutterReview, PoppedWhileDeleting)
{
    test::Latch hold;
    rig.control->hold = &hold;
    rig.control->setResult(resultOf(threeCopies()));
    // QPointer turns null by itself when the page is destroyed, so the test can watch for that
    // without touching a dead object.
    QPointer<DeclutterReviewScreen> page = open(DeclutterCategory::duplicates);
    test::AppWindow::click(page->deleteButton());
    rig.app->settle();
    answer("Delete");
    rig.app->navigator().pop();
    // The page has to be gone before the latch opens. Otherwise the deletion would end while the
    // page still existed, and the case under test would not arise.
    waitFor([&] { return page.isNull(); });
    ASSERT_TRUE(page.isNull());
    hold.open();
    rig.app->settle();
    // The deletion ended without the page: the library was asked once, nothing shown.
    EXPECT_EQ(rig.control->deletes.size(), 1);
    EXPECT_NE(snack(), "Deleted 2 \u00B7 5.0 MB freed");
}

TEST_F(DeclutterReview, NotClutter)
{
    rig.control->setResult(resultOf(screenshots(4)));
    DeclutterReviewScreen *page = open(DeclutterCategory::screenshots);
    clickTile(page, "s0");
    clickTile(page, "s2");
    // The failing call comes first, so the second click can show that the choice it left behind is
    // still good for a retry.
    rig.control->markError = "<b>read-only</b>";
    test::AppWindow::click(page->notClutterButton());
    rig.app->settle();
    EXPECT_EQ(snack(), "Couldn\u2019t mark as not clutter: <b>read-only</b>");
    EXPECT_TRUE(test::logMessages("declutter", LogLevel::warn).contains("not clutter failed: <b>read-only</b>"));
    EXPECT_EQ(page->choice().ids(), (QStringList{"s0", "s2"}));

    rig.control->markError.clear();
    test::AppWindow::click(page->notClutterButton());
    rig.app->settle();
    // Two calls, because the fake records the ids before it throws. The last one is compared as a
    // set, since the ids arrive without an order.
    EXPECT_EQ(rig.control->marks.size(), 2);
    EXPECT_EQ(rig.control->marks.last(), (QSet<QString>{"s0", "s2"}));
    EXPECT_EQ(snack(), "2 items won\u2019t be suggested again");
    EXPECT_TRUE(page->choice().isEmpty());
    // Four screenshots less the two marked ones. The page took this from the shrunken result.
    EXPECT_EQ(page->grid()->sections()[0].tiles.size(), 2);
}

TEST_F(DeclutterReview, FollowsTheResult)
{
    rig.control->setResult(resultOf(twoGroups()));
    DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3", "e2"}));
    // The second group loses an item elsewhere: it is no group any more.
    rig.control->setResult(rig.control->state().result->without({"e1"}));
    // e1 was not chosen, but without it e2 has no group left, so e2 has to leave the choice along
    // with its section.
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3"}));
    EXPECT_EQ(page->grid()->sections().size(), 1);

    // A scan starts: the body goes blank and the bar keeps its way back.
    rig.control->set(DeclutterState{true, std::nullopt, std::nullopt, {}});
    // Blank stands for a state without a result, whereas "done" further down needs a result in
    // which this category has nothing left.
    EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::blank);
    EXPECT_FALSE(page->bottomBar()->isVisibleTo(page));
    EXPECT_FALSE(page->selectButton()->isVisibleTo(page));
    EXPECT_EQ(page->bar()->title(), "Duplicates");
    // The result is back, smaller: the choice keeps what is left of it.
    rig.control->setResult(resultOf(threeCopies()).without({"d3"}));
    EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::groups);
    // d1 and d2 still make a group, so d2 stays chosen; d3 is gone from the result and must not
    // linger in the choice, or it would be sent to the next deletion.
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2"}));
    // All handled.
    rig.control->setResult(resultOf({item(photo("x", 1, kHash, kMB))}));
    EXPECT_EQ(page->body(), DeclutterReviewScreen::Body::done);
    EXPECT_FALSE(page->bottomBar()->isVisibleTo(page));
    EXPECT_FALSE(page->selectButton()->isVisibleTo(page));
    EXPECT_TRUE(shownTexts(page).contains("Every duplicates suggestion has been handled."));
    rig.screenshots(QStringLiteral("empty"));
    const int depth = rig.depth();
    test::AppWindow::click(page->bar()->backButton());
    rig.app->settle();
    EXPECT_EQ(rig.depth(), depth - 1);
}

TEST_F(DeclutterReview, OpensTheViewer)
{
    rig.control->setResult(resultOf(twoGroups()));
    DeclutterReviewScreen *page = open(DeclutterCategory::duplicates);
    const int depth = rig.depth();
    // A long press opens the viewer over the group at that item; the choice stays.
    const QRect r = page->grid()->tileRect("d3");
    QTest::mousePress(page->grid()->viewport(), Qt::LeftButton, {}, r.center());
    // The button is held down while the test clock moves on by 520 ms, long enough to count as a
    // long press. The release that follows must not toggle d3, which the check of the choice below
    // confirms.
    advance(520);
    QTest::mouseRelease(page->grid()->viewport(), Qt::LeftButton, {}, r.center());
    rig.app->settle();
    ASSERT_EQ(rig.depth(), depth + 1);
    auto *viewer = qobject_cast<AssetViewerScreen *>(rig.app->navigator().top());
    ASSERT_NE(viewer, nullptr);
    // The viewer goes through the tiles of one group and not the whole category: d3 is third of
    // three here, and e1 later is first of two.
    EXPECT_EQ(viewer->positionText() + " " + viewer->ofText(), "3 of 3");
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3", "e2"}));
    // Back to the grid first, so that the double click starts from the same depth as the long
    // press did.
    rig.app->navigator().pop();
    rig.app->settle();
    // A double click opens it too, and leaves the choice as it was.
    const QRect e1 = page->grid()->tileRect("e1");
    QTest::mouseDClick(page->grid()->viewport(), Qt::LeftButton, {}, e1.center());
    rig.app->settle();
    ASSERT_EQ(rig.depth(), depth + 1);
    viewer = qobject_cast<AssetViewerScreen *>(rig.app->navigator().top());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->positionText() + " " + viewer->ofText(), "1 of 2");
    // e1 was not chosen before the double click and must not be afterwards.
    EXPECT_EQ(page->choice().ids(), (QStringList{"d2", "d3", "e2"}));
}

TEST_F(DeclutterReview, KeyboardChoosesAndOpens)
{
    rig.control->setResult(resultOf(screenshots(6)));
    DeclutterReviewScreen *page = open(DeclutterCategory::screenshots);
    const test::TabWalk walk = test::walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join("\n").toStdString();
    // The grid takes one stop in the tab order, and the arrow keys move between its tiles.
    EXPECT_TRUE(walk.reached.contains(page->grid()));
    page->grid()->setFocus(Qt::TabFocusReason);
    // The first Space comes before any arrow key, so s0 being chosen shows that the grid starts on
    // its first tile. Keys go to the grid itself, whereas mouse events go to its viewport.
    QTest::keyClick(page->grid(), Qt::Key_Space);
    QTest::keyClick(page->grid(), Qt::Key_Right);
    QTest::keyClick(page->grid(), Qt::Key_Space);
    EXPECT_EQ(page->choice().ids(), (QStringList{"s0", "s1"}));
    const int depth = rig.depth();
    QTest::keyClick(page->grid(), Qt::Key_Return);
    rig.app->settle();
    EXPECT_EQ(rig.depth(), depth + 1);
}

// Thousands of tiles cost no widgets; thumbnails are asked for the tiles in view and
// a margin, and those far behind are given up.
TEST_F(DeclutterReview, ThousandsOfTiles)
{
    QList<LibraryItem> items;
    for (int i = 0; i < 20'000; ++i)
        items << with(photo(QStringLiteral("b%1").arg(i), i * 1000, kFar[i % 5] ^ (std::int64_t(i) << 20), kMB),
                      [i](Fields &f) { f.sharpness = 1 + i * 0.003; }); // blurriest first: in id order
    rig.control->setResult(resultOf(items));
    DeclutterReviewScreen *page = open(DeclutterCategory::blurry);
    ReviewGrid *grid = page->grid();
    ASSERT_EQ(grid->sections()[0].tiles.size(), 20'000);
    EXPECT_LT(page->findChildren<QWidget *>().size(), 50);
    rig.app->settle();
    const int perRow = grid->columns();
    // The division drops the row that is only partly in view, so 1 is added. With a viewport of
    // 560 and 130 per row that makes 4 + 1 = 5 rows.
    const int rowsInView = grid->viewport()->height() / (grid->tileSize() + ReviewGrid::kGap) + 1;
    const QSet<QString> first = grid->pending();
    EXPECT_GT(first.size(), perRow * rowsInView / 2);
    // The view and a margin of one view height below it (none above at the top).
    EXPECT_LE(first.size(), perRow * (2 * rowsInView + 2));
    EXPECT_TRUE(first.contains("b0"));
    EXPECT_FALSE(first.contains("b19999"));
    // Halfway down 20'000 tiles, the first view and its margin are far out of reach, so each
    // request made for them should be given up.
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum() / 2);
    rig.app->settle();
    int cancelled = 0;
    // No ticket is answered in this test, so the source still holds the early ones, and the flag
    // on each shows whether the grid cancelled it.
    for (const auto &ticket : rig.source.tickets)
        if (first.contains(ticket->id))
            cancelled += ticket->cancelled ? 1 : 0;
    EXPECT_EQ(cancelled, first.size());
    EXPECT_FALSE(grid->pending().contains("b0"));
    EXPECT_LE(grid->pending().size(), perRow * (3 * rowsInView + 3));
}

} // namespace
} // namespace mv
