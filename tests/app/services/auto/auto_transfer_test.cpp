// The automatic-transfer service on a fake clock, with sources set by hand: which
// triggers fire which rules, the gates in their order with their log lines, the
// schedule, the library's settle time, places, and the watchers a configuration keeps.

#include "auto_fakes.h"

#include <gtest/gtest.h>

// Each test builds its own AutoRig, gives rules to the service, changes a source or moves the
// clock, and then compares what was run, announced and logged. Time passes for the service only
// when a test advances the fake clock, so waits of hours cost nothing. Firings are coroutines that
// may finish on a later turn of the event loop, which is why results are mostly read after runSync
// and then drainEvents. The rig's runner records a run before it throws, so a failed run counts in
// runs too. The printers are in the global namespace because GoogleTest finds PrintTo through the
// namespace of the argument's type.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace mv {
namespace {

using namespace std::chrono_literals;
using test::AutoRig;
using test::rule;
using test::runSync;

// A null name gives a Wi-Fi status with no name at all, while "" gives one whose name is present
// but empty. The tests need both, as a platform may report either.
NetStatus wifi(const char *name) {
    return {NetKind::wifi, name ? std::optional<QString>(QString::fromUtf8(name)) : std::nullopt, std::nullopt};
}

TEST(AutoTransfer, WifiRulesMatchTheNetworkJoined) {
    struct Case {
        const char *what;
        const char *ruleSsid;
        NetStatus joined;
        QString event; // empty: not fired
    };
    // The announced text carries the name the network reported, not the one in the rule: the first
    // row's rule says " Home " but the event says "home". An empty rule name stands for any Wi-Fi
    // network, yet still not for cellular or wired.
    const QList<Case> cases{
        {"trimmed, any case", " Home ", wifi("home"), "Autotransfer to NAS: joined home"},
        {"a name wanted, none reported", "Home", wifi(nullptr), ""},
        {"a name wanted, an empty one reported", "Home", wifi(""), ""},
        {"another network", "Home", wifi("Cafe"), ""},
        {"any network", "", wifi("Cafe"), "Autotransfer to NAS: joined Cafe"},
        {"any network, no name", "", wifi(nullptr), "Autotransfer to NAS: joined a Wi-Fi network"},
        {"cellular", "", {NetKind::cellular, std::nullopt, std::nullopt}, ""},
        {"wired", "", {NetKind::other, std::nullopt, std::nullopt}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each row keeps the cooldown and the network of one row from deciding the
        // next.
        AutoRig rig;
        // Not requiring Wi-Fi, so that only the trigger decides.
        rig.startWith({rule("w", AutoTrigger::wifi,
                            {.ssid = QString::fromUtf8(c.ruleSsid), .requiresWifi = false})});
        // Setting the status announces nothing by itself, because the fake's watch() drops its
        // callback. The refresh below makes the network service read the new value and pass it on.
        rig.net->status = c.joined;
        runSync(rig.network->refresh());
        test::drainEvents();
        EXPECT_EQ(rig.events, c.event.isEmpty() ? QStringList{} : QStringList{c.event});
        EXPECT_EQ(rig.runs.size(), c.event.isEmpty() ? 0 : 1);
    }
}

TEST(AutoTransfer, GatesInOrderWithTheirLines) {
    struct Case {
        const char *what;
        // In the cooldown row this runs after the first firing; in the other rows it runs before
        // the service is configured.
        std::function<void(AutoRig &)> setUp; // before the second schedule check
        AutoTransferRule::Changes rule;
        QStringList lines; // of the second check
        int runs;          // in all
    };
    // The rule's id is "d", but log lines quote its label, here "Daily".
    const QString firing = R"(INFO firing "Daily" -> NAS (scheduled daily run))";
    // A stop by the cooldown leaves no log line, so the first row expects an empty list, and its
    // one run is the earlier firing. The other stops each leave exactly one line. The last two of
    // them are warnings that do not name the rule.
    const QList<Case> cases{
        {"fired 100 s ago", [](AutoRig &rig) { rig.clock.advance(100s); }, {}, {}, 1},
        {"a transfer running", [](AutoRig &rig) { rig.transferRunning = true; }, {},
         {R"(DEBUG rule "Daily" skipped: a transfer is running)"}, 0},
        {"not on Wi-Fi", [](AutoRig &rig) { rig.net->status = {NetKind::cellular, std::nullopt, std::nullopt}; }, {},
         {R"(DEBUG rule "Daily" skipped: not on Wi-Fi)"}, 0},
        {"Wi-Fi not required, on cellular",
         [](AutoRig &rig) { rig.net->status = {NetKind::cellular, std::nullopt, std::nullopt}; },
         {.requiresWifi = false}, {firing}, 1},
        {"not charging", [](AutoRig &rig) { rig.battery.current = BatteryState::discharging; },
         {.requiresCharging = true}, {R"(DEBUG rule "Daily" skipped: not charging)"}, 0},
        {"full counts as charging", [](AutoRig &rig) { rig.battery.current = BatteryState::full; },
         {.requiresCharging = true}, {firing}, 1},
        {"no photo access", [](AutoRig &rig) { rig.library.setPermission(photolib::PermissionState::denied); }, {},
         {"WARN rule skipped: no photo library access"}, 0},
        {"destination gone", [](AutoRig &rig) { rig.targets.clear(); }, {},
         {"WARN rule points at a target that no longer exists"}, 0},
        {"all pass", [](AutoRig &) {}, {}, {firing}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AutoRig rig;
        const AutoTransferRule daily = rule("d", AutoTrigger::schedule, c.rule);
        // A first firing, for the cooldown row; the others start from a rule that
        // has not fired (and whose runner does not mark it).
        const bool cooldownRow = QString::fromUtf8(c.what).startsWith("fired");
        // With an error set, the runner throws before it reaches ruleRan, so the rule keeps no
        // record of a run. The cooldown row needs the opposite: a first run that succeeds.
        rig.runnerError = cooldownRow ? QString() : QStringLiteral("not marked");
        if (cooldownRow) {
            rig.startWith({daily});
            runSync(rig.service->evaluateSchedules());
            ASSERT_EQ(rig.runs.size(), 1);
            // Due again by its own record: only the cooldown holds it.
            rig.service->ruleRan(daily.id(), Timestamp::fromMs(0));
        }
        // This must come before startWith for the ordinary rows: startWith hands over rig.targets,
        // so a list emptied later would not be the one given to configure.
        c.setUp(rig);
        if (!cooldownRow)
            rig.startWith({daily});
        // Drops the lines from the start and from the cooldown row's first firing, leaving only
        // those of the check below.
        Log::instance().clear();
        runSync(rig.service->evaluateSchedules());
        test::drainEvents();
        QStringList lines = AutoRig::autoLines();
        // Rows that fire outside the cooldown case end in the rig's deliberate runner error. Its
        // line is a side effect of the set-up, not of a gate, so it is taken out before comparing.
        lines.removeAll(R"(WARN rule "Daily" failed: not marked)");
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(rig.runs.size(), c.runs);
        // A firing is announced once, even when its runner then throws, and a rule stopped at a
        // gate is not announced. So events and runs have the same count.
        EXPECT_EQ(rig.events.size(), c.runs);
        if (c.runs == 1 && !cooldownRow) {
            EXPECT_EQ(rig.events.value(0), "Autotransfer to NAS: scheduled daily run");
        }
    }
}

// The second check comes 5 s after the stop, while the gates test shows that a rule is still held
// 100 s after a firing. If a stop at the Wi-Fi gate started the cooldown, this run would be
// missing.
TEST(AutoTransfer, AGateStopDoesNotStartTheCooldown) {
    AutoRig rig;
    rig.runnerError = QStringLiteral("not marked");
    rig.net->status = {NetKind::cellular, std::nullopt, std::nullopt};
    rig.startWith({rule("d", AutoTrigger::schedule)});
    runSync(rig.service->evaluateSchedules());
    EXPECT_TRUE(rig.runs.isEmpty());
    // There is no refresh after this change: the gate has to take its own reading when the rule is
    // checked, or it would still see cellular.
    rig.net->status = wifi("Home");
    rig.clock.advance(5s);
    runSync(rig.service->evaluateSchedules());
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"d -> NAS"});
}

TEST(AutoTransfer, AJoinWhoseReadingAnnouncesWifiFiresOnce) {
    AutoRig rig;
    // A deferred reading yields to the event loop before it answers. That opens the gap in which a
    // second announcement can arrive while the first firing is still waiting.
    rig.net->deferred = true;
    rig.startWith({rule("w", AutoTrigger::wifi)});
    // Gate 3 reads the network again, which announces Wi-Fi again while the first
    // firing is still between its gates.
    runSync(rig.network->refresh());
    ASSERT_TRUE(test::processEventsUntil([&] { return !rig.runs.isEmpty(); }));
    // Waiting for the first run is not enough, since a duplicate would come later; this gives it
    // the chance to show up.
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"w -> NAS"});
    EXPECT_GE(rig.net->reads, 2) << "the gate read the network afresh";
}

TEST(AutoTransfer, ChargingTriggersAndTheChargingCondition) {
    AutoRig rig;
    rig.net->status = {NetKind::other, std::nullopt, std::nullopt}; // wired: no Wi-Fi trigger
    rig.startWith({rule("c", AutoTrigger::charging, {.requiresWifi = false}),
                   rule("w", AutoTrigger::wifi, {.requiresCharging = true})});
    EXPECT_TRUE(rig.service->watching().battery);
    // Two rules need the battery, one as trigger and one as condition, but the source is watched
    // once.
    EXPECT_EQ(rig.battery.watches, 1);

    // The Wi-Fi rule is watched for its condition only: battery changes do not fire it.
    rig.battery.set(BatteryState::charging);
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"c -> NAS"});
    EXPECT_EQ(rig.events, QStringList{"Autotransfer to NAS: plugged in"});

    // Clears the cooldown from the first plug-in. The step through discharging then makes full
    // arrive as a new plug-in rather than as a change from charging.
    rig.clock.advance(AutoTransferService::kCooldown);
    rig.battery.set(BatteryState::discharging);
    rig.battery.set(BatteryState::full); // full counts as plugged in
    test::drainEvents();
    EXPECT_EQ(rig.runs, (QStringList{"c -> NAS", "c -> NAS"}));

    // Its Wi-Fi trigger checks the charging gate.
    rig.battery.set(BatteryState::discharging);
    Log::instance().clear();
    // This join does meet the Wi-Fi rule's trigger, so the only thing that can hold it is the
    // missing charger. The log line below confirms that the rule was tried and stopped there.
    rig.net->status = wifi("Home");
    runSync(rig.network->refresh());
    test::drainEvents();
    EXPECT_EQ(rig.runs.size(), 2);
    EXPECT_EQ(AutoRig::autoLines(), QStringList{R"(DEBUG rule "On any Wi-Fi network" skipped: not charging)"});
}

TEST(AutoTransfer, LibraryChangesSettleForSixSeconds) {
    AutoRig rig;
    rig.startWith({rule("i", AutoTrigger::instant)});
    EXPECT_TRUE(rig.service->watching().library);
    // Changes come at 0, 2 and 4 s, and the loop leaves the clock at 6 s. Each change restarts the
    // wait: the check at 9.9 s is 5.9 s after the last one, and the run is due at 10 s.
    for (int i = 0; i < 3; ++i) {
        rig.library.emitChanged();
        rig.clock.advance(2s);
    }
    // The last change came 2 s ago.
    rig.clock.advance(3900ms);
    EXPECT_TRUE(rig.runs.isEmpty());
    rig.clock.advance(100ms);
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"i -> NAS"});
    EXPECT_EQ(rig.events, QStringList{"Autotransfer to NAS: new media captured"});
}

TEST(AutoTransfer, ScheduleRulesFollowTheirLastRun) {
    {
        SCOPED_TRACE("never run: due at the first check, 60 s after the start");
        AutoRig rig;
        rig.startWith({rule("d", AutoTrigger::schedule)});
        rig.clock.advance(59s);
        EXPECT_TRUE(rig.runs.isEmpty());
        rig.clock.advance(1s);
        test::drainEvents();
        EXPECT_EQ(rig.runs, QStringList{"d -> NAS"});

        // The runner marked it: 23 h later it is not due; 24 h after the run it is.
        rig.clock.advance(23h);
        test::drainEvents();
        EXPECT_EQ(rig.runs.size(), 1);
        // The first run was marked at 60 s on the clock, and this hour ends exactly 24 h after it.
        // An interval that has just elapsed therefore counts as due.
        rig.clock.advance(1h);
        test::drainEvents();
        EXPECT_EQ(rig.runs.size(), 2);
        EXPECT_EQ(rig.events.value(1), "Autotransfer to NAS: scheduled daily run");
    }
    {
        SCOPED_TRACE("never run: due at once back in the foreground");
        AutoRig rig;
        rig.startWith({rule("h", AutoTrigger::schedule, {.interval = ScheduleInterval::hourly}),
                       rule("w", AutoTrigger::wifi, {.ssid = QStringLiteral("Home")})});
        // The clock has not moved, so no periodic check can have fired these rules. The Wi-Fi rule
        // matches because the rig starts on the network "Home".
        rig.service->evaluateAllOnResume();
        test::drainEvents();
        // Both lists are sorted because the test does not fix which of the two rules fires first.
        rig.runs.sort();
        rig.events.sort();
        EXPECT_EQ(rig.runs, (QStringList{"h -> NAS", "w -> NAS"}));
        EXPECT_EQ(rig.events, (QStringList{"Autotransfer to NAS: joined Home",
                                           "Autotransfer to NAS: scheduled hourly run"}));
    }
    {
        SCOPED_TRACE("a weekly rule run six days ago");
        AutoRig rig;
        // Timestamps are in microseconds. Six days are 518,400,000,000 of them, more than a 32-bit
        // int holds, so the LL suffix makes the whole product 64-bit.
        const Timestamp sixDaysAgo = Timestamp::fromUs(rig.clock.now().us - 6LL * 24 * 3600 * 1'000'000);
        rig.startWith({rule("wk", AutoTrigger::schedule,
                            {.interval = ScheduleInterval::weekly, .lastRunAt = sixDaysAgo})});
        rig.clock.advance(23h);
        test::drainEvents();
        EXPECT_TRUE(rig.runs.isEmpty());
        // Six days plus 23 h was still short of a week; this hour makes it exactly seven days.
        rig.clock.advance(1h);
        test::drainEvents();
        EXPECT_EQ(rig.runs, QStringList{"wk -> NAS"});
    }
}

TEST(AutoTransfer, PlacesByDistance) {
    // Latitude comes first, so this is one degree northwards. The same figure serves below to turn
    // metres into degrees.
    EXPECT_NEAR(distanceMeters({0, 0}, {1, 0}), 111'319.49, 0.01);
    EXPECT_NEAR(distanceMeters({48.0, 11.0}, {48.0, 11.0}), 0.0, 1e-9);

    AutoRig rig;
    rig.startWith({rule("p", AutoTrigger::location,
                        {.latitude = 48.0, .longitude = 11.0, .radiusMeters = 150, .placeName = QStringLiteral("Office")}),
                   rule("q", AutoTrigger::location, {.latitude = 10.0, .longitude = 10.0, .radiusMeters = 150})});
    test::drainEvents();
    // Two location rules share one position watch.
    EXPECT_EQ(rig.location.starts, 1);
    // About 0.0009 degrees of latitude. Added to 48.0 it gives a point 100 m from the office,
    // inside its 150 m radius; doubled, it gives one outside.
    const double hundredMeters = 100.0 / 111'319.49;
    rig.location.move({48.0 + hundredMeters, 11.0});
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"p -> NAS"});
    EXPECT_EQ(rig.events, QStringList{"Autotransfer to NAS: arrived at Office"});
    // A fix a minute later is within the cooldown.
    rig.clock.advance(60s);
    rig.location.move({48.0, 11.0});
    test::drainEvents();
    EXPECT_EQ(rig.runs.size(), 1);
    // 200 m away is outside; the place without a name is "a saved place".
    rig.clock.advance(AutoTransferService::kCooldown);
    rig.location.move({48.0 + 2 * hundredMeters, 11.0});
    // Along a parallel a degree is shorter, by a factor of about 0.985 at latitude 10, so this
    // point is some 98 m away and inside the radius.
    rig.location.move({10.0, 10.0 + hundredMeters});
    // A position that is not a number must match no place; the final count of two runs covers
    // this.
    rig.location.move({std::nan(""), 11.0});
    test::drainEvents();
    EXPECT_EQ(rig.events.value(1), "Autotransfer to NAS: arrived at a saved place");
    EXPECT_EQ(rig.runs.size(), 2);
}

TEST(AutoTransfer, LocationRefusedOrFailing) {
    struct Case {
        const char *what;
        LocationPermission answer;
        QString failure;
        QString line;
        int startsAfterRestart;
    };
    // The number of starts follows from the fake. A refusal is stored as the permission before the
    // throw, so the service can see it and does not ask again. The failure throws earlier and
    // leaves the permission undetermined, so the restart tries once more.
    const QList<Case> cases{
        {"refused", LocationPermission::deniedForever, {}, "WARN location trigger needs location permission", 1},
        {"no service", LocationPermission::granted, "org.freedesktop.DBus.Error.ServiceUnknown",
         "WARN could not start location watch: org.freedesktop.DBus.Error.ServiceUnknown", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AutoRig rig;
        rig.location.answer = c.answer;
        rig.location.failure = c.failure;
        const AutoTransferRule place = rule("p", AutoTrigger::location);
        rig.startWith({place, rule("d", AutoTrigger::schedule)});
        test::drainEvents();
        EXPECT_TRUE(AutoRig::autoLines().contains(c.line)) << AutoRig::autoLines().join(" | ").toStdString();
        // The other watchers run on.
        rig.clock.advance(AutoTransferService::kScheduleCheck);
        test::drainEvents();
        // The location watch failed during the start, yet the schedule rule in the same
        // configuration still gets its check.
        EXPECT_EQ(rig.runs, QStringList{"d -> NAS"});
        // A refusal holds: the next restart does not ask again.
        rig.service->configure({place}, rig.targets);
        test::drainEvents();
        EXPECT_EQ(rig.location.starts, c.startsAfterRestart);
    }
}

TEST(AutoTransfer, StartsOnceAndKeepsOnlyTheWatchersInUse) {
    AutoRig rig;
    const QList<AutoTransferRule> all{rule("w", AutoTrigger::wifi), rule("d", AutoTrigger::schedule),
                                      rule("i", AutoTrigger::instant), rule("c", AutoTrigger::charging),
                                      rule("p", AutoTrigger::location), rule("off", AutoTrigger::wifi, {.enabled = false})};
    rig.startWith(all);
    // A second start must change nothing: one "watching" line is expected, not two. It counts five
    // rules because the disabled one is left out.
    runSync(rig.service->start());
    EXPECT_EQ(AutoRig::autoLines(), QStringList{"INFO autotransfer watching 5 rule(s)"});
    const AutoTransferService::Watching everything{true, true, true, true, true};
    EXPECT_EQ(rig.service->watching(), everything);

    // Only a Wi-Fi rule left: its network watch; the library, once watched, stays.
    rig.service->configure({rule("w", AutoTrigger::wifi)}, rig.targets);
    const AutoTransferService::Watching wifiOnly{.network = true, .library = true};
    EXPECT_EQ(rig.service->watching(), wifiOnly);
    EXPECT_EQ(rig.location.stops, 1);

    // No enabled rule: nothing is watched, no timer is left.
    rig.service->configure({rule("off", AutoTrigger::schedule, {.enabled = false})}, rig.targets);
    // The library watch that outlived the previous change is gone as well: it stays only while
    // some rule is enabled.
    EXPECT_EQ(rig.service->watching(), AutoTransferService::Watching{});
    EXPECT_EQ(rig.clock.pendingTimers(), 0);
    // Prods the sources and lets an hour pass, to show that the cleared watchers really have no
    // effect and are not just reported as off.
    rig.library.emitChanged();
    runSync(rig.network->refresh());
    rig.battery.set(BatteryState::charging);
    rig.clock.advance(1h);
    test::drainEvents();
    EXPECT_TRUE(rig.runs.isEmpty());
}

TEST(AutoTransfer, ConfigureBeforeStartOnlyKeepsTheLists) {
    AutoRig rig;
    rig.service->configure(QStringLiteral("Desk"), {rule("d", AutoTrigger::schedule)}, rig.targets);
    EXPECT_EQ(rig.service->watching(), AutoTransferService::Watching{});
    // Longer than the 60 s to a first check, so a timer set by configure alone would have fired by
    // now.
    rig.clock.advance(2min);
    EXPECT_TRUE(rig.runs.isEmpty());
    runSync(rig.service->start());
    // The first check is counted from the start, not from configure, and uses the lists handed
    // over earlier.
    rig.clock.advance(1min);
    test::drainEvents();
    EXPECT_EQ(rig.runs, QStringList{"d -> NAS"});
}

// The runner throws before marking the rule, so nothing but the cooldown can hold it. The cooldown
// must therefore begin with the firing and not with a successful run; otherwise each new reading
// would repeat the failure.
TEST(AutoTransfer, ARunnerErrorIsLoggedAndTheCooldownHolds) {
    AutoRig rig;
    rig.runnerError = QStringLiteral("A transfer is already running");
    rig.startWith({rule("w", AutoTrigger::wifi)});
    runSync(rig.network->refresh());
    test::drainEvents();
    EXPECT_EQ(rig.runs.size(), 1);
    EXPECT_TRUE(AutoRig::autoLines().contains(R"(WARN rule "On any Wi-Fi network" failed: A transfer is already running)"))
        << AutoRig::autoLines().join(" | ").toStdString();
    rig.clock.advance(10s);
    // The network is unchanged, but a refresh still announces it, as the third one shows by
    // firing. The missing run here is thus the work of the cooldown, not of a missing
    // announcement.
    runSync(rig.network->refresh());
    test::drainEvents();
    EXPECT_EQ(rig.runs.size(), 1);
    rig.clock.advance(AutoTransferService::kCooldown);
    runSync(rig.network->refresh());
    test::drainEvents();
    EXPECT_EQ(rig.runs.size(), 2);
}

} // namespace
} // namespace mv
