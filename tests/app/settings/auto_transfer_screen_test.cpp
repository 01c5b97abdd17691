// The rule list, offscreen, on rules and destinations in memory with the recording
// automatic-transfer service and scheduler in their slots.

#include "rules_rig.h"
#include "swipe_drag.h"

#include "app/core/log.h"
#include "app/ui/settings/auto_transfer_screen.h"
#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/focus_ring.h"
#include "mv_test/env_guard.h"
#include "mv_test/screen_checks.h"
#include "mv_test/log_lines.h"

#include <QGraphicsOpacityEffect>
#include <QPushButton>

using namespace mv;
using namespace mv::test;

namespace {

// The rules and targets are read from the in-memory stores only when the list opens, so a test
// fills `stored` first. Later changes go through the providers, the switches, the keyboard or a
// drag, and the test then waits for their result.
class RuleListTest : public RulesTest {
protected:
    // Loads the stores into the container, puts the list on the navigator of the given window and
    // lets it settle, so the caller can read the rows straight away. Anything put into `stored`
    // after this call does not reach the list by this path.
    AutoTransferScreen *openList(Shown &s)
    {
        load();
        auto *screen = AutoTransferScreen::open(s.navigator, container);
        settle();
        return screen;
    }
    // The sign of `dx` gives the direction: negative drags from right to left, the way that
    // deletes. Settling afterwards lets the row finish its movement before the test looks at the
    // list.
    void swipe(SwipeToDismissRow *row, int dx)
    {
        dragRow(row, dx);
        settle();
    }
    // Dimming sits on the row's child and not on the row itself, so the effect is looked up there.
    // A child without an opacity effect counts as fully opaque, 1.0. The cast is unchecked, so the
    // widget passed in must be a SwipeToDismissRow, such as one from `rows()`.
    static double opacity(QWidget *row)
    {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(
            static_cast<SwipeToDismissRow *>(row)->child()->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    }
};

// Builds on a blank rule for the target, changing only the switch and the trigger. Tests that
// later need the rule's id keep the returned value or read it back from the store.
AutoTransferRule rule(const QString &targetId, AutoTrigger trigger, bool enabled)
{
    return AutoTransferRule::blank(targetId).copyWith({.enabled = enabled, .trigger = trigger});
}

TEST_F(RuleListTest, BodyFollowsDestinationsAndRules)
{
    // Two rules exist but no destination does, and the missing destination decides the body: no
    // rows, no buttons, only the request to add one.
    rules.stored = {rule("t1", AutoTrigger::wifi, true), rule("t1", AutoTrigger::schedule, false)};
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    EXPECT_EQ(s->navigator->title(), "Autotransfer");
    EXPECT_EQ(screen->body(), RuleListBody::noDestination);
    EXPECT_TRUE(shownTexts(screen).contains("Add a destination first"));
    EXPECT_TRUE(screen->findChildren<QPushButton *>().isEmpty());
    EXPECT_FALSE(screen->floatingButton());

    // The destination arrives while the list is already open, so this also checks that the body
    // follows the provider without the page being opened again.
    runSync(container.read(targetsProvider).upsert(target("t1", "NAS")));
    settle();
    EXPECT_EQ(screen->body(), RuleListBody::rules);
    EXPECT_EQ(screen->findChild<TextLabel *>("activeCount")->text(), "1 of 2 active");
    ASSERT_EQ(screen->rows().size(), 2);
    EXPECT_EQ(opacity(screen->rows()[0]), 1.0);
    // The second rule is switched off, and its row is shown at half opacity while the enabled one
    // above keeps 1.0.
    EXPECT_EQ(opacity(screen->rows()[1]), 0.5);
    ASSERT_TRUE(screen->floatingButton());
    EXPECT_EQ(screen->floatingButton()->label(), "New rule");
    EXPECT_TRUE(shownTexts(screen).contains(
        "The system decides when a background app may run, so schedule rules are a best-effort top-up. Every rule is "
        "also checked the moment you open Murnavelle, so nothing is lost \u2014 only delayed."));

    // The two lines are the same on purpose of the index: each reads `stored[0]` anew. Once the
    // first removal has been written, the schedule rule has moved to the front, so the second call
    // removes that one and the list ends empty.
    runSync(container.read(rulesProvider).remove(rules.stored[0].id()));
    runSync(container.read(rulesProvider).remove(rules.stored[0].id()));
    settle();
    EXPECT_EQ(screen->body(), RuleListBody::noRules);
    EXPECT_TRUE(shownTexts(screen).contains("Back up on its own"));
    EXPECT_FALSE(screen->floatingButton());
    click(screen->findChild<QPushButton *>("createRule"));
    settle();
    // The cast gives null if any other page is on top, so the assertion proves that the button
    // opened the rule editor.
    auto *editor = qobject_cast<RuleEditScreen *>(s->navigator->top());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->pageTitle(), "New rule");
}

TEST_F(RuleListTest, LastRunInLocalTimeOnlyOnARuleThatRan)
{
    // The expected text depends on the local time zone, so the zone is fixed before the list is
    // built. Without it the result would change with the machine running the test.
    EnvGuard tz("TZ", "Europe/Berlin");
    targets.stored = {target("t1", "NAS")};
    // 1,700,000,000,000 ms after the epoch is 14 November 2023, 22:13:20 UTC. Berlin is one hour
    // ahead in November, which gives the 23:13 expected below.
    const AutoTransferRule ran =
        rule("t1", AutoTrigger::wifi, true).copyWith({.lastRunAt = Timestamp::fromMs(1'700'000'000'000)});
    rules.stored = {ran, rule("t1", AutoTrigger::schedule, true)};
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    ASSERT_EQ(screen->rows().size(), 2);
    auto *shown = screen->rows()[0]->findChild<TextLabel *>("lastRun");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), "14/11/2023 \u00B7 23:13");
    // A rule that never ran has no label at all, rather than one with empty text.
    EXPECT_FALSE(screen->rows()[1]->findChild<TextLabel *>("lastRun"));
}

TEST_F(RuleListTest, MissingDestinationStillSwitchesAndDeletes)
{
    // One real destination is needed here: with none, the body would be the "Add a destination
    // first" page and the orphaned rule would have no row to test.
    targets.stored = {target("t1", "NAS")};
    const AutoTransferRule orphan = rule("gone", AutoTrigger::schedule, true);
    rules.stored = {orphan};
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    EXPECT_TRUE(shownTexts(screen->rows()[0]).contains("Missing destination"));
    auto *tile = screen->rows()[0]->findChild<IconTile *>();
    ASSERT_TRUE(tile);
    // Comparing with an optional makes an unset tint fail as well as a wrong one.
    EXPECT_EQ(tile->currentTint(), std::optional<Argb>(AppColors::of(tile).warning));

    // Switching off the last schedule rule hands the list on and cancels the task.
    calls.clear();
    click(screen->ruleSwitch(orphan.id()));
    waitFor([&] { return calls.size() >= 3; });
    // Comparing the whole list fixes the order as well as the calls: the rules are stored first,
    // then the service gets them, then the scheduler. That order is what lets a failed save stop
    // before the other two. A call too many would also fail here.
    EXPECT_EQ(calls, QStringList({"store rules=1", "auto.configure rules=1 targets=1",
                                  "scheduler.sync enabled=0 allWifi=1"}));
    ASSERT_FALSE(service.configured.isEmpty());
    // `configured` keeps each list handed to the service, so `last()` is the newest one and `[0]`
    // its only rule.
    EXPECT_FALSE(service.configured.last()[0].enabled());
    EXPECT_FALSE(rules.stored[0].enabled());

    // Left to right does nothing; right to left deletes at once.
    swipe(screen->rows()[0], 300);
    EXPECT_EQ(rules.stored.size(), 1);
    // The same row is dragged again, now the other way and further. No confirmation is answered in
    // between; the wait below is only for the store to become empty.
    swipe(screen->rows()[0], -500);
    waitFor([&] { return rules.stored.isEmpty(); });
    EXPECT_TRUE(rules.stored.isEmpty());
    EXPECT_TRUE(service.configured.last().isEmpty());
    settle();
    EXPECT_EQ(screen->body(), RuleListBody::noRules);
}

// A switch whose save fails leaves the list, the switch, the service and the
// background schedule all on the old rules; the next save that works moves them all.
TEST_F(RuleListTest, AFailedSaveChangesNothing)
{
    targets.stored = {target("t1", "NAS")};
    const AutoTransferRule r = rule("t1", AutoTrigger::schedule, true);
    rules.stored = {r};
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    Log::instance().clear();
    calls.clear();
    // The service may already have been given rules while the list was opening, so the test
    // remembers the count and later checks that the failed save added nothing to it.
    const int configured = service.configured.size();
    rules.failSaves = true;
    click(screen->ruleSwitch(r.id()));
    // The snack bar is the visible sign that the save has failed. Settling after it gives a wrong
    // late call or a wrong redraw time to show up before the checks that nothing happened.
    waitFor([&] { return SnackBarHost::of(screen)->showing(); });
    settle();
    EXPECT_EQ(SnackBarHost::of(screen)->message(), "Could not save the rules: disk full");
    EXPECT_EQ(logLines("auto"), QStringList({"WARN could not save the rules: disk full"}));
    // The switch is asked for by id again instead of being kept from before the click, because a
    // rebuilt list has new widgets.
    ASSERT_TRUE(screen->ruleSwitch(r.id()));
    EXPECT_TRUE(screen->ruleSwitch(r.id())->isOn());
    EXPECT_EQ(opacity(screen->rows()[0]), 1.0);
    // The old value has to survive in three places: the provider's state, the store, and the
    // labels and switch drawn from them.
    EXPECT_TRUE(container.read(rulesProvider).state()[0].enabled());
    EXPECT_TRUE(rules.stored[0].enabled());
    EXPECT_EQ(screen->findChild<TextLabel *>("activeCount")->text(), "1 of 1 active");
    EXPECT_EQ(service.configured.size(), configured);
    // Only the service and the scheduler are ruled out, not every call, so a recorded attempt to
    // store would not fail the test.
    EXPECT_FALSE(calls.join(' ').contains("auto.configure")) << calls.join(' ').toStdString();
    EXPECT_FALSE(calls.join(' ').contains("scheduler.sync")) << calls.join(' ').toStdString();

    rules.failSaves = false;
    calls.clear();
    // This click also depends on the switch still being on. Had the failed save left it off, the
    // click would turn the rule on and the checks for a disabled rule would fail.
    click(screen->ruleSwitch(r.id()));
    waitFor([&] { return calls.size() >= 3; });
    settle();
    EXPECT_FALSE(screen->ruleSwitch(r.id())->isOn());
    EXPECT_FALSE(container.read(rulesProvider).state()[0].enabled());
    EXPECT_FALSE(rules.stored[0].enabled());
    ASSERT_FALSE(service.configured.isEmpty());
    EXPECT_FALSE(service.configured.last()[0].enabled());
    EXPECT_EQ(calls, QStringList({"store rules=1", "auto.configure rules=1 targets=1",
                                  "scheduler.sync enabled=0 allWifi=1"}));
}

TEST_F(RuleListTest, Screens)
{
    EnvGuard tz("TZ", "Europe/Berlin");
    targets.stored = {target("t1", "Studio NAS")};
    load();
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        auto s = show(b, {760, 900});
        AutoTransferScreen *screen = openList(*s);
        shoot(s->window(), QStringLiteral("empty") + suffix, QStringLiteral("rules"));
        // Together the three rules show the different looks of a row in one picture: an enabled
        // one with a network name and a last run, a dimmed one, and one whose destination is
        // missing.
        const QList<AutoTransferRule> list{
            rule("t1", AutoTrigger::wifi, true)
                .copyWith({.ssid = QStringLiteral("Home"), .lastRunAt = Timestamp::fromMs(1'700'000'000'000)}),
            rule("t1", AutoTrigger::schedule, false),
            rule("gone", AutoTrigger::charging, true)};
        for (const AutoTransferRule &r : list)
            runSync(container.read(rulesProvider).upsert(r));
        settle(800);
        ASSERT_EQ(screen->body(), RuleListBody::rules);
        shoot(s->window(), QStringLiteral("list") + suffix, QStringLiteral("rules"));
        // Both passes share one container, so the rules are removed again here. Otherwise the
        // light pass would start with three rules and its "empty" picture would show them.
        for (const AutoTransferRule &r : list)
            runSync(container.read(rulesProvider).remove(r.id()));
    }
}

// The list from the keyboard: each rule's row and switch, and the add button, reached
// by Tab in reading order; Space on the switch turns the rule off, Enter on the row
// opens it, Delete on the row takes it away as a full swipe does.
TEST_F(RuleListTest, EveryControlWorksFromTheKeyboard)
{
    targets.stored = {target("t1", "Studio NAS")};
    const AutoTransferRule r = rule("t1", AutoTrigger::wifi, true);
    rules.stored = {r};
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    const TabWalk walk = walkTab(screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    Switch *toggle = screen->ruleSwitch(r.id());
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(walk.reached.contains(toggle));

    focusByKeyboard(toggle);
    QTest::keyClick(toggle, Qt::Key_Space);
    // Reads the provider anew on each poll. An empty list gives false, which keeps `first()` from
    // being called on it.
    auto firstEnabled = [&] {
        const QList<AutoTransferRule> list = container.read(rulesProvider).state();
        return !list.isEmpty() && list.first().enabled();
    };
    waitFor([&] { return !firstEnabled(); });
    EXPECT_FALSE(firstEnabled());

    // The rows on screen now: a rebuilt list's old rows wait hidden for their deletion.
    auto rowOf = [&](const QString &id) -> SwipeToDismissRow * {
        // Rows are recognised by their object name, "rule:" followed by the rule's id, so the
        // search does not depend on their position.
        for (SwipeToDismissRow *row : screen->rows())
            if (row->objectName() == QStringLiteral("rule:") + id)
                return row;
        return nullptr;
    };
    auto *row = rowOf(r.id());
    ASSERT_TRUE(row);
    // The keyboard's focus goes to the row's child, not to the row, so key presses and the ring
    // check must use the child.
    QWidget *rowStop = row->child();
    focusByKeyboard(rowStop);
    settle(100);
    EXPECT_GE(ringGain(rowStop, argb(AppColors::of(rowStop).accent)), 40);
    QTest::keyClick(rowStop, Qt::Key_Return);
    settle();
    // The navigator's first page counts as one, the list is the second and the editor the third.
    EXPECT_EQ(s->navigator->depth(), 3) << "the rule's editor over the list";
    s->navigator->pop();
    settle();

    // The earlier pointer may belong to a list that has since been rebuilt, so the row is looked
    // up again before Delete is sent to it.
    row = rowOf(r.id());
    ASSERT_TRUE(row);
    focusByKeyboard(row->child());
    QTest::keyClick(row->child(), Qt::Key_Delete);
    waitFor([&] { return container.read(rulesProvider).state().isEmpty(); });
    EXPECT_TRUE(container.read(rulesProvider).state().isEmpty());
}

// Delete on a row leaves the keyboard's focus in the list: on the row that takes its
// place, or on the one before when the last went; on "Create a rule" when none is left.
TEST_F(RuleListTest, AfterADeleteTheFocusStaysInTheList)
{
    targets.stored = {target("t1", "Studio NAS")};
    const QList<AutoTransferRule> list{rule("t1", AutoTrigger::wifi, true), rule("t1", AutoTrigger::schedule, true),
                                       rule("t1", AutoTrigger::charging, true)};
    rules.stored = list;
    auto s = show();
    AutoTransferScreen *screen = openList(*s);
    struct Case {
        int deleted;     // the row deleted, in the list as it is then
        QString focused; // the rule whose row has the focus after, none: "Create a rule"
    };
    // The cases run on one list that shrinks from A, B, C. Deleting row 1 removes B, and C moves
    // into its place and gets the focus. Deleting row 1 again removes C, the last row, so the
    // focus goes back to A. Deleting row 0 empties the list and leaves only the button.
    for (const Case &c : {Case{1, list[2].id()}, Case{1, list[0].id()}, Case{0, QString()}}) {
        SCOPED_TRACE(c.deleted);
        // The size is taken before the key press so that the wait ends on exactly one rule fewer:
        // 3 to 2, 2 to 1, then 1 to 0.
        const qsizetype before = container.read(rulesProvider).state().size();
        ASSERT_LT(c.deleted, screen->rows().size());
        QWidget *stop = screen->rows()[c.deleted]->child();
        focusByKeyboard(stop);
        QTest::keyClick(stop, Qt::Key_Delete);
        waitFor([&] { return container.read(rulesProvider).state().size() == before - 1; });
        settle(300);
        QWidget *focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        if (c.focused.isEmpty()) {
            EXPECT_EQ(focus->objectName().toStdString(), "createRule") << describe(focus).toStdString();
        } else {
            ASSERT_TRUE(focus->parentWidget()) << describe(focus).toStdString();
            // The focused widget is a row's child, so the name with the rule's id is found on its
            // parent.
            EXPECT_EQ(focus->parentWidget()->objectName().toStdString(), ("rule:" + c.focused).toStdString())
                << describe(focus).toStdString();
        }
        EXPECT_TRUE(FocusRing::keyboardFocus(focus)) << "the ring follows the keyboard's focus";
        ASSERT_TRUE(FocusRing::shown());
        // Having the focus is not enough: the ring on screen must also have moved to the same
        // widget, and not stayed with the deleted row.
        EXPECT_EQ(FocusRing::shown()->target(), focus);
    }
}

// A click on the list's blank part, then Tab: the first row has the keyboard's focus
// and wears its ring, so Delete acts on a row the user sees is chosen.
TEST_F(RuleListTest, TabAfterAClickRingsTheRowItReaches)
{
    targets.stored = {target("t1", "Studio NAS")};
    rules.stored = {rule("t1", AutoTrigger::wifi, true), rule("t1", AutoTrigger::schedule, true)};
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(b == Brightness::dark ? "dark" : "light");
        auto s = show(b, {760, 900});
        AutoTransferScreen *screen = openList(*s);
        QWidget &window = s->window();
        const QColor accent(argb(AppColors::of(screen).accent));
        QWidget *first = screen->rows().first()->child();
        // Other things near the row may already have the accent colour, so they are counted before
        // the focus moves. Only the increase is then taken as the ring.
        const int before = accentAround(window.grab().toImage().convertToFormat(QImage::Format_ARGB32),
                                        rectIn(first, &window), accent);
        // The paragraph under the list: no control, the list's own ground.
        TextLabel *blank = screen->findChildren<TextLabel *>().last();
        QTest::mouseClick(blank, Qt::LeftButton, {}, QPoint(4, 4));
        settle(50);
        // The key goes to whatever holds the focus after the click, or to the window if the click
        // left nothing focused, so the test covers both outcomes.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
        settle(100);
        EXPECT_EQ(QApplication::focusWidget(), first) << describe(QApplication::focusWidget()).toStdString();
        EXPECT_TRUE(FocusRing::keyboardFocus(first));
        const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        shoot(window, QStringLiteral("tab-after-click") + (b == Brightness::dark ? "-dark" : "-light"),
              QStringLiteral("rules"));
        // With 10 accent pixels beforehand, for example, at least 50 are needed now.
        EXPECT_GE(accentAround(shot, rectIn(first, &window), accent) - before, 40) << "no ring round the row";
    }
}

} // namespace
