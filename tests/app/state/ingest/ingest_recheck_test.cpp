// The background re-check: when jobs fall due, the timers on the fake clock, and the
// notification a pass raises, shown through a notification daemon mocked on a
// private session bus.

#include "app/core/log.h"
#include "app/services/platform/notifications.h"

#include "ingest_rig.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/log_lines.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using namespace std::chrono_literals;
using test::runSync;

namespace {

const QString kNotify = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");

Timestamp localTime(int month, int day, int hour, int minute) {
    return Timestamp::fromMs(QDateTime(QDate(2026, month, day), QTime(hour, minute)).toMSecsSinceEpoch());
}

QCoro::Task<> startAndNote(IngestController *controller, IngestStartRequest request, bool *done) {
    QCoro::Task<> running = controller->start(std::move(request));
    co_await std::move(running);
    *done = true;
}

int rechecks() {
    int n = 0;
    for (const QString &m : test::logMessages(QStringLiteral("ingest"), LogLevel::info))
        if (m.startsWith(QStringLiteral("re-verified ")))
            ++n;
    return n;
}

class RecheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.tmp.isValid());
        Log::instance().clear();
    }
    IngestController &ctl() { return rig.controller(); }

    // A finished ingest of `count` files to a folder and the remote "nas", re-checked
    // every `days`.
    QString finishedJob(int count, int days, const QString &card = QStringLiteral("card")) {
        const QList<IngestFile> files = test::makeCard(rig.tmp.filePath(card), count, 32 * 1024);
        if (rig.targets.isEmpty())
            rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas"))};
        IngestStartRequest request;
        request.conflict = ConflictRule::rename;
        request.destinations = {DestinationPlan::forFolder(rig.tmp.filePath("out-" + card), QString()),
                                DestinationPlan::forTarget(rig.targets[0], card, false)};
        request.files = files;
        request.keepStructure = true;
        request.source = rig.cardSource(std::make_shared<test::HeldBackend>(rig.tmp.filePath(card)));
        request.source.name = card.toUpper();
        runSync(ctl().start(request), 3min);
        const QString id = ctl().state()->progress->jobId;
        runSync(ctl().setRecheck(id, days));
        return id;
    }

    test::IngestRig rig;
};

// The 30-day example: due from 1 July 10:00; re-checked at 10:05, next due 31 July 10:05.
// Running and cancelled jobs never fall due.
TEST_F(RecheckTest, JobsFallDueAfterTheirInterval) {
    rig.clock.setNow(localTime(6, 1, 10, 0));
    const QString id = finishedJob(2, 30);
    ASSERT_EQ(rig.load(id).record.finishedAt, localTime(6, 1, 10, 0));

    const auto passAt = [&](Timestamp at) {
        rig.clock.setNow(at);
        const int before = rechecks();
        runSync(ctl().runDueRechecks());
        return rechecks() - before;
    };
    EXPECT_EQ(passAt(localTime(7, 1, 9, 59)), 0);
    EXPECT_EQ(passAt(localTime(7, 1, 10, 5)), 1);
    EXPECT_EQ(rig.load(id).record.reverifiedAt, localTime(7, 1, 10, 5));
    EXPECT_EQ(passAt(localTime(7, 31, 10, 4)), 0);
    EXPECT_EQ(passAt(localTime(7, 31, 10, 5)), 1);

    for (const char *status : {"running", "cancelled"}) {
        SCOPED_TRACE(status);
        runSync(rig.store->setStatus(id, QString::fromLatin1(status)));
        EXPECT_EQ(passAt(localTime(12, 1, 10, 0)), 0);
    }
}

// The first pass a minute after start-up, then every 6 h; a second start keeps one
// periodic timer but adds a one-shot; nothing fires after dispose.
TEST_F(RecheckTest, PassesRunOnTheClock) {
    const auto settled = [&] {
        return test::processEventsUntil([&] { return rig.counting->jobsAnswered == rig.counting->jobsCalls; });
    };
    ctl().startRecheckSchedule();
    test::drainEvents();
    ASSERT_TRUE(settled());
    const int base = rig.counting->jobsCalls; // the start-up sweep lists no jobs without spool folders
    ctl().startRecheckSchedule();
    const auto passesAfter = [&](std::chrono::milliseconds by) {
        rig.clock.advance(by);
        test::drainEvents();
        EXPECT_TRUE(settled());
        return rig.counting->jobsCalls - base;
    };
    EXPECT_EQ(passesAfter(59s), 0);
    EXPECT_EQ(passesAfter(1s), 2) << "two one-shots";
    EXPECT_EQ(passesAfter(6h - 61s), 2);
    EXPECT_EQ(passesAfter(1s), 3) << "one periodic timer";
    EXPECT_EQ(passesAfter(6h), 4);
    ctl().startRecheckSchedule();
    ctl().dispose();
    EXPECT_EQ(passesAfter(7h), 4) << "none after dispose";
}

// A pass that meets a running ingest stops; an offline destination raises nothing,
// stamps nothing and stays due.
TEST_F(RecheckTest, BusyAndOfflinePassesLeaveJobsDue) {
    rig.clock.setNow(localTime(3, 1, 8, 0));
    const QString id = finishedJob(2, 1);
    rig.clock.setNow(localTime(3, 5, 8, 0));

    test::Latch gate;
    auto held = rig.backend();
    held->gate = &gate;
    IngestStartRequest request;
    request.destinations = {DestinationPlan::forFolder(rig.tmp.filePath("busy"), QString())};
    request.files = test::makeCard(rig.tmp.filePath("card"), 1, 1024);
    request.source = rig.cardSource(held);
    bool runDone = false;
    launch(startAndNote(&ctl(), request, &runDone));
    ASSERT_TRUE(test::processEventsUntil([&] { return gate.waiting() > 0; }));
    runSync(ctl().runDueRechecks());
    EXPECT_EQ(rechecks(), 0) << "the pass stopped at the running ingest";
    gate.open();
    ASSERT_TRUE(test::processEventsUntil([&] { return runDone; }, 60s));

    const std::optional<Timestamp> before = rig.load(id).record.reverifiedAt;
    rig.script.refuseConnect = true;
    // The folder copies are fine; only the remote's could not be checked.
    runSync(ctl().runDueRechecks());
    EXPECT_EQ(rechecks(), 1);
    EXPECT_TRUE(rig.notes.isEmpty());
    EXPECT_EQ(rig.load(id).record.reverifiedAt, rig.clock.now()) << "the folder copies were checked";

    // Only the offline destination: nothing checked, nothing stamped, due again.
    rig.clock.setNow(localTime(3, 9, 8, 0));
    ASSERT_EQ(rig.targets.size(), 1);
    const TransferTarget nas = rig.targets[0];
    const QList<IngestFile> files2 = test::makeCard(rig.tmp.filePath("card2"), 2, 1024);
    rig.script.refuseConnect = false;
    IngestStartRequest r;
    r.destinations = {DestinationPlan::forTarget(nas, QStringLiteral("r"), false)};
    r.files = files2;
    r.keepStructure = true;
    r.source = rig.cardSource(std::make_shared<test::HeldBackend>(rig.tmp.filePath("card2")));
    runSync(ctl().start(r));
    ASSERT_TRUE(ctl().state() && ctl().state()->progress);
    const QString remoteOnly = ctl().state()->progress->jobId;
    ASSERT_FALSE(remoteOnly.isEmpty());
    runSync(ctl().setRecheck(remoteOnly, 1));
    runSync(rig.store->setReverify(id, ReverifyChange{std::nullopt, true, std::nullopt}));
    rig.clock.setNow(localTime(3, 20, 8, 0));
    rig.script.refuseConnect = true;
    for (int pass = 0; pass < 2; ++pass) {
        runSync(ctl().runDueRechecks());
        EXPECT_FALSE(rig.load(remoteOnly).record.reverifiedAt.has_value());
    }
    EXPECT_EQ(rechecks(), 3) << "due again on the next pass";
    EXPECT_TRUE(rig.notes.isEmpty());
    Q_UNUSED(before);
}

// Three due jobs, the second with a changed copy: one notification, through the
// desktop's notification service.
TEST_F(RecheckTest, ChangedCopiesRaiseOneNotification) {
    test::DBusMock daemon(kNotify, {"--template", "notification_daemon"});
    ASSERT_TRUE(daemon.started);
    auto notifications = std::make_shared<Notifications>(QDBusConnection::sessionBus(), rig.clock);
    ASSERT_TRUE(runSync(notifications->requestPermission(), 60s));
    rig.notifyOverride = [notifications](QString title, QString body) {
        return notifications->showMessage(std::move(title), std::move(body));
    };

    rig.clock.setNow(localTime(5, 1, 12, 0));
    const QString third = finishedJob(2, 7, QStringLiteral("c"));
    rig.clock.advance(1min);
    const QString second = finishedJob(3, 7, QStringLiteral("b"));
    rig.clock.advance(1min);
    const QString first = finishedJob(2, 7, QStringLiteral("a"));
    Q_UNUSED(first);
    Q_UNUSED(third);
    // One copy of the second job changed at the remote.
    const SavedIngest saved = rig.load(second);
    const std::optional<QString> written = saved.items.value({1, rig.targets[0].id()}).writtenPath;
    ASSERT_TRUE(written.has_value());
    QFile f(rig.remoteRoot + "/nas/" + *written);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("tampered");
    f.close();

    rig.clock.setNow(localTime(5, 20, 12, 0));
    runSync(ctl().runDueRechecks());
    EXPECT_EQ(rechecks(), 3);
    const QList<QVariantList> calls = daemon.calls(kNotifyPath, QStringLiteral("Notify"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].value(3).toString(), QStringLiteral("Copies from B have changed"));
    EXPECT_EQ(calls[0].value(4).toString(),
              QStringLiteral("1 of 6 no longer match what was copied. Open the report in Murnavelle to rewrite them."));
}

} // namespace
