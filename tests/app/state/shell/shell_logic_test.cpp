// The shell's logic without a screen: the intro's timing, the return to the
// foreground and the job as the shell reads it.

#include "app/services/service_interfaces.h"
#include "app/state/common/app_providers.h"
#include "app/state/shell/foreground.h"
#include "app/state/shell/intro_sequence.h"
#include "app/state/shell/shell_job.h"

#include "mv_test/fake_clock.h"
#include "mv_test/latch.h"

#include <gtest/gtest.h>

#include <optional>

using namespace mv;
using namespace mv::test;
using std::chrono::milliseconds;

namespace {

// Times are in milliseconds from the start of the run, and an empty one means the signal never
// came. dismissedAt keeps only the latest emission, so dismissals is what shows a second one.
struct SequenceRun {
    std::optional<std::int64_t> readyAt, dismissedAt;
    int dismissals = 0;
};

// Runs the sequence for 25 s: the start-up settles at `settleAt`, the user taps at
// `tapAt` (each when given).
SequenceRun runSequence(std::optional<int> settleAt, std::optional<int> tapAt)
{
    FakeClock clock;
    // Later readings have this one subtracted, so the expected times hold whatever value the fake
    // clock starts at.
    const std::int64_t start = clock.monotonicMs();
    // The sequence gets both its readings and its timers from the same fake clock. Were one of
    // them real, the elapsed time and the timers would drift apart and the exact expectations
    // below would fail.
    IntroSequence seq([&] { return clock.monotonicMs(); },
                      [&](milliseconds d, QObject *ctx, std::function<void()> fn) {
                          return clock.schedule(d, ctx, std::move(fn));
                      });
    SequenceRun run;
    QObject::connect(&seq, &IntroSequence::readyChanged, [&] { run.readyAt = clock.monotonicMs() - start; });
    QObject::connect(&seq, &IntroSequence::introDismissed, [&] {
        ++run.dismissals;
        run.dismissedAt = clock.monotonicMs() - start;
    });
    // Events at t are delivered before the clock moves on to t + 50. A settle or tap time must
    // therefore be a multiple of 50 from 0 to 25000, because 420, say, would match no step and
    // never be delivered.
    for (int t = 0; t <= 25'000; t += 50) {
        if (settleAt && *settleAt == t) {
            seq.bootstrapped();
            seq.bootstrapped(); // a second report changes nothing
        }
        // When both fall on the same step, the start-up report comes before the tap.
        if (tapAt && *tapAt == t)
            seq.dismissIntro();
        clock.advance(milliseconds(50));
    }
    // By the end of the run the sequence must have come to rest: ready, with the intro gone.
    EXPECT_TRUE(seq.ready());
    EXPECT_FALSE(seq.showIntro());
    return run;
}

} // namespace

TEST(IntroSequence, ReadyNoSoonerThanTheMinimumThenDismissed)
{
    struct Case {
        const char *name;
        std::optional<int> settle, tap;
        std::int64_t ready, dismissed;
    };
    // Ready comes at the later of the settle time and 3000 ms, and the intro leaves 550 ms after
    // that unless a tap comes first. Settling at 400 gives 3000 and 3550, settling at 5000 gives
    // 5000 and 5550. A tap at 1000 dismisses at once but does not bring ready forward, which still
    // waits for 3000. The tap at 3200 falls in the gap between ready at 3000 and the dismissal due
    // at 3550.
    const Case cases[] = {
        {"settles at 0.4 s", 400, std::nullopt, 3000, 3550},
        {"settles at 5 s", 5000, std::nullopt, 5000, 5550},
        {"settles after 14 s", 20'000, std::nullopt, 20'000, 20'550},
        {"tap at 1 s, settles at 2 s", 2000, 1000, 3000, 1000},
        {"tap after ready", 400, 3200, 3000, 3200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SequenceRun run = runSequence(c.settle, c.tap);
        EXPECT_EQ(run.readyAt, c.ready);
        EXPECT_EQ(run.dismissedAt, c.dismissed);
        // A tap must also use up the automatic dismissal. The run goes on long after 3550 ms, so a
        // leftover timer would show here as a count of 2.
        EXPECT_EQ(run.dismissals, 1);
    }
}

// Destroys the sequence between the start-up report and the moment ready is due. At time 0 the 3 s
// minimum is still ahead, so the signal is outstanding when the object goes, and advancing 5 s
// passes the point where it would have fired.
TEST(IntroSequence, NothingFiresOnceTheShellIsGone)
{
    FakeClock clock;
    auto seq = std::make_unique<IntroSequence>([&] { return clock.monotonicMs(); },
                                               [&](milliseconds d, QObject *ctx, std::function<void()> fn) {
                                                   return clock.schedule(d, ctx, std::move(fn));
                                               });
    bool fired = false;
    QObject::connect(seq.get(), &IntroSequence::readyChanged, [&] { fired = true; });
    seq->bootstrapped();
    seq.reset();
    clock.advance(milliseconds(5000));
    EXPECT_FALSE(fired);
}

namespace {

// Only the evaluation on resume leaves a trace; the other calls do nothing. The list is held by
// reference, so it must outlive this object.
class RecordingAutoTransfer : public AutoTransferApi {
public:
    explicit RecordingAutoTransfer(QStringList &calls) : m_calls(calls) {}
    void setRunner(Runner) override {}
    void configure(QList<AutoTransferRule>, QList<TransferTarget>) override {}
    QCoro::Task<> start() override { co_return; }
    void ruleRan(QString, Timestamp) override {}
    QCoro::Task<> evaluateSchedules() override { co_return; }
    void evaluateAllOnResume() override { m_calls << "evaluate"; }

private:
    QStringList &m_calls;
};

// Notes its start, then suspends until the latch opens, and only then notes its end. The arguments
// are pointers copied into the coroutine frame, so the list and the latch must live until the
// coroutine has finished.
QCoro::Task<> heldRefresh(QStringList *calls, Latch *held)
{
    *calls << "refresh";
    Latch::Awaiter waiting = held->wait();
    co_await waiting;
    *calls << "refreshed";
}

} // namespace

TEST(ForegroundFollower, OnlyReturnsToTheForegroundResumeAndNothingWaits)
{
    AppLifecycle lifecycle;
    QStringList calls;
    Latch held; // the network reading never answers
    RecordingAutoTransfer autoTransfer(calls);
    // The follower's second callable captures this pointer by reference and reads it at each call,
    // which lets the test take the service away later without building a new follower.
    AutoTransferApi *slot = &autoTransfer;
    ForegroundFollower follower(lifecycle, {[&] { return heldRefresh(&calls, &held); }, [&] { return slot; }});
    int resumed = 0;
    QObject::connect(&lifecycle, &AppLifecycle::resumed, [&] { ++resumed; });

    // Before the window is first active nothing counts, and the first activation is the start.
    follower.setApplicationActive(false);
    follower.setApplicationActive(true);
    EXPECT_EQ(resumed, 0);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(follower.activatedOnce());

    // Active reported twice with no inactive between is not a return, so the count stays at 0.
    follower.setApplicationActive(true);
    EXPECT_EQ(resumed, 0) << "already active";
    follower.setApplicationActive(false);
    EXPECT_FALSE(lifecycle.active());
    follower.setApplicationActive(true);
    EXPECT_EQ(resumed, 1);
    // Both started, in order; the held reading holds nothing back.
    EXPECT_EQ(calls, (QStringList{"refresh", "evaluate"}));

    // With no automatic-transfer service the evaluation is skipped.
    slot = nullptr;
    // The second return starts another refresh although the first is still suspended on the latch.
    follower.setApplicationActive(false);
    follower.setApplicationActive(true);
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(calls, (QStringList{"refresh", "evaluate", "refresh"}));
    // Opening the latch lets both suspended refreshes run to their end, one for each return, hence
    // two entries.
    held.open();
    EXPECT_EQ(calls.count("refreshed"), 2);
}

namespace {
// The first `done` items are done and the rest queued, so 3 and 12 give a job that counts as 3/12
// whatever its state. The items carry no asset.
std::shared_ptr<const TransferJob> jobIn(JobState state, int done, int total)
{
    std::vector<TransferItem> items;
    for (int i = 0; i < total; ++i)
        items.push_back(TransferItem(nullptr).copyWith(
            {.state = i < done ? transfer::ItemState::done : transfer::ItemState::queued}));
    return std::make_shared<const TransferJob>(QStringLiteral("j"), QStringLiteral("t"), QStringLiteral("NAS"),
                                               std::move(items), state, Timestamp::fromMs(1));
}
} // namespace

TEST(ShellJob, WhatTheShellShowsOfTheJob)
{
    using State = AsyncValue<std::shared_ptr<const TransferJob>>;
    auto withValue = [](std::shared_ptr<const TransferJob> job) {
        State s;
        s.loading = false;
        s.value = std::move(job);
        return s;
    };
    // The value beside the error is a running job, 1 of 2. Reading the value before the error
    // would make this case active and running.
    State failed;
    failed.loading = false;
    failed.error = QStringLiteral("engine gone");
    // A stream error keeps the last value beside it: the error wins.
    failed.value = jobIn(JobState::running, 1, 2);
    struct Case {
        const char *name;
        State state;
        bool active, running;
        QString status;
    };
    // "Nothing yet" has no value at all, while "cleared" has a value that is a null job; both read
    // as idle. A paused job is the one case where active and running differ: it still counts as
    // active, but the status text is that of an idle shell.
    const Case cases[] = {
        {"nothing yet", State{}, false, false, "Idle"},
        {"cleared", withValue(nullptr), false, false, "Idle"},
        {"error", failed, false, false, "Idle"},
        {"running", withValue(jobIn(JobState::running, 3, 12)), true, true, "Transferring · 3/12"},
        {"paused", withValue(jobIn(JobState::paused, 3, 12)), true, false, "Idle"},
        {"completed", withValue(jobIn(JobState::completed, 12, 12)), false, false, "Idle"},
        {"failed", withValue(jobIn(JobState::failed, 2, 12)), false, false, "Idle"},
        {"cancelled", withValue(jobIn(JobState::cancelled, 2, 12)), false, false, "Idle"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ShellJob job = ShellJob::of(c.state);
        EXPECT_EQ(job.active(), c.active);
        EXPECT_EQ(job.running(), c.running);
        EXPECT_EQ(job.statusText(), c.status);
    }
    // Only the start of the progress line is pinned down here; what follows the separator is left
    // open.
    const ShellJob running = ShellJob::of(withValue(jobIn(JobState::running, 3, 12)));
    EXPECT_EQ(running.counter(), "3/12");
    EXPECT_TRUE(running.progressLine().startsWith("3/12 · "));
}
