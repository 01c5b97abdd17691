/*
 * Tests the list of auto-transfer rules: which body it shows, its texts, and what switching or
 * deleting a rule sets off. A Rig wires an in-memory store, a RulesController and RuleListActions
 * to recording fakes. An action saves the changed list through the controller and, once that
 * succeeds, passes it to the transfer service and the scheduler; a failed save ends in a log entry
 * and a failed signal instead.
 */
#include "../../startup/startup_fakes.h"

#include "app/core/log.h"
#include "app/services/service_interfaces.h"
#include "app/state/settings/rule_list.h"
#include "app/state/settings/rules_controller.h"

#include "mv_test/async.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mv {
namespace {

using test::runSync;

TransferTarget target(const QString &name) { return TransferTarget::blank(TargetKind::sftp).copyWith({.name = name}); }

AutoTransferRule rule(const QString &targetId, AutoTrigger trigger, bool enabled) {
    return AutoTransferRule::blank(targetId).copyWith({.enabled = enabled, .trigger = trigger});
}

struct Store {
    QList<AutoTransferRule> rules;
    bool failSave = false;
};

QCoro::Task<QList<AutoTransferRule>> loadRules(Store *store) {
    QList<AutoTransferRule> rules = store->rules;
    co_return rules;
}
QCoro::Task<> saveRules(Store *store, QList<AutoTransferRule> rules) {
    // Thrown before the assignment, so a failed save leaves the stored rules as they were. The
    // coroutine keeps the exception and rethrows it to whoever awaits the task.
    if (store->failSave)
        throw std::runtime_error("disk full");
    store->rules = rules;
    co_return;
}

// The service and the scheduler in their slots, over a controller on `store`.
struct Rig {
    // Order matters: members are built top to bottom and destroyed in reverse, so the store and
    // the call list come before the fakes and the controller that use them. The lambdas capture
    // this, so a Rig must stay where it was built.
    Store store;
    test::Calls calls;
    test::RecordingAutoTransfer service{calls};
    test::RecordingScheduler scheduler{calls};
    RulesController rules{{.load = [this] { return loadRules(&store); },
                           .save = [this](QList<AutoTransferRule> r) { return saveRules(&store, r); }}};
    QList<TransferTarget> targets{target("NAS")};
    RuleListActions actions{rules, [this] { return targets; }};

    explicit Rig(QList<AutoTransferRule> initial) {
        store.rules = std::move(initial);
        autoTransferSlot() = &service;
        backgroundSchedulerSlot() = &scheduler;
        runSync(rules.load());
    }
    ~Rig() {
        // The slots hold plain pointers to members of this object, so they are emptied before
        // those members are destroyed.
        autoTransferSlot() = nullptr;
        backgroundSchedulerSlot() = nullptr;
    }
};

TEST(RuleList, BodyAndActiveCountFollowBothLists) {
    const TransferTarget nas = target("NAS");
    const AutoTransferRule on = rule(nas.id(), AutoTrigger::wifi, true);
    const AutoTransferRule off = rule(nas.id(), AutoTrigger::schedule, false);
    // A missing destination outranks the rules: the first case has two rules and still gets
    // noDestination, though they are counted as usual.
    const struct {
        QList<TransferTarget> targets;
        QList<AutoTransferRule> rules;
        RuleListBody body;
        QString active;
    } cases[] = {
        {{}, {on, off}, RuleListBody::noDestination, "1 of 2 active"},
        {{nas}, {}, RuleListBody::noRules, "0 of 0 active"},
        {{nas}, {on, off}, RuleListBody::rules, "1 of 2 active"},
        {{nas}, {on, on.copyWith({})}, RuleListBody::rules, "2 of 2 active"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ruleListBody(c.rules, c.targets), c.body);
        EXPECT_EQ(activeRulesText(c.rules), c.active);
    }
    // Matched by id and not by position: the unrelated first target is passed over.
    EXPECT_EQ(ruleTarget(on, {target("Other"), nas})->name(), "NAS");
    EXPECT_EQ(ruleTarget(rule("deleted", AutoTrigger::wifi, true), {nas}), std::nullopt);
}

TEST(RuleList, LastRunInLocalTime) {
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Further down old is just
    // compared with null, to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2024-07-01 20:05:30 UTC is 22:05 in summer time in Berlin; January is an hour less.
    EXPECT_EQ(lastRunText(Timestamp::fromMs(1'719'864'330'000)), QStringLiteral("01/07/2024 \u00B7 22:05"));
    // This is 23:00 UTC on the first of the month, midnight in Berlin, so the day moves on as
    // well.
    EXPECT_EQ(lastRunText(Timestamp::fromMs(1'704'150'000'000)), QStringLiteral("02/01/2024 \u00B7 00:00"));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(RuleList, SwitchAndDeleteStoreThenHandTheListOn) {
    const QString nas = target("NAS").id();
    const AutoTransferRule schedule = rule(nas, AutoTrigger::schedule, true);
    const AutoTransferRule wifi = rule(nas, AutoTrigger::wifi, true);
    Rig rig({schedule, wifi});

    // The last enabled schedule rule switched off: the background task goes.
    runSync(rig.actions.setEnabled(schedule, false));
    // Switching off keeps the rule in the list, at its place and with its id.
    ASSERT_EQ(rig.store.rules.size(), 2);
    EXPECT_FALSE(rig.store.rules[0].enabled());
    EXPECT_EQ(rig.store.rules[0].id(), schedule.id());
    ASSERT_EQ(rig.service.configured.size(), 1);
    EXPECT_EQ(rig.service.configured.last(), rig.store.rules);
    EXPECT_EQ(rig.calls.filter("scheduler."), QStringList({"scheduler.sync enabled=0 allWifi=1"}));

    runSync(rig.actions.remove(wifi.id()));
    EXPECT_EQ(rig.store.rules, QList<AutoTransferRule>({schedule.copyWith({.enabled = false})}));
    EXPECT_EQ(rig.service.configured.last(), rig.store.rules);
    // A delete syncs the scheduler again, even though the removed rule had the Wi-Fi trigger.
    EXPECT_EQ(rig.calls.filter("scheduler.").size(), 2);
}

TEST(RuleList, AFailedSaveIsLoggedAndAnnounced) {
    const AutoTransferRule r = rule(target("NAS").id(), AutoTrigger::wifi, true);
    Rig rig({r});
    rig.store.failSave = true;
    QStringList failed;
    QObject::connect(&rig.actions, &RuleListActions::failed, [&](const QString &m) { failed << m; });

    // The action handles the save error itself; if it let the exception out, runSync would rethrow
    // it here and fail the test.
    runSync(rig.actions.remove(r.id()));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0], "Could not save the rules: disk full");
    const LogEntry last = Log::instance().entries().last();
    EXPECT_EQ(last.level, LogLevel::warn);
    EXPECT_EQ(last.tag, "auto");
    EXPECT_TRUE(last.message.contains("disk full"));
    EXPECT_TRUE(rig.service.configured.isEmpty()) << "nothing handed on after a failed save";
    EXPECT_EQ(rig.store.rules, QList<AutoTransferRule>({r}));
}

} // namespace
} // namespace mv
