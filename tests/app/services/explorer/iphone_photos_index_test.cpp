// The phone photo-database reader on databases made here through the SQLite API.

#include "app/core/log.h"
#include "app/services/explorer/iphone_photos_index.h"

#include "mv_test/async.h"
#include "mv_test/log_lines.h"
#include "mv_test/loop_pace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <sqlite3.h>

using namespace mv;

namespace {

// Dates in the database count seconds from this moment, so a stored 86400 is expected as
// kReferenceMs + 86400000 in Unix milliseconds.
constexpr std::int64_t kReferenceMs = 978307200000LL; // 2001-01-01 00:00:00 UTC

// The declared types matter: SQLite converts a value toward its column's type when that loses
// nothing, and a number such as 4032.9 stays a real even in an INTEGER column.
const char *const kFullSchema =
    "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZDATECREATED TIMESTAMP,"
    " ZADDEDDATE TIMESTAMP, ZHASADJUSTMENTS INTEGER, ZADJUSTMENTSSTATE INTEGER, ZKINDSUBTYPE INTEGER,"
    " ZTRASHEDSTATE INTEGER, ZWIDTH INTEGER, ZHEIGHT INTEGER, ZDURATION FLOAT, ZOTHER VARCHAR)";

// A database made through the SQLite API; closed when it goes unless kept open.
struct Fixture {
    explicit Fixture(const QString &path) {
        // EXPECT rather than ASSERT, because a constructor can't hold the return statement that
        // ASSERT needs. sqlite3_open makes the file if it is missing.
        EXPECT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    }
    // Closing the last connection to a database in write-ahead mode normally moves the log into
    // the main file and deletes it. Tests that need the log therefore keep their Fixture alive
    // while they copy.
    ~Fixture() { sqlite3_close(db); }
    // The full schema, with what is written from now on kept in the write-ahead log
    // while this stays open (as on the phone).
    void keepInLog() {
        exec("PRAGMA journal_mode=WAL");
        // By default SQLite moves the log into the main file once a commit brings it to 1000
        // pages; zero turns that off, so rows leave the log just when a test asks for it.
        exec("PRAGMA wal_autocheckpoint=0");
        exec(kFullSchema);
    }
    void exec(const char *sql) {
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
        // Messages from sqlite3_exec belong to the caller; on success the pointer is null, which
        // sqlite3_free accepts.
        sqlite3_free(error);
    }
    sqlite3 *db = nullptr;
};

QStringList iphoneLog() { return test::logLines(QStringLiteral("iphone")); }

// Descriptors of this process open on files under `dir`.
QStringList openUnder(const QString &dir) {
    QStringList open;
    // On Linux this folder has one link per open descriptor, pointing at the opened file.
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        const QString target = fd.symLinkTarget();
        // A file deleted while open still shows, since Linux only appends a mark to the end of the
        // link's target and the start keeps matching.
        if (target.startsWith(dir))
            open << target;
    }
    return open;
}

} // namespace

TEST(IPhonePhotosIndexTest, ReadsEveryColumnByItsRule) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Photos.sqlite");
    {
        // The inner block closes the database before it is read, so the reader finds a finished
        // file.
        Fixture f(path);
        f.exec(kFullSchema);
        // Seven rows make four entries: the row without a directory and the one without a file
        // name are dropped, and the two IMG_0004.JPG rows share one key.
        f.exec("INSERT INTO ZASSET (ZDIRECTORY, ZFILENAME, ZDATECREATED, ZADDEDDATE, ZHASADJUSTMENTS, ZADJUSTMENTSSTATE,"
               " ZKINDSUBTYPE, ZTRASHEDSTATE, ZWIDTH, ZHEIGHT, ZDURATION) VALUES"
               " ('DCIM/100APPLE', 'IMG_0001.HEIC', 0, 86400.5, 1, NULL, 2, 0, 4032.9, 3024, NULL),"
               " ('DCIM', 'IMG_0002.MOV', NULL, NULL, 0, 3, 1, 1, NULL, NULL, 3.25),"
               " ('DCIM/100APPLE', 'IMG_0003.JPG', 86400, NULL, NULL, 0, NULL, NULL, 1, 2, NULL),"
               " (NULL, 'IMG_0009.JPG', 0, 0, 0, 0, 0, 0, 0, 0, 0),"
               " ('DCIM/101APPLE', NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0),"
               " ('DCIM/100APPLE', 'IMG_0004.JPG', 1, NULL, 0, 0, 0, 0, 100, 100, NULL),"
               " ('DCIM/100APPLE', 'IMG_0004.JPG', 2, NULL, 0, 0, 0, 0, 200, 200, NULL)");
    }
    // Other tests may have logged under the same tag; clearing first makes the check below speak
    // for this reading alone.
    Log::instance().clear();
    const std::optional<PhotosIndex> index = test::runSync(IPhonePhotosIndex::read(path));
    ASSERT_TRUE(index);
    EXPECT_TRUE(iphoneLog().isEmpty()) << iphoneLog().join('\n').toStdString();
    EXPECT_EQ(index->size(), 4);

    PhotosAssetInfo live;
    live.created = Timestamp::fromMs(kReferenceMs);
    // The added date is stored as 86400.5 seconds, and its half second survives as 500 ms.
    live.added = Timestamp::fromMs(kReferenceMs + 86400500);
    live.edited = true;
    live.live = true;
    // Stored as 4032.9: the fraction is cut off, not rounded up to 4033.
    live.width = 4032;
    live.height = 3024;
    EXPECT_EQ(index->value("100APPLE/IMG_0001.HEIC"), live);

    PhotosAssetInfo movie; // edited from the adjustments state; kind subtype 1 is not live
    movie.edited = true;
    movie.trashed = true;
    movie.duration = 3.25;
    // The whole struct is compared, so the NULL dates and sizes must have stayed unset. The key
    // has no folder part because the file lies directly in DCIM.
    EXPECT_EQ(index->value("IMG_0002.MOV"), movie);

    const PhotosAssetInfo plain = index->value("100APPLE/IMG_0003.JPG");
    EXPECT_EQ(plain.created, Timestamp::fromMs(kReferenceMs + 86400000));
    // NULL in the adjustment, subtype and trashed columns reads as false, not as a reason to drop
    // the row.
    EXPECT_FALSE(plain.edited || plain.live || plain.trashed);

    EXPECT_EQ(index->value("100APPLE/IMG_0004.JPG").width, 200); // the later row
    EXPECT_TRUE(openUnder(dir.path()).isEmpty()) << openUnder(dir.path()).join(' ').toStdString();
}

TEST(IPhonePhotosIndexTest, AnOlderSchemaWithoutAddedDateOrAdjustmentState) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Photos.sqlite");
    {
        Fixture f(path);
        // SQLite ignores case in column names, so the reader has to find zDirectory too. The
        // trashed, size and duration columns are absent here as well.
        f.exec("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, zDirectory VARCHAR, ZFILENAME VARCHAR,"
               " ZDATECREATED TIMESTAMP, ZHASADJUSTMENTS INTEGER, ZKINDSUBTYPE INTEGER)");
        f.exec("INSERT INTO ZASSET (zDirectory, ZFILENAME, ZDATECREATED, ZHASADJUSTMENTS, ZKINDSUBTYPE) VALUES"
               " ('DCIM/100APPLE', 'a.JPG', 10, 1, 2), ('DCIM/100APPLE', 'b.JPG', 20, 0, 0)");
    }
    Log::instance().clear();
    const std::optional<PhotosIndex> index = IPhonePhotosIndex::readBlocking(path);
    ASSERT_TRUE(index);
    // A missing optional column is normal for the reader and gives no warning.
    EXPECT_TRUE(iphoneLog().isEmpty());
    ASSERT_EQ(index->size(), 2);
    EXPECT_EQ(index->value("100APPLE/a.JPG").added, std::nullopt);
    EXPECT_TRUE(index->value("100APPLE/a.JPG").edited);
    EXPECT_TRUE(index->value("100APPLE/a.JPG").live);
    EXPECT_FALSE(index->value("100APPLE/b.JPG").edited);
    // Without a width column the field is unset, which callers can tell from a width of 0.
    EXPECT_EQ(index->value("100APPLE/b.JPG").width, std::nullopt);
}

// Keys are relative to DCIM. It is removed only as a whole first component, so "DCIMX/1" and
// "Other/DCIM" stay as they are, and an empty directory leaves the bare file name without a
// leading slash.
TEST(IPhonePhotosIndexTest, RollPaths) {
    const struct {
        const char *directory;
        const char *key;
    } rows[] = {{"DCIM/100APPLE", "100APPLE/IMG_1.HEIC"}, {"DCIM", "IMG_1.HEIC"}, {"", "IMG_1.HEIC"},
                {"DCIMX/1", "DCIMX/1/IMG_1.HEIC"}, {"Other/DCIM", "Other/DCIM/IMG_1.HEIC"}};
    for (const auto &row : rows)
        EXPECT_EQ(IPhonePhotosIndex::rollPath(row.directory, "IMG_1.HEIC"), row.key) << row.directory;
}

TEST(IPhonePhotosIndexTest, UnreadableDatabasesGiveNoneAfterOneWarning) {
    const struct {
        const char *name;
        std::function<void(const QString &path)> make;
        // Only the start is compared, because what follows may be SQLite's own wording.
        const char *warning; // its start
    } rows[] = {
        {"garbage",
         [](const QString &path) {
             QFile f(path);
             // ASSERT returns from the lambda alone; the test goes on with whatever file there is.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // SQLite doesn't look at the contents when it opens a file, so bytes that are no
             // database fail at the first statement that reads them.
             f.write(QByteArray(8192, 'g'));
         },
         "could not"},
        {"empty file",
         [](const QString &path) {
             QFile f(path);
             // SQLite takes a file of zero bytes for a valid database without tables, so this row
             // fails on the missing ZASSET and not on opening.
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         "the photo index has no ZASSET table with file names"},
        {"no file names",
         [](const QString &path) {
             Fixture f(path);
             // The table is there but lacks ZFILENAME; without it no key can be made, unlike the
             // columns that may be absent.
             f.exec("CREATE TABLE ZASSET (ZDIRECTORY VARCHAR, ZWIDTH INTEGER)");
         },
         "the photo index has no ZASSET table with file names"},
        {"no file", [](const QString &) {}, "could not open the photo index: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Photos.sqlite");
        row.make(path);
        Log::instance().clear();
        // The result is nullopt and not an empty index, so an unreadable database can't pass for a
        // phone without photos.
        EXPECT_EQ(test::runSync(IPhonePhotosIndex::read(path)), std::nullopt);
        const QStringList lines = iphoneLog();
        // Has to stop the test on a wrong count, as the next line reads the first element.
        ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("WARN ") + row.warning)) << lines[0].toStdString();
        EXPECT_TRUE(openUnder(dir.path()).isEmpty());
        // Plain sqlite3_open would create the file, so this also pins down how the reader opens
        // it.
        if (QString(row.name) == "no file") {
            EXPECT_FALSE(QFile::exists(path)) << "a missing database is not made";
        }
    }
}

// A value of another type than its field's is none for that field; the row and the
// rest of the index stay.
TEST(IPhonePhotosIndexTest, AnOddValueIsNoneForItsFieldOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Photos.sqlite");
    {
        Fixture f(path);
        // Without declared types the columns keep each value as it is given.
        f.exec("CREATE TABLE ZASSET (ZDIRECTORY, ZFILENAME, ZDATECREATED, ZKINDSUBTYPE, ZTRASHEDSTATE, ZWIDTH)");
        // In the first row the text date, the blob subtype and the text width are unset, while its
        // trashed flag still counts. The third row has a number for a file name and the fourth a
        // blob for a directory; neither gives a key, so two entries remain.
        f.exec("INSERT INTO ZASSET VALUES"
               " ('DCIM/100APPLE', 'a.JPG', 'yesterday', x'02', 1, 'wide'),"
               " ('DCIM/100APPLE', 'b.JPG', 86400, 2, 0, 640),"
               " ('DCIM/100APPLE', 7, 0, 0, 0, 0),"
               " (x'4443494d', 'c.JPG', 0, 0, 0, 0)");
    }
    Log::instance().clear();
    const std::optional<PhotosIndex> index = IPhonePhotosIndex::readBlocking(path);
    ASSERT_TRUE(index);
    EXPECT_TRUE(iphoneLog().isEmpty()) << iphoneLog().join('\n').toStdString();
    EXPECT_EQ(index->size(), 2);
    PhotosAssetInfo odd;
    odd.trashed = true;
    EXPECT_EQ(index->value("100APPLE/a.JPG"), odd);
    PhotosAssetInfo plain;
    plain.created = Timestamp::fromMs(kReferenceMs + 86400000);
    plain.live = true;
    plain.width = 640;
    EXPECT_EQ(index->value("100APPLE/b.JPG"), plain);
}

// A ZASSET that is not a table (a view of rows without end), a table read past the
// rows asked for: the reading ends quickly, in little memory.
TEST(IPhonePhotosIndexTest, EndlessOrOversizedAssetsAreBounded) {
    QTemporaryDir dir;
    const QString view = dir.filePath("View.sqlite");
    {
        Fixture f(view);
        // The recursion has no end condition, so stepping through this view would never finish. It
        // has the right name and columns, which leaves its being a view as the reason to refuse
        // it.
        f.exec("CREATE VIEW ZASSET AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
               " SELECT 'DCIM/100APPLE' AS ZDIRECTORY, 'IMG_' || i || '.JPG' AS ZFILENAME FROM n");
    }
    // A reading without end shows as the test's own time-out, not as a time here.
    Log::instance().clear();
    EXPECT_EQ(IPhonePhotosIndex::readBlocking(view), std::nullopt);
    // The refused view is reported with the same words as a missing table.
    EXPECT_EQ(iphoneLog(), QStringList{QStringLiteral("WARN the photo index has no ZASSET table with file names")});

    const QString table = dir.filePath("Table.sqlite");
    {
        Fixture f(table);
        f.exec(kFullSchema);
        f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
               " INSERT INTO ZASSET (ZDIRECTORY, ZFILENAME) SELECT 'DCIM/100APPLE', 'IMG_' || i || '.JPG' FROM n");
    }
    Log::instance().clear();
    // The second argument is the limit on rows: of the 50 in the table, 20 are kept.
    const std::optional<PhotosIndex> index = IPhonePhotosIndex::readBlocking(table, 20);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 20);
    // Reaching the limit is no failure: the shortened index is returned, and one log line tells of
    // the cut.
    EXPECT_EQ(iphoneLog().size(), 1) << iphoneLog().join('\n').toStdString();
}

TEST(IPhonePhotosIndexTest, RowsStillInTheCopiedLogAreRead) {
    QTemporaryDir phone;
    const QString live = phone.filePath("Photos.sqlite");
    Fixture writer(live); // stays open: its rows stay in the log
    writer.keepInLog();
    writer.exec("INSERT INTO ZASSET (ZDIRECTORY, ZFILENAME, ZWIDTH) VALUES ('DCIM/100APPLE', 'wal.JPG', 640)");
    // Proves that the setup works: with an empty log the row would be in the main file, and the
    // test would pass without the log being read.
    ASSERT_GT(QFileInfo(live + "-wal").size(), 0);

    // The -shm file is just an index into the log, which SQLite can rebuild from the -wal file, so
    // a copy without it must give the same rows.
    for (const bool withShm : {true, false}) {
        SCOPED_TRACE(withShm ? "with -shm" : "without -shm");
        QTemporaryDir copy;
        const QString path = copy.filePath("Photos.sqlite");
        ASSERT_TRUE(QFile::copy(live, path));
        // SQLite finds the log by name, as the database's path with "-wal" added, so the copy has
        // to be named to match.
        ASSERT_TRUE(QFile::copy(live + "-wal", path + "-wal"));
        if (withShm) {
            ASSERT_TRUE(QFile::copy(live + "-shm", path + "-shm"));
        }
        const std::optional<PhotosIndex> index = test::runSync(IPhonePhotosIndex::read(path));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->value("100APPLE/wal.JPG").width, 640);
        EXPECT_TRUE(openUnder(copy.path()).isEmpty());
    }
}

TEST(IPhonePhotosIndexTest, OverlappingReadingsOfOneCopyAllSeeItsLog) {
    QTemporaryDir phone;
    const QString live = phone.filePath("Photos.sqlite");
    Fixture writer(live); // stays open: its changes stay in the log
    writer.keepInLog();
    writer.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)"
                " INSERT INTO ZASSET (ZDIRECTORY, ZFILENAME, ZTRASHEDSTATE) SELECT 'DCIM/100APPLE', 'IMG_' || i || '.HEIC', 0 FROM n");
    // Moves the 2000 rows into the main file and empties the log, so that the log then holds just
    // the update below. A reader that misses the log still finds all the photos, but with IMG_7
    // not trashed.
    writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Deleted on the phone: known only to the log.
    writer.exec("UPDATE ZASSET SET ZTRASHEDSTATE = 1 WHERE ZFILENAME = 'IMG_7.HEIC'");
    QTemporaryDir copy;
    const QString path = copy.filePath("Photos.sqlite");
    // The writer is idle while the three files are copied, so they belong to the same state.
    for (const char *part : {"", "-wal", "-shm"})
        ASSERT_TRUE(QFile::copy(live + part, path + part));

    // Reloads that overlap: from the event loop and from threads of their own.
    Log::instance().clear();
    std::vector<QCoro::Task<std::optional<PhotosIndex>>> readings;
    // The readings are all started before the first one is awaited; awaiting them one by one here
    // would take away the overlap.
    for (int i = 0; i < 40; ++i)
        readings.push_back(IPhonePhotosIndex::read(path));
    // Sized before the threads start: each thread writes through a reference to its own element,
    // which a growing vector would invalidate.
    std::vector<std::optional<PhotosIndex>> blocking(4);
    std::vector<std::thread> threads;
    for (auto &result : blocking)
        threads.emplace_back([&result, path] { result = IPhonePhotosIndex::readBlocking(path); });
    std::vector<std::optional<PhotosIndex>> results;
    for (auto &reading : readings)
        results.push_back(test::runSync(std::move(reading)));
    // The threads must be joined before their results are read, and before the vector of threads
    // goes, since destroying a joinable std::thread ends the program.
    for (std::thread &t : threads)
        t.join();
    results.insert(results.end(), blocking.begin(), blocking.end());

    int failed = 0, backAgain = 0;
    // Two faults are told apart: a reading that gave nothing, and one that succeeded on the main
    // file alone and so shows IMG_7 as not trashed.
    for (const std::optional<PhotosIndex> &index : results) {
        if (!index)
            ++failed;
        else if (!index->value("100APPLE/IMG_7.HEIC").trashed)
            ++backAgain;
    }
    EXPECT_EQ(failed, 0) << iphoneLog().join('\n').toStdString();
    EXPECT_EQ(backAgain, 0) << "a deleted photo came back";
    // The copy is read as it came: its log stays beside it.
    EXPECT_GT(QFileInfo(path + "-wal").size(), 0);
    // Forty-four readings have ended by now, and none may have left a descriptor open on the copy.
    EXPECT_TRUE(openUnder(copy.path()).isEmpty());
}

TEST(IPhonePhotosIndexTest, ALargeIndexLoadsOffTheEventLoop) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Photos.sqlite");
    {
        Fixture f(path);
        f.exec(kFullSchema);
        // The division is between integers, so row 49999 gets 49 and lands in "DCIM/149APPLE",
        // where the check below looks for it.
        f.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)"
               " INSERT INTO ZASSET (ZDIRECTORY, ZFILENAME, ZDATECREATED, ZWIDTH, ZHEIGHT)"
               " SELECT 'DCIM/1' || (i / 1000) || 'APPLE', 'IMG_' || i || '.HEIC', i * 60.5, 4032, 3024 FROM n");
    }
    test::LoopPace busy;
    // Started after the fixture is written, so that the slow insert on this thread doesn't count
    // as a blocked loop.
    busy.start();
    const std::optional<PhotosIndex> index = test::runSync(IPhonePhotosIndex::read(path));
    // Stopped before the checks, so the measured pace covers the reading alone. It is later held
    // against an idle pace instead of a fixed number of milliseconds.
    busy.stop();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->size(), 50000);
    EXPECT_EQ(index->value("149APPLE/IMG_49999.HEIC").width, 4032);
    // Read on the loop, the index would hold back every tick until it was built.
    EXPECT_TRUE(test::keptPace(busy.pace(), test::idlePaceLike(busy.pace())));
}
