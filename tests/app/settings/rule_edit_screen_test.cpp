// The rule editor, offscreen, on rules and destinations in memory, a recording
// automatic-transfer service and scheduler, and a location source the test answers.

#include "rules_rig.h"

#include "app/ui/widgets/focus_order.h"
#include "mv_test/screen_checks.h"

#include "app/state/settings/rule_draft.h"
#include "app/ui/settings/rule_edit_screen.h"
#include "app/ui/widgets/choice_row.h"

#include "mv_test/fake_location.h"

#include <QPushButton>
#include <QSlider>

using namespace mv;
using namespace mv::test;

namespace {

// Puts the rule editor on a navigator, works it through its rows, fields and buttons, and checks
// the draft, the stores and the recorded calls that follow. A test fills the stores first, since
// openEditor loads both providers before it builds the page. The location source and the network
// status are fixture members that a test can change while the page is open. Saves run
// asynchronously, so the tests wait for the page to leave the navigator or for a message before
// they look at the results.
class RuleEditTest : public RulesTest {
protected:
    // The navigator holds the page after the push, so the returned pointer is good until the page
    // is popped. An empty rule opens the editor for a new one.
    RuleEditScreen *openEditor(Shown &s, std::optional<AutoTransferRule> rule)
    {
        // Lists written straight into the memory stores reach the providers through this load, so
        // it has to come before the page is built.
        load();
        RuleEditScreen::Deps deps;
        deps.location = &location;
        // Captures the fixture and not a copy of the status, so each press reads the network as
        // the test has set it by then.
        deps.readNetwork = [this]() -> QCoro::Task<NetStatus> { co_return network; };
        auto *page = new RuleEditScreen(container, std::move(rule), deps);
        QCoro::Task<std::optional<QVariant>> pushed = s.navigator->push(page, page->pageTitle());
        Q_UNUSED(pushed);
        settle();
        return page;
    }
    // One flag per row in display order, so a single comparison covers both which row is chosen
    // and that no other is.
    static QList<bool> marks(const QList<ChoiceRow *> &rows)
    {
        QList<bool> out;
        for (ChoiceRow *r : rows)
            out << r->selected();
        return out;
    }
    FakeLocation location;
    NetStatus network;
};

TEST_F(RuleEditTest, NewRuleWithAndWithoutDestinations)
{
    auto s = show();
    RuleEditScreen *page = openEditor(*s, std::nullopt);
    EXPECT_EQ(page->pageTitle(), "New rule");
    EXPECT_EQ(page->saveButton()->text(), "Create rule");
    EXPECT_FALSE(page->saveButton()->isEnabled());
    EXPECT_TRUE(page->targetRows().isEmpty());
    EXPECT_FALSE(page->summaryText());
    // The first editor is closed before the next one opens, so the second sees the destinations
    // added in between.
    s->navigator->pop();
    settle();

    for (const TransferTarget &t : {target("t1", "NAS"), target("t2", "Backup")})
        runSync(container.read(targetsProvider).upsert(t));
    page = openEditor(*s, std::nullopt);
    EXPECT_TRUE(page->saveButton()->isEnabled());
    // The first destination is chosen beforehand, which is why saving is possible without touching
    // anything.
    EXPECT_EQ(marks(page->targetRows()), QList<bool>({true, false}));
    EXPECT_EQ(marks(page->triggerRows()), QList<bool>({true, false, false, false, false}));
    EXPECT_EQ(page->summaryText(), std::optional<QString>("On any Wi-Fi network, send anything new to NAS."));
    // isHidden reads the widget's own flag, so a section scrolled out of view still counts as
    // shown.
    EXPECT_FALSE(page->wifiSettings()->isHidden());
    EXPECT_TRUE(page->locationSettings()->isHidden());
}

// The editor from the keyboard: every choice and button reached by Tab in reading
// order with its ring; Space chooses a row, Enter on Save stores the rule.
TEST_F(RuleEditTest, EveryControlWorksFromTheKeyboard)
{
    targets.stored = {target("t1", "NAS"), target("t2", "Backup")};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, std::nullopt);
    const TabWalk walk = walkTab(page);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    // Stops here if a row is missing, because the next line indexes the second one.
    ASSERT_EQ(page->targetRows().size(), 2);
    AppCard *backup = page->targetRows()[1]->card();
    focusByKeyboard(backup);
    settle(100);
    EXPECT_GE(ringGain(backup, argb(AppColors::of(backup).accent)), 40);
    QTest::keyClick(backup, Qt::Key_Space);
    settle();
    // Choosing the second row also clears the first: the rows hold one choice between them.
    EXPECT_EQ(marks(page->targetRows()), QList<bool>({false, true}));
    focusByKeyboard(page->saveButton());
    QTest::keyClick(page->saveButton(), Qt::Key_Return);
    // Depth 1 means the editor has left the navigator, and the store is read after that.
    waitFor([&] { return s->navigator->depth() == 1; });
    ASSERT_EQ(rules.stored.size(), 1);
    EXPECT_EQ(rules.stored[0].targetId(), "t2");
}

TEST_F(RuleEditTest, RuleWhoseDestinationWasDeletedSavesAsIs)
{
    targets.stored = {target("t1", "NAS")};
    // The rule points at "gone", which is not among the destinations, so no row can be marked and
    // no summary can be built. Its target id is still set, and that keeps Save enabled, unlike a
    // new rule with no destinations at all.
    const AutoTransferRule old =
        AutoTransferRule::blank("gone").copyWith({.enabled = false, .trigger = AutoTrigger::charging});
    rules.stored = {old};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, old);
    EXPECT_EQ(page->pageTitle(), "Edit rule");
    EXPECT_FALSE(page->summaryText());
    EXPECT_EQ(marks(page->targetRows()), QList<bool>({false}));
    ASSERT_TRUE(page->saveButton()->isEnabled());
    EXPECT_EQ(page->saveButton()->text(), "Save rule");
    click(page->saveButton());
    waitFor([&] { return s->navigator->depth() == 1; });
    ASSERT_EQ(rules.stored.size(), 1);
    // The same id in a list of one shows that the save replaced the rule and did not add a second.
    EXPECT_EQ(rules.stored[0].id(), old.id());
    EXPECT_EQ(rules.stored[0].targetId(), "gone");
    EXPECT_FALSE(rules.stored[0].enabled());
}

TEST_F(RuleEditTest, NetworkNameKeepsWhatIsTypedAndStoresItTrimmed)
{
    targets.stored = {target("t1", "NAS")};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, std::nullopt);
    QStringList summaries;
    page->ssidField()->edit()->setFocus();
    // Typed one character at a time, with the summary noted after each. The nine entries run from
    // the leading space to the trailing one: entry 1 follows " M" and entry 4 follows " My W".
    for (QChar c : QStringLiteral(" My Wifi ")) {
        QTest::keyClicks(page->ssidField()->edit(), QString(c));
        summaries << page->summaryText().value_or(QString());
    }
    EXPECT_EQ(page->ssidField()->text(), " My Wifi ");
    // Trimming is done on the draft and not on the field. Were the field rewritten on each key,
    // the space after "My" would be lost before the "W" came, giving "MyWifi".
    EXPECT_EQ(page->draft().rule().ssid(), "My Wifi");
    EXPECT_EQ(summaries.size(), 9);
    EXPECT_EQ(summaries[1], page->draft().rule().copyWith({.ssid = "M"}).describe() + ", send anything new to NAS.");
    EXPECT_EQ(summaries.last(), page->summaryText());
    EXPECT_NE(summaries[1], summaries[4]);

    // The current network's name fills the field; without one, the message.
    network = NetStatus();
    network.kind = NetKind::wifi;
    network.ssid = QStringLiteral("Home");
    page->useCurrentNetwork();
    settle();
    EXPECT_EQ(page->ssidField()->text(), "Home");
    EXPECT_EQ(page->draft().rule().ssid(), "Home");
    // Wired.
    network = NetStatus();
    network.kind = NetKind::other;
    page->useCurrentNetwork();
    settle();
    EXPECT_EQ(SnackBarHost::of(page)->message(),
              "Could not read the network name \u2014 location permission is required for that.");
    // A failed reading leaves the name from the earlier one in place.
    EXPECT_EQ(page->draft().rule().ssid(), "Home");
}

TEST_F(RuleEditTest, TriggerSettingsKeptAcrossTriggersAndRadiusInSteps)
{
    targets.stored = {target("t1", "NAS")};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, std::nullopt);
    // Row 4 is the location trigger and row 0 the Wi-Fi one; showing one trigger's settings hides
    // the other's.
    click(page->triggerRows()[4]->card());
    settle();
    EXPECT_FALSE(page->locationSettings()->isHidden());
    EXPECT_TRUE(page->wifiSettings()->isHidden());
    EXPECT_EQ(page->coordinatesText(), "\u2014");
    EXPECT_EQ(page->radiusText(), "150 m");

    // The slider yields only steps of 50 from 50 to 1000.
    QSlider *slider = page->radiusSlider();
    // Collects the distinct radii over all slider positions. Multiples of 50 are exact in a
    // double, so the set and the remainder test need no tolerance.
    QSet<double> seen;
    for (int v = slider->minimum(); v <= slider->maximum(); ++v) {
        slider->setValue(v);
        seen.insert(page->draft().rule().radiusMeters());
    }
    for (double m : seen)
        EXPECT_EQ(std::fmod(m, 50.0), 0.0) << m;
    // There are twenty multiples of 50 from 50 to 1000, so this count together with the two ends
    // below proves that no step is missing.
    EXPECT_EQ(seen.size(), 20);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 50);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 1000);
    // Position 4 stands for 4 x 50 = 200 m; the slider counts steps, not metres.
    slider->setValue(4);
    EXPECT_EQ(page->radiusText(), "200 m");

    QTest::keyClicks(page->placeField()->edit(), QStringLiteral("Home "));
    page->useHere();
    waitFor([&] { return page->coordinatesText() != "\u2014"; });
    EXPECT_EQ(page->coordinatesText(), "52.52000, 13.40500");

    // Going to Wi-Fi and back must not reset the place, the coordinates or the radius. The name
    // comes back as "Home", without the space typed after it.
    click(page->triggerRows()[0]->card());
    settle();
    click(page->triggerRows()[4]->card());
    settle();
    const AutoTransferRule &r = page->draft().rule();
    EXPECT_EQ(r.placeName(), "Home");
    EXPECT_EQ(r.latitude(), 52.52);
    EXPECT_EQ(r.longitude(), 13.405);
    EXPECT_EQ(r.radiusMeters(), 200);
    EXPECT_EQ(page->coordinatesText(), "52.52000, 13.40500");
}

TEST_F(RuleEditTest, UseHereDeniedOrClosedBeforeTheFix)
{
    targets.stored = {target("t1", "NAS")};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, AutoTransferRule::blank("t1").copyWith({.trigger = AutoTrigger::location}));
    location.answer = FakeLocation::Answer::denied;
    page->useHere();
    settle();
    EXPECT_EQ(SnackBarHost::of(page)->message(), "Location permission is required");
    EXPECT_EQ(page->coordinatesText(), "\u2014");

    // No fix: nothing at all.
    location.answer = FakeLocation::Answer::none;
    // Permission is granted here, so the missing position cannot be mistaken for a second refusal.
    location.state = LocationPermission::granted;
    page->useHere();
    settle();
    EXPECT_EQ(page->coordinatesText(), "\u2014");

    // The page closes while the reading is out: nothing is applied, nothing breaks.
    location.answer = FakeLocation::Answer::fix;
    // Keeps the reading unanswered until the latch opens, which gives the test time to close the
    // page in between.
    Latch hold;
    location.hold = &hold;
    page->useHere();
    settle();
    s->navigator->pop();
    settle();
    // Deletes the popped page now. Without this it might still be alive when the latch opens, and
    // the late answer would meet a living page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    hold.open();
    settle();
    EXPECT_EQ(s->navigator->depth(), 1);
}

TEST_F(RuleEditTest, SaveRunsItsStepsInOrderAndAFailureKeepsThePage)
{
    targets.stored = {target("t1", "NAS")};
    auto s = show();
    RuleEditScreen *page = openEditor(*s, std::nullopt);
    // Drops what was logged before the press, so the list below holds the save's own calls.
    calls.clear();
    click(page->saveButton());
    waitFor([&] { return s->navigator->depth() == 1; });
    // The store comes first, then the service gets the new list and starts, and the scheduler is
    // brought in line last.
    EXPECT_EQ(calls, QStringList({"store rules=1", "auto.configure rules=1 targets=1", "auto.start",
                                  "scheduler.sync enabled=0 allWifi=1"}));

    page = openEditor(*s, std::nullopt);
    service.failConfigure = true;
    calls.clear();
    click(page->saveButton());
    waitFor([&] { return SnackBarHost::of(page)->showing(); });
    // The failure in configure ends the sequence: neither start nor sync is logged. The rule was
    // stored before that, so the store holds two rules although the page stays open with its
    // button enabled for another try.
    EXPECT_EQ(calls, QStringList({"store rules=2", "auto.configure rules=2 targets=1"}));
    EXPECT_EQ(rules.stored.size(), 2);
    EXPECT_EQ(s->navigator->top(), page);
    EXPECT_TRUE(SnackBarHost::of(page)->message().contains("watchers would not start"));
    EXPECT_TRUE(page->saveButton()->isEnabled());
}

TEST_F(RuleEditTest, Screens)
{
    targets.stored = {target("t1", "Studio NAS"), target("t2", "Cloud archive")};
    for (Brightness b : {Brightness::dark, Brightness::light}) {
        const QString suffix = b == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        // A new window for each brightness; the two pages are shot one after the other in it.
        auto s = show(b, {760, 1000});
        RuleEditScreen *page = openEditor(*s, std::nullopt);
        QTest::keyClicks(page->ssidField()->edit(), QStringLiteral("Home"));
        settle();
        shoot(s->window(), QStringLiteral("wifi") + suffix, QStringLiteral("rule-editor"));
        s->navigator->pop();
        settle();

        page = openEditor(*s, AutoTransferRule::blank("t2").copyWith({.trigger = AutoTrigger::location,
                                                                       .latitude = 52.52,
                                                                       .longitude = 13.405,
                                                                       .radiusMeters = 300,
                                                                       .placeName = QStringLiteral("Office")}));
        settle();
        shoot(s->window(), QStringLiteral("location") + suffix, QStringLiteral("rule-editor"));
        s->navigator->pop();
        settle();
    }
}

} // namespace
