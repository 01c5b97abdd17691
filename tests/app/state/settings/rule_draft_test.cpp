/*
 * Exercises the editing of one auto-transfer rule, from a blank or existing rule through to saving
 * it. A RuleDraft holds the rule being edited; its setters normalise input, and the summary,
 * coordinate and radius texts follow from the stored values. Two paths are asynchronous:
 * captureHere() fills in the position from a location reading, and saveRule() stores the list
 * through RulesController, then hands it to the transfer service and the scheduler. Storing and
 * the fakes append to one shared call list, so the order of steps can be compared.
 */
#include "../../startup/startup_fakes.h"

#include "app/services/platform/location_service.h"
#include "app/services/service_interfaces.h"
#include "app/state/settings/rule_draft.h"
#include "app/state/settings/rules_controller.h"

#include "mv_test/async.h"
#include "mv_test/fake_location.h"
#include "mv_test/latch.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

// GoogleTest finds PrintTo through the argument's namespace, and QString lives in the global one,
// so this has to stay outside mv.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mv {
namespace {

using test::Calls;
using test::FakeLocation;
using test::RecordingAutoTransfer;
using test::RecordingScheduler;
using test::SlotGuard;
using test::Latch;
using test::runSync;

TransferTarget target(const QString &name) { return TransferTarget::blank(TargetKind::sftp).copyWith({.name = name}); }

// A plain function taking its rules by value, because a coroutine copies its parameters into its
// frame; the captures of a lambda coroutine stay in the closure and can be gone by the time it
// resumes.
QCoro::Task<QList<AutoTransferRule>> loadRules(QList<AutoTransferRule> rules) { co_return rules; }
QCoro::Task<> saveRules(QStringList *calls, QList<AutoTransferRule> *stored, QList<AutoTransferRule> rules) {
    *calls << QStringLiteral("store %1 rules").arg(rules.size());
    *stored = rules;
    co_return;
}

TEST(RuleDraft, StartsFromTheRuleOrABlankForTheFirstDestination) {
    const QList<TransferTarget> targets{target("NAS"), target("Backup")};

    RuleDraft fresh(std::nullopt, targets);
    EXPECT_TRUE(fresh.isNew());
    EXPECT_EQ(fresh.title(), "New rule");
    EXPECT_EQ(fresh.saveLabel(), "Create rule");
    EXPECT_EQ(fresh.rule().targetId(), targets[0].id());
    EXPECT_TRUE(fresh.rule().enabled());
    EXPECT_TRUE(fresh.canSave());
    EXPECT_EQ(fresh.summary(targets), QStringLiteral("On any Wi-Fi network, send anything new to NAS."));

    // With no destination to start from, the draft has nothing to send to: it cannot be saved and
    // has no summary.
    RuleDraft nowhere(std::nullopt, {});
    EXPECT_FALSE(nowhere.canSave());
    EXPECT_EQ(nowhere.summary({}), std::nullopt);

    // A rule whose destination was deleted: no summary, still savable, id and the
    // disabled state kept.
    const AutoTransferRule orphan = AutoTransferRule::blank(QStringLiteral("gone")).copyWith({.enabled = false});
    RuleDraft edit(orphan, targets);
    EXPECT_EQ(edit.title(), "Edit rule");
    EXPECT_EQ(edit.saveLabel(), "Save rule");
    EXPECT_EQ(edit.summary(targets), std::nullopt);
    EXPECT_TRUE(edit.canSave());
    edit.setRequiresCharging(true);
    EXPECT_EQ(edit.rule().id(), orphan.id());
    EXPECT_EQ(edit.rule().targetId(), "gone");
    EXPECT_FALSE(edit.rule().enabled());
}

TEST(RuleDraft, TextFieldsStoreTrimmedTextAndTheSummaryFollowsEachKey) {
    const QList<TransferTarget> targets{target("NAS")};
    RuleDraft draft(std::nullopt, targets);
    // Nine prefixes are typed, but three leave the trimmed text as it was: the leading space, the
    // space after My and the trailing one. That leaves six signals.
    int changes = 0;
    QObject::connect(&draft, &RuleDraft::changed, [&] { ++changes; });
    const QString typed = QStringLiteral(" My Wifi ");
    const QStringList summaries{
        "On any Wi-Fi network", "On Wi-Fi \u201CM\u201D",       "On Wi-Fi \u201CMy\u201D",
        "On Wi-Fi \u201CMy\u201D", "On Wi-Fi \u201CMy W\u201D", "On Wi-Fi \u201CMy Wi\u201D",
        "On Wi-Fi \u201CMy Wif\u201D", "On Wi-Fi \u201CMy Wifi\u201D", "On Wi-Fi \u201CMy Wifi\u201D",
    };
    for (int n = 1; n <= typed.size(); ++n) {
        draft.setSsid(typed.left(n));
        EXPECT_EQ(draft.summary(targets), summaries[n - 1] + ", send anything new to NAS.") << n;
    }
    EXPECT_EQ(draft.rule().ssid(), "My Wifi");
    EXPECT_EQ(changes, 6) << "a key that leaves the trimmed text alone changes nothing";

    draft.setTrigger(AutoTrigger::location);
    draft.setPlaceName(QStringLiteral("  Studio "));
    EXPECT_EQ(draft.rule().placeName(), "Studio");
    EXPECT_EQ(draft.summary(targets), QStringLiteral("At Studio, send anything new to NAS."));
}

TEST(RuleDraft, SwitchingTriggersKeepsTheOtherTriggersFields) {
    RuleDraft draft(std::nullopt, {target("NAS")});
    // A dash stands for no position yet; 150 m is the radius a new rule starts with.
    EXPECT_EQ(draft.coordinatesText(), QStringLiteral("\u2014"));
    EXPECT_EQ(draft.radiusText(), "150 m");

    draft.setTrigger(AutoTrigger::location);
    draft.setPlaceName(QStringLiteral("Home"));
    draft.setPosition(52.52, 13.405);
    draft.setRadius(400);
    draft.setTrigger(AutoTrigger::wifi);
    draft.setSsid(QStringLiteral("Home net"));
    draft.setTrigger(AutoTrigger::location);

    const AutoTransferRule &r = draft.rule();
    EXPECT_EQ(r.trigger(), AutoTrigger::location);
    EXPECT_EQ(r.placeName(), "Home");
    EXPECT_EQ(r.ssid(), "Home net");
    EXPECT_EQ(r.radiusMeters(), 400);
    EXPECT_EQ(draft.coordinatesText(), "52.52000, 13.40500");
    EXPECT_EQ(draft.radiusText(), "400 m");

    // Only one coordinate at zero is a real place.
    draft.setPosition(0, -0.5);
    EXPECT_EQ(draft.coordinatesText(), "0.00000, -0.50000");
}

TEST(RuleDraft, RadiusMovesInStepsOfFiftyWithinRange) {
    // The results match rounding to the nearest multiple of 50, then clamping to 50-1000: 74 is
    // 1.48 steps and gives 50, 76 is 1.52 and gives 100, while 0 rounds to 0 and is lifted to 50.
    // NaN needs its own answer, since it compares false with both bounds and would pass through a
    // plain clamp.
    const struct {
        double in;
        double out;
    } cases[] = {{0, 50}, {-300, 50}, {74, 50}, {76, 100}, {150, 150}, {999, 1000}, {4000, 1000}, {NAN, 50}};
    for (const auto &c : cases)
        EXPECT_EQ(RuleDraft::snapRadius(c.in), c.out) << c.in;
    RuleDraft draft(std::nullopt, {});
    draft.setRadius(333);
    EXPECT_EQ(draft.rule().radiusMeters(), 350);
    EXPECT_EQ(draft.radiusText(), "350 m");
}

TEST(RuleDraft, UseHereAppliesOneReadingOnlyWhenAllowedAndStillOpen) {
    using Answer = FakeLocation::Answer;
    using Outcome = RuleDraft::CaptureOutcome;
    // reads separates a refusal while asking (1) from one settled earlier (0): deniedForever ends
    // the capture without a reading, even though the fake would have given a fix. In the four rows
    // without a fix applied, the draft keeps its dash.
    const struct {
        const char *name;
        Answer answer;
        LocationPermission state;
        Outcome outcome;
        int reads;
        QString coordinates;
    } cases[] = {
        {"fix", Answer::fix, LocationPermission::notDetermined, Outcome::applied, 1, "52.52000, 13.40500"},
        {"asked and refused", Answer::denied, LocationPermission::notDetermined, Outcome::denied, 1, "\u2014"},
        {"refused before", Answer::fix, LocationPermission::deniedForever, Outcome::denied, 0, "\u2014"},
        {"no fix in time", Answer::none, LocationPermission::granted, Outcome::noReading, 1, "\u2014"},
        {"no service", Answer::broken, LocationPermission::notDetermined, Outcome::noReading, 1, "\u2014"},
    };
    for (const auto &c : cases) {
        FakeLocation location;
        location.answer = c.answer;
        location.state = c.state;
        RuleDraft draft(std::nullopt, {});
        EXPECT_EQ(runSync(RuleDraft::captureHere(&draft, location)), c.outcome) << c.name;
        EXPECT_EQ(location.reads, c.reads) << c.name;
        EXPECT_EQ(draft.coordinatesText(), c.coordinates) << c.name;
    }
}

TEST(RuleDraft, UseHereAfterTheScreenClosedAppliesNothing) {
    FakeLocation location;
    Latch hold;
    location.hold = &hold;
    auto *draft = new RuleDraft(std::nullopt, {});
    std::optional<RuleDraft::CaptureOutcome> outcome;
    auto run = [](RuleDraft *d, FakeLocation &l, std::optional<RuleDraft::CaptureOutcome> *out) -> QCoro::Task<> {
        *out = co_await RuleDraft::captureHere(d, l);
    };
    QCoro::Task<> capturing = run(draft, location, &outcome);
    // A QCoro task runs up to its first suspension when called, so the capture is already parked
    // on the latch here. This makes sure the draft is deleted in the middle of the wait, not
    // before it.
    ASSERT_EQ(hold.waiting(), 1);
    delete draft;
    // Resumes the capture with its draft deleted; it has to notice that before writing a position.
    hold.open();
    runSync(std::move(capturing));
    EXPECT_EQ(outcome, RuleDraft::CaptureOutcome::gone);
}

TEST(RuleDraft, SaveRunsItsStepsInOrderAndStopsAtAFailure) {
    const QList<TransferTarget> targets{target("NAS")};
    const AutoTransferRule existing = AutoTransferRule::blank(targets[0].id());
    // Both passes store the same two rules; they differ in how far the steps after that get.
    for (const bool failConfigure : {false, true}) {
        QStringList calls;
        QList<AutoTransferRule> stored;
        RecordingAutoTransfer service(calls);
        service.failConfigure = failConfigure;
        RecordingScheduler scheduler(calls);
        // saveRule() is not given the service or the scheduler as arguments; it reaches them
        // through the slots filled here.
        SlotGuard fill(nullptr, nullptr, nullptr, &service, &scheduler, nullptr);
        RulesController rules({.load = [existing] { return loadRules({existing}); },
                               .save = [&](QList<AutoTransferRule> r) { return saveRules(&calls, &stored, r); }});
        // The loaded rule comes first and the draft is appended, which is why the calls say 2
        // rules and stored[1] is the draft.
        runSync(rules.load());

        RuleDraft draft(std::nullopt, targets);
        draft.setTrigger(AutoTrigger::schedule);
        if (failConfigure) {
            // The failing configure is recorded before it throws, so it ends the list; starting
            // the service and syncing the scheduler are not reached.
            EXPECT_THROW(runSync(saveRule(rules, draft.rule(), targets)), std::runtime_error);
            EXPECT_EQ(calls, QStringList({"store 2 rules", "auto.configure rules=2 targets=1"}));
        } else {
            runSync(saveRule(rules, draft.rule(), targets));
            EXPECT_EQ(calls, QStringList({"store 2 rules", "auto.configure rules=2 targets=1", "auto.start",
                                          "scheduler.sync enabled=1 allWifi=1"}));
            EXPECT_EQ(service.configured, QList<QList<AutoTransferRule>>({rules.state()}));
        }
        // The rule is stored either way: a failing later step does not undo it.
        ASSERT_EQ(stored.size(), 2);
        EXPECT_EQ(stored[1], draft.rule());
    }
}

TEST(RuleDraft, ReconfigureWithEmptySlotsOnlyLogs) {
    QStringList calls;
    RecordingScheduler scheduler(calls);
    // The service slot stays empty, so that part is passed over without an error and the scheduler
    // still gets its sync. It reports allWifi=0 because the one schedule rule does not require
    // Wi-Fi.
    SlotGuard fill(nullptr, nullptr, nullptr, nullptr, &scheduler, nullptr);
    const AutoTransferRule rule = AutoTransferRule::blank("t").copyWith({.trigger = AutoTrigger::schedule,
                                                                         .requiresWifi = false});
    runSync(reconfigureAutoTransfer({rule}, {}));
    EXPECT_EQ(calls, QStringList({"scheduler.sync enabled=1 allWifi=0"}));
}

} // namespace
} // namespace mv
