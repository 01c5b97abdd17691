/*
 * Drives LogListModel against the process-wide Log and a fake clock, checking which rows it lists,
 * how often it refreshes and which signals its views get. Logging does not change the rows at
 * once: a test runs the event loop with turn() and moves the clock by hand until the refresh is
 * due, then compares the rows with Log::entries(), which run newest first. Time stands still
 * unless a test advances it, so refresh counts can be exact or tightly bounded.
 */
#include "app/state/settings/log_list_model.h"

#include "mv_test/fake_clock.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mv;
using namespace std::chrono_literals;

namespace {
class LogListModelTest : public ::testing::Test {
protected:
    // The Log singleton outlives a test, so entries left over from one would turn up as rows in
    // the next.
    void SetUp() override { Log::instance().clear(); }
    void TearDown() override { Log::instance().clear(); }
    static void turn() { QCoreApplication::processEvents(); }
    // Lets the model take what was logged, wherever its interval stands.
    void settle()
    {
        // The first turn delivers the log's notice. If the last refresh was too recent, that
        // leaves a timer, which the advance makes due; the last turn picks up whatever is still
        // queued.
        turn();
        clock.advance(LogListModel::kMinInterval);
        turn();
    }
    static void logSome(int n, const QString &tag)
    {
        for (int i = 0; i < n; ++i)
            Log::i(tag, QStringLiteral("%1 %2").arg(tag).arg(i));
    }
    test::FakeClock clock;
};

// What the model tells its views, in order.
struct ViewEvents : QObject {
    explicit ViewEvents(QAbstractItemModel &model)
    {
        connect(&model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex &, int a, int b) { events << QStringLiteral("insert %1-%2").arg(a).arg(b); });
        connect(&model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex &, int a, int b) { events << QStringLiteral("remove %1-%2").arg(a).arg(b); });
        connect(&model, &QAbstractItemModel::modelReset, this, [this] { events << QStringLiteral("reset"); });
    }
    QStringList events;
};
} // namespace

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
    for (int i = 0; i < 5; ++i)
        turn();
    // 1000 messages were logged with the clock standing still, so the limit has to hold the count
    // at two or fewer however many turns ran.
    EXPECT_GE(model.refreshes(), 1);
    EXPECT_LE(model.refreshes(), 2);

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
    auto *model = new LogListModel(Log::instance(), clock);
    Log::w(QStringLiteral("transfer"), QStringLiteral("first"));
    turn();
    turn();
    EXPECT_EQ(model->refreshes(), 1);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0).data(LogListModel::LevelRole).toInt(), int(LogLevel::warn));
    EXPECT_EQ(model->index(0).data(LogListModel::TagRole).toString(), QStringLiteral("transfer"));

    // The clock has not moved since the first refresh, so this entry waits for the full 100 ms:
    // after 99 ms there is still one row, the next millisecond gives two. The refresh runs inside
    // advance(), without another turn.
    Log::e(QStringLiteral("db"), QStringLiteral("second"));
    turn();
    turn();
    EXPECT_EQ(model->rowCount(), 1);
    clock.advance(99ms);
    EXPECT_EQ(model->rowCount(), 1);
    clock.advance(1ms);
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0).data().toString(), QStringLiteral("second"));

    // Closed with a refresh pending: nothing reaches it.
    Log::i(QStringLiteral("db"), QStringLiteral("third"));
    turn();
    EXPECT_EQ(clock.pendingTimers(), 1);
    // The timer still pending was set for this model; advancing past its due time would reach
    // freed memory if the destructor left it armed.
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

    // 503 entries have been logged by the end of this loop, so the three oldest drop out, the
    // two-line one among them. The 500 left take one line apiece, hence 499 separators.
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

TEST_F(LogListModelTest, RefreshInsertsAtTheTopAndDropsAtTheBottomUnlessCleared) {
    struct Case {
        const char *name;
        int listed;   // logged before the model's last look
        bool cleared; // then cleared
        int logged;   // then logged
        QStringList events;
    };
    // Old rows that no longer fit are removed before the new ones go in, so the row count stays
    // within 500: 450 listed plus 100 new is 50 too many, so rows 400-449 go and 0-99 come in.
    // When none of the listed entries survives, as after 500 new ones or a clear, a single reset
    // stands in for both steps.
    const Case cases[] = {
        {"first entries", 0, false, 2, {"insert 0-1"}},
        {"a burst on a short log", 3, false, 4, {"insert 0-3"}},
        {"a burst that fills the log", 450, false, 100, {"remove 400-449", "insert 0-99"}},
        {"a burst on a full log", 500, false, 100, {"remove 400-499", "insert 0-99"}},
        {"one more on a full log", 500, false, 1, {"remove 499-499", "insert 0-0"}},
        {"a whole log's worth", 500, false, 500, {"reset"}},
        {"more than the log holds", 20, false, 700, {"reset"}},
        {"cleared", 10, true, 0, {"reset"}},
        {"cleared, then logged", 10, true, 3, {"reset"}},
        {"cleared while empty", 0, true, 0, {"reset"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        logSome(c.listed, QStringLiteral("old"));
        // Built after the old entries and before the recorder, so taking them in does not show up
        // among the events.
        LogListModel model(Log::instance(), clock);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        ViewEvents view(model);
        if (c.cleared)
            Log::instance().clear();
        logSome(c.logged, QStringLiteral("new"));
        settle();

        EXPECT_EQ(view.events, c.events);
        EXPECT_EQ(model.resets(), c.events == QStringList{QStringLiteral("reset")} ? 1 : 0);
        const QList<LogEntry> log = Log::instance().entries();
        ASSERT_EQ(model.rowCount(), log.size());
        for (int row = 0; row < model.rowCount(); ++row) {
            ASSERT_EQ(model.index(row).data(LogListModel::SeqRole).toLongLong(), log[row].seq) << row;
            ASSERT_EQ(model.index(row).data().toString(), log[row].message) << row;
        }
    }
}

TEST_F(LogListModelTest, SteadyLoggingNeverResets) {
    LogListModel model(Log::instance(), clock);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ViewEvents view(model);
    // 30 bursts of 37 make 1110 entries. The log overflows at the 14th burst (518), yet a burst
    // stays far below 500, so some listed rows survive and no reset is due. One settle() per burst
    // moves the clock one interval, which gives exactly 30 refreshes.
    for (int burst = 0; burst < 30; ++burst) {
        logSome(37, QStringLiteral("b%1").arg(burst));
        settle();
    }
    EXPECT_EQ(model.resets(), 0);
    EXPECT_EQ(model.refreshes(), 30);
    ASSERT_EQ(model.rowCount(), Log::kCapacity);
    EXPECT_EQ(model.index(0).data().toString(), QStringLiteral("b29 36"));
    EXPECT_EQ(model.index(Log::kCapacity - 1).data(LogListModel::SeqRole).toLongLong(),
              Log::instance().entries().last().seq);
    EXPECT_FALSE(view.events.contains(QStringLiteral("reset")));
}
