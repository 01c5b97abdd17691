#include "app/state/transfers/history_rows.h"

#include <gtest/gtest.h>

using namespace mv;

// Values that are null or not whole numbers read as 0; a finish time that is not a
// whole number is absent.
TEST(HistoryRunTest, NullsAndOtherTypesReadAsZero)
{
    sql::Row row;
    row.set(QStringLiteral("target_name"), nullptr);
    row.set(QStringLiteral("started_at"), QStringLiteral("yesterday"));
    row.set(QStringLiteral("finished_at"), 12.5);
    row.set(QStringLiteral("succeeded"), nullptr);
    row.set(QStringLiteral("failed"), 2.5);
    row.set(QStringLiteral("skipped"), QStringLiteral("3"));
    row.set(QStringLiteral("bytes"), QByteArray("1"));
    row.set(QStringLiteral("automatic"), QStringLiteral("1"));
    const HistoryRun run = HistoryRun::from(row);
    EXPECT_EQ(run.targetName, QString());
    EXPECT_EQ(run.startedMs, 0);
    EXPECT_EQ(run.finishedMs, std::nullopt);
    EXPECT_EQ(run.durationText(), std::nullopt);
    EXPECT_FALSE(run.automatic);
    EXPECT_EQ(run.statusParts(), (QStringList{QStringLiteral("0 sent"), QStringLiteral("0 B")}));

    // A row without the columns at all reads the same.
    const HistoryRun empty = HistoryRun::from(sql::Row());
    EXPECT_EQ(empty.statusParts(), run.statusParts());
    EXPECT_EQ(runsText(0), QStringLiteral("0 runs"));
    EXPECT_EQ(runsText(1), QStringLiteral("1 run"));
    EXPECT_EQ(runsText(2), QStringLiteral("2 runs"));
}
