/*
 * Checks the test clock, the system clock and launch. FakeClock moves only when advance is called,
 * so timers and sleeps can be tested to the millisecond without waiting. The system clock is
 * tested with a real sleep and a loose bound. The last test lets an exception escape a launched
 * task and looks for it in the shared log.
 */
#include "app/core/launch.h"
#include "app/core/log.h"
#include "clock/clock.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <gtest/gtest.h>

using namespace mv;
using namespace std::chrono_literals;

TEST(FakeClockTest, TimersFireInOrderAtTheirTime) {
    test::FakeClock clock;
    const Timestamp start = clock.now();
    QStringList fired;
    QObject context;
    clock.schedule(300ms, &context, [&] { fired << QStringLiteral("300@%1").arg((clock.now().us - start.us) / 1000); });
    clock.schedule(100ms, &context, [&] { fired << QStringLiteral("100@%1").arg((clock.now().us - start.us) / 1000); });
    auto cancelled = clock.schedule(200ms, &context, [&] { fired << QStringLiteral("200"); });
    cancelled->cancel();
    {
        // The context object dies before its timer is due, which must drop the callback just as
        // cancel does.
        QObject gone;
        clock.schedule(150ms, &gone, [&] { fired << QStringLiteral("gone"); });
    }
    clock.advance(250ms);
    // The callback reads 100 although the clock was advanced by 250, so advance stops at each due
    // time on its way.
    EXPECT_EQ(fired, (QStringList{"100@100"}));
    clock.advance(50ms);
    EXPECT_EQ(fired, (QStringList{"100@100", "300@300"}));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(FakeClockTest, SleepResumesWhenAdvanced) {
    test::FakeClock clock;
    bool woke = false;
    auto sleeper = [](Clock &c, bool &flag) -> QCoro::Task<> {
        co_await c.sleep(120ms);
        flag = true;
    };
    auto task = sleeper(clock, woke);
    clock.advance(119ms);
    EXPECT_FALSE(woke);
    clock.advance(1ms);
    EXPECT_TRUE(woke);
}

TEST(SystemClockTest, SleepWaitsRoughlyTheDelay) {
    Clock &clock = Clock::system();
    const auto t0 = clock.monotonicMs();
    test::runSync(clock.sleep(30ms));
    // One millisecond of slack, since both readings are whole milliseconds.
    EXPECT_GE(clock.monotonicMs() - t0, 29);
}

TEST(LaunchTest, EscapingExceptionIsLoggedNotFatal) {
    Log::instance().clear();
    auto failing = []() -> QCoro::Task<> {
        // The sleep makes the task fail on a later resumption, when launch's caller can no longer
        // catch it.
        co_await Clock::system().sleep(1ms);
        throw std::runtime_error("rule exploded");
    };
    launch(failing(), QStringLiteral("auto"));
    ASSERT_TRUE(test::processEventsUntil([] { return !Log::instance().entries().isEmpty(); }));
    const LogEntry e = Log::instance().entries().first();
    EXPECT_EQ(e.level, LogLevel::error);
    EXPECT_EQ(e.tag, "auto");
    EXPECT_TRUE(e.message.contains(QStringLiteral("rule exploded")));
}
