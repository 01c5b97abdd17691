/*
 * Exercises the process-wide log: its limit of 500 entries, its counters, its printed form and its
 * use from several threads. Each message and each clearing raises the revision by one, while the
 * list of entries holds just the newest, newest first. The log outlives each test, so the tests
 * compare counters with a value read at their start instead of expecting absolute numbers.
 */
#include "app/core/log.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <thread>

using namespace mv;

namespace {
class LogTest : public ::testing::Test {
protected:
    // Clearing empties the entries but does not reset the revision, which goes up by one here as
    // well.
    void SetUp() override { Log::instance().clear(); }
    Log &log = Log::instance();
};
} // namespace

TEST_F(LogTest, KeepsTheNewest500) {
    const qint64 start = log.revision();
    for (int i = 0; i < 501; ++i)
        Log::i(QStringLiteral("app"), QString::number(i));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 500);
    EXPECT_EQ(entries.first().message, "500"); // newest first
    EXPECT_EQ(entries.last().message, "1");    // "0" is gone
    // The revision counts what was added, not what is kept: 501 messages raise it by 501 though
    // one was pushed out.
    EXPECT_EQ(log.revision() - start, 501);
}

TEST_F(LogTest, ClearRaisesRevisionEvenWhenEmpty) {
    const qint64 before = log.revision();
    int signals_ = 0;
    QObject receiver;
    // receiver is declared after the counter and so destroyed before it, which ends the connection
    // while the counter still exists.
    QObject::connect(&log, &Log::revisionChanged, &receiver, [&](qint64) { ++signals_; });
    log.clear();
    EXPECT_EQ(log.revision(), before + 1);
    EXPECT_TRUE(log.entries().isEmpty());
    EXPECT_EQ(signals_, 1);
}

TEST_F(LogTest, SnapshotCountsAcrossClearingsAndEntriesKeepGrowingNumbers) {
    const LogSnapshot start = log.snapshot();
    EXPECT_EQ(start.added + start.clears, log.revision());
    for (int i = 0; i < 3; ++i)
        Log::i(QStringLiteral("app"), QString::number(i));
    log.clear();
    for (int i = 0; i < 502; ++i)
        Log::i(QStringLiteral("app"), QString::number(i));
    const LogSnapshot now = log.snapshot();
    // 3 messages before the clearing and 502 after it make 505. Dropping old entries and clearing
    // leave this count alone.
    EXPECT_EQ(now.added - start.added, 505);
    EXPECT_EQ(now.clears - start.clears, 1);
    EXPECT_EQ(now.added + now.clears, log.revision());
    ASSERT_EQ(now.entries.size(), 500);
    // Numbered on from before the clearing, newest first, one apart.
    EXPECT_EQ(now.entries.first().seq, now.added);
    for (int i = 1; i < now.entries.size(); ++i)
        ASSERT_EQ(now.entries[i].seq, now.entries[i - 1].seq - 1);
    // The second loop wrote "0" to "501". Keeping 500 of these 502 drops "0" and "1".
    EXPECT_EQ(now.entries.last().message, "2");
}

TEST_F(LogTest, EntriesAreASnapshotNewestFirst) {
    Log::d(QStringLiteral("a"), QStringLiteral("first"));
    auto snapshot = log.entries();
    Log::w(QStringLiteral("b"), QStringLiteral("second"));
    // The list taken earlier must not grow when the log does.
    EXPECT_EQ(snapshot.size(), 1);
    EXPECT_EQ(log.entries().first().message, "second");
    EXPECT_EQ(log.entries().first().level, LogLevel::warn);
}

TEST_F(LogTest, PrintedForm) {
    struct Case {
        Timestamp time;
        LogLevel level;
        QString message;
        QString expectedTail;
        // Three digits when the time falls on a whole millisecond, six when microseconds are left
        // over: 123000 us prints as .123 and 123456 us as .123456.
        int fractionDigits;
    };
    // Local time is whatever TZ says; check the shape and the fraction.
    const Case cases[] = {
        {Timestamp::fromUs(1'700'000'000'123'000), LogLevel::debug, "a", " [DEBUG] tag: a", 3},
        {Timestamp::fromUs(1'700'000'000'123'456), LogLevel::info, "b", " [INFO] tag: b", 6},
        {Timestamp::fromUs(1'700'000'000'000'007), LogLevel::warn, "c", " [WARN] tag: c", 6},
        {Timestamp::fromUs(1'700'000'000'000'000), LogLevel::error, "line one\nline two", " [ERROR] tag: line one\nline two", 3},
    };
    for (const auto &c : cases) {
        const QString s = LogEntry{c.time, c.level, QStringLiteral("tag"), c.message}.toString();
        SCOPED_TRACE(s.toStdString());
        const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.(\\d+) "));
        const auto m = shape.match(s);
        ASSERT_TRUE(m.hasMatch());
        EXPECT_EQ(m.captured(1).size(), c.fractionDigits);
        EXPECT_TRUE(s.endsWith(c.expectedTail));
    }
    const LogEntry micro{Timestamp::fromUs(1'700'000'000'123'456), LogLevel::info, "t", "m"};
    const LogEntry tiny{Timestamp::fromUs(1'700'000'000'000'007), LogLevel::info, "t", "m"};
    EXPECT_TRUE(micro.toString().contains(QStringLiteral(".123456 ")));
    // The fraction is padded on the left. Without the zeros, 7 us would read as seven tenths of a
    // second.
    EXPECT_TRUE(tiny.toString().contains(QStringLiteral(".000007 ")));
}

TEST_F(LogTest, LocalTimeIsUsed) {
    qputenv("TZ", "UTC");
    // tzset makes the C library read TZ again. The zone belongs to the whole process, so TZ is
    // removed again before the checks.
    tzset();
    const QString utc = LogEntry{Timestamp::fromUs(0), LogLevel::info, "t", "m"}.toString();
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    const QString tokyo = LogEntry{Timestamp::fromUs(0), LogLevel::info, "t", "m"}.toString();
    qunsetenv("TZ");
    tzset();
    EXPECT_TRUE(utc.startsWith("1970-01-01T00:00:00.000 ")) << utc.toStdString();
    // Tokyo is nine hours ahead of UTC, so the same instant prints as 09:00.
    EXPECT_TRUE(tokyo.startsWith("1970-01-01T09:00:00.000 ")) << tokyo.toStdString();
}

TEST_F(LogTest, ManyThreadsAtOnce) {
    const qint64 before = log.revision();
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i)
                Log::i(QStringLiteral("t%1").arg(t), QString::number(i));
        });
    for (auto &th : threads)
        th.join();
    // 8 threads with 1000 messages each. A lost update of the counter would show as a smaller
    // difference.
    EXPECT_EQ(log.revision() - before, 8000);
    const auto entries = log.entries();
    EXPECT_EQ(entries.size(), 500);
    // Per thread, the kept entries are still in order.
    std::map<QString, int> last;
    // Entries are newest first, so walking backwards goes from old to new and each thread's
    // numbers must rise. Nothing is expected about the order between threads, and a thread may
    // have no entry left among the 500.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const int n = it->message.toInt();
        if (last.count(it->tag)) {
            EXPECT_GT(n, last[it->tag]);
        }
        last[it->tag] = n;
    }
}
