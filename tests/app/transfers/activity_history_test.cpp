// The Activity tab's history from a real temporary database (under TZ=Europe/Berlin),
// and a file that is not a database.

#include "app/data/db/app_database.h"
#include "app/data/db/damaged_database.h"
#include "app/ui/transfers/database_notice_panel.h"
#include "app/ui/transfers/history_list.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/pull_to_refresh.h"

#include "activity_rig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QListView>
#include <QTest>

namespace mv {
namespace {

// 2024-03-10 12:34:00 UTC: 13:34 in Berlin.
constexpr std::int64_t kStart = 1710074040000;

// Runs the rig's tab over a real database file in place of the in-memory records. The engine is
// left to makeTab, which builds one when there is none.
class ActivityHistory : public test::ActivityRig {
protected:
    // Call before makeTab, which would otherwise fill the empty container slot with the rig's own.
    // Calling it again with the same path plays the next start of the program: database and
    // container are new, while the preferences carry over.
    void useDatabase(const QString &path)
    {
        database = std::make_unique<AppDatabase>(path);
        container = std::make_unique<ProviderContainer>();
        container->overrideWith(historyProvider,
                                [this](ProviderContainer &) { return makeHistoryProvider(*database); });
        container->overrideWith(databaseNoticeProvider, [this](ProviderContainer &) {
            return makeDatabaseNoticeController(*database, preferences);
        });
    }
    // Waits for the write to end, so the row is there before the tab reads.
    void save(sql::Row row) { test::runSync(database->saveHistory(std::move(row))); }
    bool shows(HistoryList::Body body)
    {
        return waitFor([&] { return tab->history() && tab->history()->body() == body; });
    }
    // Declared before the preferences, whose initialiser already needs this folder's path.
    QTemporaryDir dir;
    PreferenceStore preferences{dir.filePath(QStringLiteral("config/murnavelle.conf"))};
    std::unique_ptr<AppDatabase> database;
};

TEST_F(ActivityHistory, RowsFromTheDatabaseInLocalTime)
{
    useDatabase(dir.filePath(QStringLiteral("murnavelle.db")));
    // 90'000 ms becomes "1m 30s" and 2048 bytes "2.0 KB". The tags in the name must come through
    // as plain text.
    save(test::historyRow(QStringLiteral("r1"), QStringLiteral("NAS <b>1</b>"), kStart, kStart + 90'000, 12, 0, 0, 2048, 0));
    makeTab();
    ASSERT_TRUE(shows(HistoryList::Body::rows));
    HistoryList *list = tab->history();
    EXPECT_EQ(list->countText(), QStringLiteral("1 run"));
    const HistoryRun &run = list->model()->run(0);
    EXPECT_EQ(run.targetName, QStringLiteral("NAS <b>1</b>"));
    // Failed and skipped are both 0 here and are left out of the parts.
    EXPECT_EQ(run.statusParts(), (QStringList{QStringLiteral("12 sent"), QStringLiteral("2.0 KB")}));
    EXPECT_EQ(run.startText(), QStringLiteral("10/03/2024 \u00B7 13:34"));
    EXPECT_EQ(run.durationText(), QStringLiteral("1m 30s"));
    const AppPalette &c = AppColors::of(list);
    EXPECT_EQ(HistoryRowDelegate::tileTint(c, run), c.accent);

    // More runs, read again by F5 on the list: newest first.
    save(test::historyRow(QStringLiteral("r2"), QStringLiteral("Unfinished"), kStart + 1000, nullptr, 1, 0, 0, 10, 1));
    // This run ends 2 s before it starts and must show "0s", not a negative time; r2 has no end at
    // all and so no duration.
    save(test::historyRow(QStringLiteral("r3"), QStringLiteral("Clock went back"), kStart + 2000, kStart, 1, 2, 3, 0, 0));
    list->list()->setFocus();
    QTest::keyClick(list->list(), Qt::Key_F5);
    // The key press only starts the reading, so both the new row count and the end of the refresh
    // are awaited.
    ASSERT_TRUE(waitFor([&] { return list->model()->rowCount() == 3 && !list->pull()->refreshing(); }));
    EXPECT_EQ(list->countText(), QStringLiteral("3 runs"));
    // Sorted by start: kStart + 2000 is run 0, kStart + 1000 run 1.
    const HistoryRun &back = list->model()->run(0);
    EXPECT_EQ(back.targetName, QStringLiteral("Clock went back"));
    EXPECT_EQ(back.durationText(), QStringLiteral("0s"));
    // Skipped comes before failed here, while historyRow takes failed first: 2 failed, 3 skipped.
    // The size is shown even when it is 0.
    EXPECT_EQ(back.statusParts(), (QStringList{QStringLiteral("1 sent"), QStringLiteral("3 skipped"),
                                               QStringLiteral("2 failed"), QStringLiteral("0 B")}));
    EXPECT_EQ(HistoryRowDelegate::tileTint(c, back), c.danger);
    EXPECT_EQ(HistoryRowDelegate::tileGlyph(back), IconGlyph(0xe645));
    const HistoryRun &open = list->model()->run(1);
    EXPECT_EQ(open.durationText(), std::nullopt);
    EXPECT_TRUE(open.automatic);
    EXPECT_EQ(HistoryRowDelegate::tileGlyph(open), IconGlyph(0xea0b));
}

TEST_F(ActivityHistory, HistoryThatCannotBeReadShowsTheErrorState)
{
    // A folder where the database should be: no file to read, none to keep aside.
    const QString path = dir.filePath(QStringLiteral("murnavelle.db"));
    ASSERT_TRUE(QDir().mkpath(path));
    useDatabase(path);
    makeTab();
    ASSERT_TRUE(shows(HistoryList::Body::error));
    // SQLite's own wording for a path it cannot open must reach the user.
    EXPECT_TRUE(tab->history()->errorText().contains(QStringLiteral("unable to open database file")))
        << tab->history()->errorText().toStdString();
    // Nothing was moved aside, so there is no notice to give.
    EXPECT_TRUE(tab->databaseNotice()->text().isEmpty());
}

TEST_F(ActivityHistory, AFileThatIsNotADatabaseIsReplacedAndTheTabSaysSoOnce)
{
    const QString path = dir.filePath(QStringLiteral("murnavelle.db"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 4096 bytes without the SQLite header: the file opens, but is no database.
    file.write(QByteArray(4096, 'x'));
    file.close();
    useDatabase(path);
    makeTab();
    // The runs start anew; the tab says why, naming where the old file went.
    ASSERT_TRUE(shows(HistoryList::Body::empty));
    ASSERT_TRUE(waitFor([&] { return !tab->databaseNotice()->text().isEmpty(); }));
    const QStringList kept = damagedDatabaseCopies(path);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(tab->databaseNotice()->text(), DatabaseNoticeController::textFor(kept[0]));
    EXPECT_TRUE(tab->databaseNotice()->text().contains(QFileInfo(kept[0]).fileName()));
    // The name of the kept copy is stored as "told", and the write is asynchronous. The second
    // start below depends on it, so it is awaited here.
    ASSERT_TRUE(waitFor([&] {
        return test::runSync(preferences.getString(QString::fromLatin1(DatabaseNoticeController::kToldKey))) ==
               QFileInfo(kept[0]).fileName();
    }));
    tab->databaseNotice()->dismissButton()->click();
    EXPECT_TRUE(tab->databaseNotice()->text().isEmpty());

    // The next start says nothing more of it.
    delete tab;
    tab = nullptr;
    // The damaged copy still lies beside the new database; only the stored name keeps the notice
    // from returning.
    useDatabase(path);
    makeTab();
    ASSERT_TRUE(shows(HistoryList::Body::empty));
    // Gives a late notice the chance to arrive; without this, an empty text could just mean "not
    // yet".
    test::drainEvents();
    EXPECT_TRUE(tab->databaseNotice()->text().isEmpty());
}

} // namespace
} // namespace mv
