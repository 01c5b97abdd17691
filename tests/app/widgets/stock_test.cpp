/*
 * Drives the stock widgets the way a user would, by clicks, keys and drags, and checks what they
 * report, draw and answer. Plain controls are children of a bare themed window, while most
 * overlays and pages open in a full program window that is made when a test first asks for it.
 * Overlays and pushed pages hand back a result that is taken while they are open and read with
 * runSync once they close; an empty one means dismissed. Time moves by advance or settle, and
 * deferred deletes have to be flushed before a test can see that a page is gone.
 */
#include "ui_fixture.h"

#include "app/ui/widgets/motion_views.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/modal_options.h"
#include "app/ui/widgets/stock.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/state/ingest/ingest_panel_view.h"
#include "app/ui/widgets/app_text.h"

#include "mv_test/app_window.h"
#include "mv_test/async.h"
#include "mv_test/screen_checks.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace mv;
using namespace mv::test;

namespace {
// A null point stands for the centre. QPoint(0, 0) is null too, so the very corner cannot be
// clicked through this helper; tests that want a corner use a point such as (4, 4).
void click(QWidget *w, QPoint at = {})
{
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

// processEvents does not deliver DeferredDelete events, so they are sent by type, with a null
// receiver meaning every object. The first call lets pending work run that may itself ask for a
// deleteLater.
void flushDeletes()
{
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace

// Fixture with two windows: `window` for controls tested alone, and program() for tests that need
// a navigator, a shell or a snack bar host. The container is declared before the program window
// built on it, so it is destroyed after it.
class Stock : public UiTest {
protected:
    // The base sets up first, since the window and its theme build on it. The darkroom dark look
    // is applied here because the colour checks below compare against AppPalette::darkroomDark.
    void SetUp() override
    {
        UiTest::SetUp();
        window.resize(800, 600);
        AppTheme::dark(AppLook::darkroom).apply(&window);
        window.show();
    }
    // Overlays open over the program's window, themed where the program themes.
    AppWindow &program()
    {
        // Made on the first call and kept, so repeated calls within a test reach the same window,
        // navigator and snack bar host.
        if (!m_program) {
            AppWindow::Options o;
            o.size = {800, 600};
            m_program = std::make_unique<AppWindow>(m_container, o);
        }
        return *m_program;
    }
    // Undone in the reverse order of SetUp: the program window goes while the base fixture is
    // still up.
    void TearDown() override
    {
        m_program.reset();
        UiTest::TearDown();
    }
    QWidget window;

private:
    ProviderContainer m_container;
    std::unique_ptr<AppWindow> m_program;
};

// The row reports the opposite of its value and leaves the value alone. Holding true it asks for
// false and still reads true; set to false by its owner, it asks for true. Two entries in `asked`
// also show that setValue does not call back.
TEST_F(Stock, SettingSwitchRowAndSwitchAskForTheOpposite)
{
    std::vector<bool> asked;
    auto *row = new SettingSwitch(Icons::wifi, "Wi-Fi only", "Sub", true, [&](bool v) { asked.push_back(v); }, &window);
    row->setGeometry(0, 0, 400, 70);
    row->show();
    click(row, QPoint(40, 35));
    ASSERT_EQ(asked, std::vector<bool>{false});
    EXPECT_TRUE(row->value()); // the owner decides
    row->setValue(false);
    click(row->switchView());
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    // The second click asked for true but nobody set it, so the switch still draws the track of
    // its off state.
    EXPECT_EQ(row->switchView()->trackColor(), argb(AppPalette::darkroomDark.raised));
}

// Unlike the switch, the segments change their own selection. The second click lands on the
// segment already chosen and reports nothing, hence one entry for two clicks.
TEST_F(Stock, SegmentsSelectOnce)
{
    std::vector<int> changes;
    SegmentedButton seg({"Auto", "Light", "Dark"}, 0, [&](int i) { changes.push_back(i); }, &window);
    seg.setGeometry(0, 0, 300, 40);
    seg.show();
    click(&seg, seg.segmentRect(2).center().toPoint());
    click(&seg, seg.segmentRect(2).center().toPoint());
    EXPECT_EQ(changes, std::vector<int>{2});
    EXPECT_EQ(seg.selected(), 2);
    const QImage img = grab(seg);
    // Sampled at y 6 of 40, away from the middle of the segment. The first segment is checked as
    // well, so a bar filled with the highlight from end to end would fail.
    EXPECT_COLOR(img, int(seg.segmentRect(2).center().x()), 6, argb(AppPalette::darkroomDark.highest));
    EXPECT_FALSE(near(img.pixelColor(int(seg.segmentRect(0).center().x()), 6), argb(AppPalette::darkroomDark.highest)));
}

// Checks both the height the flow layout predicts for a width and where it then puts the chips.
TEST_F(Stock, ChipsWrapAtTwoWidths)
{
    QWidget box(&window);
    auto *flow = new FlowLayout(&box, 8, 8);
    std::vector<Chip *> chips;
    for (const char *label : {"Photos", "Videos", "Screenshots", "Live", "Favourites", "Hidden"}) {
        chips.push_back(new Chip(label, false, [] {}));
        flow->addWidget(chips.back());
    }
    box.show();
    int total = 0;
    // Adds a gap after the last chip too, so the sum is already 8 more than one line needs; the 10
    // on top leaves slack for rounding.
    for (Chip *c : chips)
        total += c->sizeHint().width() + 8;
    const int chipH = chips[0]->sizeHint().height();
    EXPECT_EQ(flow->heightForWidth(total + 10), chipH); // one line when wide
    box.setGeometry(0, 0, total + 10, chipH);
    QApplication::processEvents();
    EXPECT_EQ(chips.back()->y(), 0);

    // Just wide enough for one of the longer labels. Three rows with their two gaps of 8 measure 3
    // × chipH + 16, so a height above 3 × chipH means the six chips take at least three rows.
    const int narrow = chips[2]->sizeHint().width() + 20;
    EXPECT_GT(flow->heightForWidth(narrow), 3 * chipH);
    // The height comes from the layout's own answer for this width; the events are then processed
    // so that the chips have their new places before they are read.
    box.setGeometry(0, 0, narrow, flow->heightForWidth(narrow));
    QApplication::processEvents();
    // QRect::right() is x + width - 1, so a chip that ends flush with the box has its right at
    // narrow - 1.
    for (Chip *c : chips)
        EXPECT_LE(c->geometry().right(), narrow - 1 + 0) << c->x();
    EXPECT_GT(chips.back()->y(), chips.front()->y());
    // The first chip stays unselected and serves as the reference. The sample sits 4 pixels in
    // from the left at half height.
    chips[1]->setSelected(true);
    EXPECT_NE(grab(*chips[1]).pixelColor(4, chips[1]->height() / 2), grab(*chips[0]).pixelColor(4, chips[0]->height() / 2));
}

// Walks the field through its four border states. Colour goes by error first, then focus, then
// rest; width goes by focus alone, so an error is 1.5 wide while focused and 1.0 once the focus
// leaves.
TEST_F(Stock, TextFieldErrorAndBorders)
{
    const AppPalette &p = AppPalette::darkroomDark;
    auto *field = new TextField("Host", "sftp.example.com", "Name or address", &window);
    field->setGeometry(20, 20, 300, field->sizeHint().height());
    field->show();
    EXPECT_EQ(field->shownHelp(), "Name or address");
    EXPECT_EQ(field->borderColor(), argb(p.divider));
    EXPECT_EQ(field->borderWidth(), 1.0);
    // Reads the top row of pixels at half the field's 300 width, to tie the reported border colour
    // to what is drawn.
    EXPECT_COLOR(grab(*field), 150, 0, argb(p.divider));

    // A widget gets the keyboard focus only in an active window. Without these two calls hasFocus
    // could stay false and the accent border would not show.
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    field->edit()->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field->edit()->hasFocus());
    EXPECT_EQ(field->borderColor(), argb(p.accent));
    EXPECT_EQ(field->borderWidth(), 1.5);
    EXPECT_TRUE(field->labelFloating());
    EXPECT_COLOR(grab(*field), 150, 0, argb(p.accent));

    field->setError("Unknown host");
    EXPECT_EQ(field->shownHelp(), "Unknown host"); // the error replaces the help text
    EXPECT_EQ(field->borderColor(), argb(p.danger));
    EXPECT_EQ(field->borderWidth(), 1.5);
    field->edit()->clearFocus();
    QApplication::processEvents();
    EXPECT_EQ(field->borderWidth(), 1.0);
    EXPECT_COLOR(grab(*field), 150, 0, argb(p.danger));
    // An empty error takes the error state away and brings the help text back; the help was kept
    // while the error stood in for it.
    field->setError({});
    EXPECT_EQ(field->shownHelp(), "Name or address");
}

// The host belongs to the window, not to the page that asked for it, which is why a message
// outlives the page. The page is pushed before it asks, so that it already sits in the program's
// window.
TEST_F(Stock, SnackBarLastsReplacesAndOutlivesItsPage)
{
    Navigator *nav = &program().navigator();
    auto *page = new QWidget;
    auto pushed = nav->push(page, "Editor");
    QPointer<QWidget> pageAlive = page;
    SnackBarHost::of(page)->show("Saved");
    auto *host = SnackBarHost::of(&program().window());
    EXPECT_EQ(host, SnackBarHost::of(page));
    nav->pop();
    flushDeletes();
    EXPECT_TRUE(pageAlive.isNull());
    EXPECT_EQ(host->message(), "Saved"); // survives the pop
    // "Saved" has used 3000 of its 4000 ms when it is replaced. Were its timer still running, the
    // new message would vanish 1000 ms later; it is still there after 3999 and gone after one
    // more.
    advance(3000);
    host->show("Replaced");
    advance(3999);
    EXPECT_EQ(host->message(), "Replaced"); // the new one has its own 4 s
    advance(1);
    EXPECT_FALSE(host->showing());
    // A pop without a value answers none. The result is moved because runSync consumes it.
    EXPECT_FALSE(runSync(std::move(pushed)).has_value());
}

// The click lands 30 pixels in from the right end, where the action sits. Running the action also
// closes the bar, without waiting for its time to pass.
TEST_F(Stock, SnackBarActionRuns)
{
    auto *host = SnackBarHost::of(&program().window());
    int undone = 0;
    host->show("Deleted 3 items", "Undo", [&] { ++undone; });
    ASSERT_TRUE(host->isVisible());
    click(host, QPoint(host->width() - 30, host->height() / 2));
    EXPECT_EQ(undone, 1);
    EXPECT_FALSE(host->showing());
}

// A fraction is the sheet's share of the 600 high window, and dragTo takes the y its top edge goes
// to, so the fraction is 1 - y / 600: y 300 gives 0.5. The result is taken at the start because
// the last drag dismisses the sheet.
TEST_F(Stock, DraggableSheetStaysWithinItsFractions)
{
    auto *content = new QWidget;
    QWidget &window = program().window();
    auto *sheet = BottomSheet::open(&program().shell(), content, true);
    auto result = sheet->result();
    EXPECT_DOUBLE_EQ(sheet->fraction(), 0.68);
    // Shows that the content was taken into the program's window; its parent is the panel that
    // takes the pointer events below.
    EXPECT_EQ(content->window(), &window);
    // A pointer drag on the handle strip moves it too.
    QWidget *panel = content->parentWidget();
    QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(100, 10));
    // The target is worked out in the sheet's coordinates, then mapped into the panel, which
    // receives the event. A move carries no button of its own: the one held goes into the buttons
    // argument, or the panel would see a hover instead of a drag.
    const QPointF to = panel->mapFrom(sheet, QPointF(100, 600 * (1 - 0.5)));
    QMouseEvent move(QEvent::MouseMove, to, panel->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &move);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, to.toPoint());
    // The tolerance of 0.01 is 6 pixels of 600, room for rounding and for where on the strip the
    // press took hold.
    EXPECT_NEAR(sheet->fraction(), 0.5, 0.01);
    // Asks for y 6, a fraction of 0.99, and ends at kMax instead.
    sheet->dragTo(600 * (1 - 0.99)); // pulled to the top
    sheet->endDrag();
    EXPECT_DOUBLE_EQ(sheet->fraction(), BottomSheet::kMax);
    sheet->dragTo(600 * 0.5);
    sheet->endDrag();
    EXPECT_DOUBLE_EQ(sheet->fraction(), 0.5);
    // A drag that ends within the range leaves the sheet open where it was let go.
    EXPECT_FALSE(sheet->finished());
    // y 480 would leave a fraction of 0.2. Ending the drag there closes the sheet rather than
    // springing it back.
    sheet->dragTo(600 * 0.8); // below the minimum
    sheet->endDrag();
    EXPECT_FALSE(runSync(std::move(result)).has_value()); // dismissed: none
}

// Each result is taken before the key or click that closes its overlay. Escape and the scrim
// answer none, while a button answers its index in the list of labels.
TEST_F(Stock, SheetAndDialogDismissAnswerNone)
{
    QWidget &window = program().window();
    auto *label = new TextLabel("Content", AppText::body);
    auto *sheet = BottomSheet::open(&window, label, false);
    auto r1 = sheet->result();
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(runSync(std::move(r1)).has_value());

    auto *sheet2 = BottomSheet::open(&window, new TextLabel("Content", AppText::body), false);
    auto r2 = sheet2->result();
    // Near the top of a 600 high window and so above this short sheet, which rises from the
    // bottom.
    click(sheet2, QPoint(400, 20)); // the scrim
    EXPECT_FALSE(runSync(std::move(r2)).has_value());

    auto *dialog = Dialog::open(&window, "Delete destination?", "This cannot be undone.", {"Cancel", "Delete"});
    auto r3 = dialog->result();
    // The object name carries the button's index: dialogAction1 is "Delete", and the answer is 1.
    click(dialog->findChild<QPushButton *>("dialogAction1"));
    const auto answer = runSync(std::move(r3));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->toInt(), 1);

    auto *dialog2 = Dialog::open(&window, "T", "C", {"OK"});
    auto r4 = dialog2->result();
    QTest::keyClick(dialog2, Qt::Key_Escape);
    EXPECT_FALSE(runSync(std::move(r4)).has_value());
}

// A layer that is not dismissible stays through Escape and a click on its scrim;
// only its own button closes it.
TEST_F(Stock, ANotDismissibleDialogClosesOnlyByItsButton)
{
    QWidget &window = program().window();
    auto *dialog = Dialog::open(&window, "Checking", "Working on it", {"Cancel"});
    setDismissible(dialog, false);
    EXPECT_FALSE(dismissible(dialog));
    auto result = dialog->result();
    QTest::keyClick(dialog, Qt::Key_Escape);
    click(dialog, QPoint(4, 4)); // the scrim
    // Lets a close that was merely queued take effect, so that finished() would catch it.
    QApplication::processEvents();
    EXPECT_FALSE(dialog->finished());
    // The button still works: being not dismissible blocks Escape and the scrim, not an answer.
    click(dialog->findChild<QPushButton *>("dialogAction0"));
    const auto answer = runSync(std::move(result));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->toInt(), 0);
}

// Covers the life of a pushed page: the fade in, the value handed back by pop, the deletion, and
// what becomes of a page still open when its navigator goes.
TEST_F(Stock, NavigatorReturnsPoppedResultAndDeletesPage)
{
    auto *root = new QWidget;
    Navigator nav(root, "Routes", &window);
    nav.setGeometry(window.rect());
    nav.show();
    auto *page = new QWidget;
    QPointer<QWidget> alive = page;
    auto result = nav.push(page, "Rule");
    // The depth counts the root page as well, so one push makes it 2.
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_EQ(nav.title(), "Rule");
    EXPECT_TRUE(nav.fading());
    // Long enough for the fade to be over.
    advance(250);
    EXPECT_FALSE(nav.fading());
    EXPECT_TRUE(root->parentWidget() != nullptr); // the page below stays alive
    nav.pop(QVariant(42));
    const auto got = runSync(std::move(result));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->toInt(), 42);
    // The popped page is deleted later, not inside pop, so the QPointer turns null once the
    // deferred deletes have run.
    flushDeletes();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(nav.top(), root);
    EXPECT_EQ(nav.title(), "Routes");

    // Pages that carry an effect of their own (an entrance) keep it through the fades.
    auto *entering = new Reveal(new QWidget, {}, std::chrono::milliseconds(240), 8);
    // A widget holds one graphics effect, and setting another deletes the first. A fade that put
    // its own effect on the page would therefore destroy the entrance; comparing the pointers
    // before, during and after shows that it does not.
    QGraphicsEffect *own = entering->graphicsEffect();
    auto withEffect = nav.push(entering, "Entering");
    EXPECT_EQ(entering->graphicsEffect(), own);
    // 300 ms outlasts the 240 ms entrance.
    advance(300);
    EXPECT_EQ(entering->state(), Reveal::State::done);
    EXPECT_EQ(entering->graphicsEffect(), own);
    nav.pop();
    EXPECT_FALSE(runSync(std::move(withEffect)).has_value());
    advance(250);
    flushDeletes();

    // Deleting a navigator with a page still open answers that page's result with none, so code
    // awaiting it is not left hanging.
    auto *nav2 = new Navigator(new QWidget, "Home", &window);
    auto open = nav2->push(new QWidget, "Left open");
    delete nav2;
    EXPECT_FALSE(runSync(std::move(open)).has_value());
}

// Qt text widgets may guess rich text from the content. Read as markup, this string would show a
// bold "x" and an image; every place that shows text from outside has to draw the tags themselves.
TEST_F(Stock, MarkupShowsLiterally)
{
    QWidget &window = program().window();
    const QString markup = "<b>x</b><img src=file:///etc/passwd>";
    auto *dialog = Dialog::open(&window, markup, markup, {"OK"});
    QStringList texts;
    for (auto *l : dialog->findChildren<TextLabel *>())
        texts << l->text();
    // Two labels hold it: the title and the message.
    EXPECT_EQ(texts.count(markup), 2);
    // Drawn as characters: as wide as the literal text, far wider than a bold "x".
    TextLabel literal(markup, AppText::body);
    EXPECT_GT(literal.sizeHint().width(), 10 * TextLabel("x", AppText::body).sizeHint().width());
    dialog->dismiss();
    SnackBarHost::of(&window)->show(markup);
    EXPECT_EQ(SnackBarHost::of(&window)->message(), markup);
    auto *tip = Tooltip::attach(&window, markup);
    tip->showNow();
    ASSERT_TRUE(tip->bubble());
    // The tooltip's text is not read back here, so its width stands in: a lone "x" would give a
    // bubble well under 100.
    EXPECT_GT(tip->bubble()->width(), 100);
    tip->hideNow();
}

// Brackets the delay instead of naming it: nothing after 300 ms of rest, a bubble by 700. Enter
// and leave are sent by hand, so the real pointer's place does not matter.
TEST_F(Stock, TooltipShowsAfterARestAndHidesOnLeave)
{
    auto *target = new QWidget(&window);
    target->setGeometry(10, 10, 50, 20);
    target->show();
    auto *tip = Tooltip::attach(target, "Verified with BLAKE3");
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(target, &enter);
    advance(300);
    EXPECT_FALSE(tip->bubble());
    advance(400);
    ASSERT_TRUE(tip->bubble());
    EXPECT_TRUE(tip->bubble()->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(target, &leave);
    EXPECT_FALSE(tip->bubble());
    // Removed while its timer is pending: nothing fires afterwards.
    QApplication::sendEvent(target, &enter);
    // The pending timer must go with the target. The 1000 ms after it run past the delay, so a
    // timer left behind would fire on a deleted widget here.
    delete target;
    advance(1000);
}

// A tooltip that lists lines (a lane's failures, ten of them cut to the first eight)
// shows each on a row of its own: eight rows of text one under the other, none run
// into the next, all inside the bubble; a long reason is cut on its own row.
TEST_F(Stock, ATooltipListsItsLinesOneARow)
{
    // The third of ten failures has the long reason, so it falls within the eight that are listed.
    // Numbers are padded to four digits, as in IMG_0003.JPG.
    ingest::LaneProgress lane;
    for (int i = 1; i <= 10; ++i)
        lane.failures.append({QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')),
                              i == 3 ? QStringLiteral("Permission denied while writing the copy into the folder "
                                                      "on the server, which refused it twice")
                                     : QStringLiteral("No space left on device")});
    const QString text = ingestLaneTooltip(lane);
    auto *tip = Tooltip::attach(&window, text);
    tip->showNow();
    ASSERT_TRUE(tip->bubble());
    // Rows are found in the pixels of the drawn bubble, not in its text, so lines that overlap or
    // run together are caught.
    const QImage picture = tip->bubble()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Inside the bubble's box (12 shadow margin, 4 more below), clear of its outline.
    const QRect box = picture.rect().adjusted(12 + 4, 12 + 3, -12 - 4, -12 - 4 - 3);
    const QList<QPair<int, int>> rows = inkRows(picture, box);
    ASSERT_EQ(rows.size(), kIngestLaneTooltipFailures) << "rows of text: " << rows.size();
    // The line height may be fractional. It is rounded up for the tallest a row may be, and down,
    // less one pixel, for the distance between row tops, since ink need not start at the same
    // height in each line.
    const double lh = lineHeight(AppText::label);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Both ends of a row are inclusive, hence the + 1.
        EXPECT_LE(rows[i].second - rows[i].first + 1, std::ceil(lh)) << "row " << i << " is taller than a line";
        if (i > 0)
            EXPECT_GE(rows[i].first - rows[i - 1].first, std::floor(lh) - 1) << "row " << i << " crowds the one above";
    }
    // The limit is 420 for the text, 16 for padding and 12 of shadow on each side: 460 in all.
    EXPECT_LE(tip->bubble()->width(), 420 + 16 + 2 * 12) << "the long reason widened the bubble";
    tip->hideNow();
}

// Every kit control that acts on a click takes the focus by Tab and acts on Space and on
// Enter (each press once), and shows the keyboard's ring (its own, for the segments).
TEST_F(Stock, KitControlsActFromTheKeyboard)
{
    // The window has to be active, or the controls would not get the focus they are given below.
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    // One counter shared by all the controls. It is set back to zero for each case, so a count
    // belongs to the control under test.
    int acted = 0;
    auto tap = [&acted] { ++acted; };
    // `what` names the case in a failure, and `ownRing` marks the control whose arrow keys move a
    // ring inside it.
    struct Case {
        const char *what;
        QWidget *control;
        bool ownRing;
    };
    auto *row = new AppRow(nullptr, "Row", "Sub", nullptr, nullptr, tap, false, &window);
    auto *chip = new Chip("Chip", false, tap, {}, &window);
    auto *alone = new Switch(false, &window);
    alone->setOnToggled([&acted](bool) { ++acted; });
    auto *settingRow = new SettingSwitch(Icons::wifi, "Wi-Fi only", {}, false, [&acted](bool) { ++acted; }, &window);
    auto *card = new AppCard(new TextLabel("Card", AppText::body), {}, tap, false, false, &window);
    auto *swatch = new LookSwatch(AppLook::paper, AppPalette::paperDark, false, Qt::red, tap, &window);
    auto *segments = new SegmentedButton({"A", "B", "C"}, 0, [&acted](int) { ++acted; }, &window);
    const Case cases[] = {
        {"row", row, false},         {"chip", chip, false},     {"switch", alone, false},
        {"switch row", settingRow, false}, {"card", card, false}, {"look swatch", swatch, false},
        {"segments", segments, true},
    };
    // Stacks the controls 16 apart so that none covers another or its ring, then makes the window
    // tall enough to show them all.
    int y = 10;
    for (const Case &c : cases) {
        c.control->setGeometry(20, y, 300, std::max(40, c.control->sizeHint().height()));
        c.control->show();
        y += c.control->height() + 16;
    }
    window.resize(400, y + 10);
    QApplication::processEvents();
    // The switch inside the row takes no focus of its own; otherwise Tab would stop twice for one
    // setting.
    EXPECT_EQ(settingRow->switchView()->focusPolicy(), Qt::NoFocus) << "the row is the control";
    const QColor accent = argb(AppPalette::darkroomDark.accent);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.control->focusPolicy() & Qt::TabFocus);
        EXPECT_GE(ringGain(c.control, accent), 30);
        c.control->setFocus(Qt::TabFocusReason);
        // Cleared after the ring has been measured and the focus set, so that just the key presses
        // below are counted.
        acted = 0;
        // Choosing the segment already chosen reports nothing, so the ring is moved first: Right
        // goes from 0 to 1 and Space chooses it, then Right goes to 2 and Return chooses that. The
        // arrow alone does not act, or the counts would be higher.
        if (c.ownRing) // the segments choose the one the arrows ring
            QTest::keyClick(c.control, Qt::Key_Right);
        QTest::keyClick(c.control, Qt::Key_Space);
        EXPECT_EQ(acted, 1);
        if (c.ownRing)
            QTest::keyClick(c.control, Qt::Key_Right);
        QTest::keyClick(c.control, Qt::Key_Return);
        EXPECT_EQ(acted, 2);
        QTest::keyClick(c.control, Qt::Key_A);
        EXPECT_EQ(acted, 2) << "other keys do nothing";
    }
    // A click gives no ring; a key press after Tab does.
    row->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    // The same row wore a ring when Tab gave it the focus; with the mouse as the reason it has the
    // focus and no ring.
    EXPECT_EQ(FocusRing::shown(), nullptr);
}

// A field grows to show its error under it, and shrinks when it goes.
TEST_F(Stock, TextFieldGrowsForItsError)
{
    auto *holder = new QWidget(&window);
    auto *col = new QVBoxLayout(holder);
    auto *field = new TextField("Host");
    col->addWidget(field);
    // The stretch takes the spare height of the 300 high holder. Without it the field could be
    // given that room from the start and would have nothing to grow into.
    col->addStretch(1);
    holder->setGeometry(0, 0, 400, 300);
    holder->show();
    QApplication::processEvents();
    const int plain = field->height();
    field->setError("Required");
    // A change of size hint posts a LayoutRequest. Sending it now has the layout done before the
    // height is read.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_GT(field->height(), plain + 10);
    const QImage shot = grab(*field);
    // Counts danger-coloured pixels from y 57 down, so that the field's top border, which has the
    // same colour, cannot pass for the error text.
    EXPECT_GT(countNear(shot, QRect(0, 57, shot.width(), shot.height() - 57), argb(AppPalette::darkroomDark.danger), 30),
              10);
    field->setError({});
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Back to exactly the first height, so no room stays reserved for an error.
    EXPECT_EQ(field->height(), plain);
}

// A dialog keeps Tab among its own buttons and, closed, gives the focus back to the
// control that opened it, its ring again showing.
TEST_F(Stock, DialogsKeepTabAndGiveTheFocusBack)
{
    AppWindow &app = program();
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    auto *opener = new QPushButton("Open");
    // A button ahead of the opener: focus that merely fell to the first control on the page would
    // land here and fail the check at the end.
    column->addWidget(new QPushButton("Before"));
    column->addWidget(opener);
    column->addStretch(1);
    app.push(page, "Page");
    focusByKeyboard(opener);
    ASSERT_TRUE(FocusRing::keyboardFocus(opener));
    // Opened from the button rather than the window, which ties the dialog to the control that had
    // the focus.
    Dialog *dialog = Dialog::open(opener, "Remove it?", "It goes.", {"Cancel", "Remove"}, Dialog::Last::danger);
    app.settle(50);
    // Two stops for two buttons: Tab goes round inside the dialog and does not reach "Before" or
    // "Open" behind it.
    const QList<QWidget *> cycle = tabCycle(dialog);
    ASSERT_EQ(cycle.size(), 2);
    for (QWidget *w : cycle)
        EXPECT_TRUE(dialog->isAncestorOf(w)) << describe(w).toStdString();
    EXPECT_EQ(cycle[0], dialog->action(0)) << "reading order: Cancel, then Remove";
    // The dialog may be deleted while the events settle. The QPointer turns null then, so the
    // check accepts either a deleted dialog or a finished one.
    QPointer<Dialog> open = dialog;
    // Sent to whatever has the focus inside the dialog, as a real key press would be.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    app.settle(50);
    EXPECT_TRUE(!open || open->finished());
    EXPECT_TRUE(opener->hasFocus());
    EXPECT_TRUE(FocusRing::keyboardFocus(opener));
    ASSERT_TRUE(FocusRing::shown());
    EXPECT_EQ(FocusRing::shown()->target(), opener);
}

// A page pushed by a click shows no ring, though Qt hands the focus into the new page
// for us; pushed by Enter on a control the keyboard reached, the keyboard's focus goes
// on into it. A scroll area round the page never wears the ring.
TEST_F(Stock, APushedPageRingsOnlyAfterTheKeyboard)
{
    AppWindow &app = program();
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    auto *opener = new QPushButton("New route");
    column->addWidget(opener);
    column->addStretch(1);
    app.push(page, "Page");
    // One handler serves both cases, since a click and Enter both emit clicked(). It builds a new
    // page each time because pop deletes the previous one.
    QObject::connect(opener, &QPushButton::clicked, [&app] {
        auto *scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        auto *inner = new QWidget;
        auto *col = new QVBoxLayout(inner);
        col->addWidget(new QPushButton("Save"));
        col->addStretch(1);
        scroll->setWidget(inner);
        app.push(scroll, "Next");
    });
    struct Case {
        const char *how;
        bool keyboard;
    };
    for (const Case c : {Case{"click", false}, Case{"Enter", true}}) {
        SCOPED_TRACE(c.how);
        // Remembered per case, so the check shows that this activation pushed exactly one page.
        const int depth = app.navigator().depth();
        if (c.keyboard) {
            focusByKeyboard(opener);
            QTest::keyClick(opener, Qt::Key_Return);
        } else {
            AppWindow::click(opener);
        }
        app.settle();
        ASSERT_EQ(app.navigator().depth(), depth + 1);
        FocusRing *ring = FocusRing::shown();
        if (!c.keyboard)
            EXPECT_EQ(ring, nullptr) << describe(ring ? ring->target() : nullptr).toStdString();
        // The scroll area can take the focus itself, so a ring that shows is checked to sit on
        // something else.
        if (ring)
            EXPECT_FALSE(qobject_cast<QScrollArea *>(ring->target())) << "a ring round the whole page";
        // Returns to the opener's page, so that the next case starts from the same depth.
        app.navigator().pop();
        app.settle();
    }
}

// Tab follows the layout, not the order the widgets were made in.
TEST_F(Stock, TabFollowsTheLayoutNotTheMaking)
{
    AppWindow &app = program();
    auto *page = new QWidget;
    // C is made first but placed last: A and B share the top row and C lies under them, so the
    // expected walk is A, B, C.
    auto *c = new QPushButton("C"), *b = new QPushButton("B"), *a = new QPushButton("A");
    auto *row = new QHBoxLayout;
    row->addWidget(a);
    row->addWidget(b);
    auto *column = new QVBoxLayout(page);
    column->addLayout(row);
    column->addWidget(c);
    column->addStretch(1);
    app.push(page, "Page");
    const TabWalk walk = walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_EQ(walk.reached, (QList<QWidget *>{a, b, c}));
}

// A form keeps its buttons in its content: they work without closing it. It is about
// 520 wide, never taller than the window, and its content scrolls so that the last
// control can still be reached by the keyboard; Escape and the scrim answer none.
TEST_F(Stock, AFormDialogScrollsAndStaysOpenForItsOwnButtons)
{
    // 400 is too low for 24 rows and a button, which forces the form to cap its height and scroll.
    window.resize(800, 400);
    auto *content = new QWidget;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 24; ++i)
        col->addWidget(new TextLabel(QStringLiteral("Row %1").arg(i), AppText::body));
    auto *check = new QPushButton("Check");
    col->addWidget(check);
    int checks = 0;
    QObject::connect(check, &QPushButton::clicked, [&checks] { ++checks; });

    Dialog *form = Dialog::openForm(&window, "Ingest", content);
    auto result = form->result();
    settle(50);
    // The scroll area's parent is the visible panel; the form itself also covers the scrim around
    // it.
    const QRect panel = form->findChild<QScrollArea *>("dialogScroll")->parentWidget()->geometry();
    EXPECT_EQ(panel.width(), 520);
    EXPECT_GE(panel.top(), 0);
    EXPECT_LE(panel.bottom(), 400) << "capped to the window";
    auto *scroll = form->findChild<QScrollArea *>("dialogScroll");
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the content scrolls";
    // A form adds no answer buttons, so what closes it is Escape, the scrim or a call to finish.
    EXPECT_TRUE(form->findChildren<QPushButton *>(QRegularExpression("dialogAction")).isEmpty());

    QTest::keyClick(form, Qt::Key_Tab); // the only stop: Tab brings it into view
    settle(50);
    // The button's place is mapped into the viewport and must lie wholly inside it. It sits under
    // 24 rows, so it gets there only if focusing it scrolled the content.
    const QRect seen = QRect(check->mapTo(scroll->viewport(), QPoint(0, 0)), check->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(seen))
        << "the focused button is scrolled into sight " << seen.y() << " " << scroll->viewport()->height() << " "
        << scroll->verticalScrollBar()->value() << "/" << scroll->verticalScrollBar()->maximum() << " focus "
        << (form->focusWidget() == check);
    // Clicked after the scroll, while the button is in sight.
    click(check);
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(form->finished()) << "a button of the content leaves the form open";

    // A taller window gives the whole content room; a shrinking content shrinks the panel.
    window.resize(800, 1400);
    settle(50);
    // At 1400 high nothing is left to scroll, so the panel now follows the height of its content.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    const int tall = scroll->parentWidget()->height();
    // Deleting a widget takes its item out of the layout, so index 0 is the next row each time
    // round: 12 of the 24 rows go.
    for (int i = 0; i < 12; ++i)
        delete col->itemAt(0)->widget();
    settle(50);
    EXPECT_LT(scroll->parentWidget()->height(), tall);

    // The result taken before the check, the resize and the removed rows is still pending here;
    // Escape is what answers it.
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_FALSE(runSync(std::move(result)).has_value());

    Dialog *second = Dialog::openForm(&window, "Ingest", new TextLabel("x", AppText::body));
    auto answered = second->result();
    // Code that owns a form closes it with a value of its own choosing, which comes back
    // unchanged, unlike the button index of a plain dialog.
    second->finish(QVariant(7));
    const auto value = runSync(std::move(answered));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->toInt(), 7);
}
