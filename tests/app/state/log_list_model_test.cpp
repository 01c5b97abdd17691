/*
 * Checks that the log list model gathers bursts of log entries into few refreshes. The log is
 * shared by the whole process, so the fixture empties it around each test. Logging only schedules
 * work: turns of the event loop deliver it, and advancing the fake clock ends the wait between
 * refreshes. The tests therefore log, turn and advance in a set order before they count rows.
 */
#include "app/state/log_list_model.h"

#include "mv_test/fake_clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mv;
using namespace std::chrono_literals;

namespace {
class LogListModelTest : public ::testing::Test {
protected:
    void SetUp() override { Log::instance().clear(); }
    void TearDown() override { Log::instance().clear(); }
    static void turn() { QCoreApplication::processEvents(); }
    test::FakeClock clock;
};
} // namespace

// The clock stands still while four threads log 1,000 messages, so no interval can run out and two
// refreshes are the most allowed.
TEST_F(LogListModelTest, ManyThreadsLoggingRefreshAtMostOncePerInterval) {
    LogListModel model(Log::instance(), clock);
    std::atomic<int> running{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &running] {
            for (int i = 0; i < 250; ++i)
                Log::i(QStringLiteral("t%1").arg(t), QStringLiteral("message %1").arg(i));
            --running;
        });
    while (running > 0)
        turn();
    for (std::thread &t : threads)
        t.join();
    // Delivers what was still queued when the loop above saw the last thread finish.
    for (int i = 0; i < 5; ++i)
        turn();
    EXPECT_GE(model.refreshes(), 1);
    EXPECT_LE(model.refreshes(), 2);

    // Ends the interval so the held refresh can run; only then must the rows match the log, which
    // has dropped its oldest entries.
    clock.advance(LogListModel::kMinInterval);
    turn();
    const QList<LogEntry> all = Log::instance().entries();
    ASSERT_EQ(all.size(), Log::kCapacity);
    ASSERT_EQ(model.rowCount(), Log::kCapacity);
    for (int i = 0; i < model.rowCount(); ++i)
        ASSERT_EQ(model.index(i).data().toString(), all[i].message);
    // Each thread's newest entry is listed above its older ones.
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("message 249"));
}

TEST_F(LogListModelTest, QuietChangeShowsNextTurnAndABurstWaitsForTheInterval) {
    // On the heap, so the test can delete it while a refresh is still waiting.
    auto *model = new LogListModel(Log::instance(), clock);
    Log::w(QStringLiteral("transfer"), QStringLiteral("first"));
    turn();
    turn();
    EXPECT_EQ(model->refreshes(), 1);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0).data(LogListModel::LevelRole).toInt(), int(LogLevel::warn));
    EXPECT_EQ(model->index(0).data(LogListModel::TagRole).toString(), QStringLiteral("transfer"));

    Log::e(QStringLiteral("db"), QStringLiteral("second"));
    turn();
    turn();
    EXPECT_EQ(model->rowCount(), 1);
    // 99 ms and then 1 ms pin the limit at exactly 100 ms. No turn follows, so the refresh happens
    // within the advance itself.
    clock.advance(99ms);
    EXPECT_EQ(model->rowCount(), 1);
    clock.advance(1ms);
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0).data().toString(), QStringLiteral("second"));

    // Closed with a refresh pending: nothing reaches it.
    Log::i(QStringLiteral("db"), QStringLiteral("third"));
    turn();
    EXPECT_EQ(clock.pendingTimers(), 1);
    delete model;
    clock.advance(200ms);
    turn();
}

TEST_F(LogListModelTest, PlainTextAndClear) {
    LogListModel model(Log::instance(), clock);
    EXPECT_EQ(model.plainText(), QString());

    Log::i(QStringLiteral("a"), QStringLiteral("older"));
    Log::i(QStringLiteral("b"), QStringLiteral("line one\nline two"));
    clock.advance(1s);
    turn();
    turn();
    const QList<LogEntry> entries = Log::instance().entries();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.plainText(), entries[0].toString() + QLatin1Char('\n') + entries[1].toString());
    EXPECT_TRUE(model.plainText().contains(QStringLiteral("line one\nline two")));
    EXPECT_FALSE(model.plainText().endsWith(QLatin1Char('\n')));

    // With the two above this makes 503 entries, of which 500 stay. Joining them takes 499 line
    // breaks, which also shows the two-line message is gone, as it would add another.
    for (int i = 0; i < 501; ++i)
        Log::d(QStringLiteral("n"), QStringLiteral("%1").arg(i));
    clock.advance(1s);
    turn();
    turn();
    EXPECT_EQ(model.rowCount(), 500);
    EXPECT_EQ(model.plainText().count(QLatin1Char('\n')), 499);

    model.clearLog();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.plainText(), QString());
}
