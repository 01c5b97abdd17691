/*
 * Exercises the app's SQLite store through real files: upgrades from older schemas, damaged or
 * locked files, access rights, shared use by several connections, and the records kept in it. Most
 * tests drive an AppDatabase, whose asynchronous calls are run to their end one by one, and then
 * look at the same file through a separate raw connection, so that a wrong write cannot be hidden
 * by the matching read. The log is shared by the whole process and serves as evidence too, which
 * is why it has to be cleared before a test counts its lines.
 */
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/data/db/damaged_database.h"
#include "photolib/native_name.h"
#include "db_test_support.h"

#include "mv_test/async.h"
#include "mv_test/damaged_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QDateTime>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>

#include <sqlite3.h>

using namespace mv;
using sql::Row;

namespace {

// DDL of each older version, as the schema history has it.
const char *const kV1 =
    "CREATE TABLE transferred (target_id TEXT NOT NULL, asset_id TEXT NOT NULL, remote_path TEXT, size INTEGER, "
    "transferred_at INTEGER NOT NULL, PRIMARY KEY (target_id, asset_id));"
    "CREATE INDEX idx_transferred_target ON transferred(target_id);"
    "CREATE TABLE history (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, target_name TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, finished_at INTEGER, total INTEGER NOT NULL, succeeded INTEGER NOT NULL, "
    "failed INTEGER NOT NULL, skipped INTEGER NOT NULL, bytes INTEGER NOT NULL, automatic INTEGER NOT NULL DEFAULT 0, "
    "error TEXT);";
// Used for version 2 alone. The next constant creates the same two tables with more columns, so
// running both on one file would fail.
const char *const kV2Declutter =
    "CREATE TABLE asset_analysis (asset_id TEXT PRIMARY KEY, modified INTEGER NOT NULL, hash INTEGER, sharpness REAL);"
    "CREATE TABLE declutter_kept (asset_id TEXT PRIMARY KEY, kept_at INTEGER NOT NULL);";
// Serves version 3 and all later ones; frames and face are the columns that version 2 lacks.
const char *const kV3Declutter =
    "CREATE TABLE asset_analysis (asset_id TEXT PRIMARY KEY, modified INTEGER NOT NULL, hash INTEGER, sharpness REAL, "
    "frames TEXT, face REAL);"
    "CREATE TABLE declutter_kept (asset_id TEXT PRIMARY KEY, kept_at INTEGER NOT NULL);";
// Has no verify, finished_at, blake3, hash_from_source or verification columns, so an upgrade from
// version 4 has to add them to tables that already hold rows.
const char *const kV4Ingest =
    "CREATE TABLE ingest_jobs (id TEXT PRIMARY KEY, source_key TEXT NOT NULL, source_name TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, conflict TEXT NOT NULL, keep_structure INTEGER NOT NULL, destinations TEXT NOT NULL, "
    "status TEXT NOT NULL);"
    "CREATE TABLE ingest_files (job_id TEXT NOT NULL, idx INTEGER NOT NULL, source_path TEXT NOT NULL, "
    "rel_dir TEXT NOT NULL, name TEXT NOT NULL, size INTEGER, modified INTEGER, landed_path TEXT, "
    "spooled INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (job_id, idx));"
    "CREATE TABLE ingest_items (job_id TEXT NOT NULL, idx INTEGER NOT NULL, dest_id TEXT NOT NULL, state TEXT NOT "
    "NULL, "
    "written_path TEXT, error TEXT, attempts INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (job_id, idx, dest_id));";
// Also the base for versions 6 to 8, which are built by running their ALTER statements on top of
// it.
const char *const kV5Ingest =
    "CREATE TABLE ingest_jobs (id TEXT PRIMARY KEY, source_key TEXT NOT NULL, source_name TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, conflict TEXT NOT NULL, keep_structure INTEGER NOT NULL, "
    "verify INTEGER NOT NULL DEFAULT 1, finished_at INTEGER, destinations TEXT NOT NULL, status TEXT NOT NULL);"
    "CREATE TABLE ingest_files (job_id TEXT NOT NULL, idx INTEGER NOT NULL, source_path TEXT NOT NULL, "
    "rel_dir TEXT NOT NULL, name TEXT NOT NULL, size INTEGER, modified INTEGER, landed_path TEXT, "
    "spooled INTEGER NOT NULL DEFAULT 0, blake3 TEXT, hash_from_source INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (job_id, idx));"
    "CREATE TABLE ingest_items (job_id TEXT NOT NULL, idx INTEGER NOT NULL, dest_id TEXT NOT NULL, state TEXT NOT "
    "NULL, "
    "written_path TEXT, error TEXT, attempts INTEGER NOT NULL DEFAULT 0, verification TEXT, found TEXT, "
    "verified_at INTEGER, PRIMARY KEY (job_id, idx, dest_id));";

// Version 6: version 5's ingest tables with the columns its upgrade added.
const char *const kV6Upgrade =
    "ALTER TABLE ingest_items ADD COLUMN resume TEXT;"
    "ALTER TABLE ingest_items ADD COLUMN remote TEXT;"
    "ALTER TABLE ingest_jobs ADD COLUMN layout TEXT;"
    "ALTER TABLE ingest_jobs ADD COLUMN source_info TEXT;"
    "ALTER TABLE ingest_jobs ADD COLUMN reverify_days INTEGER;"
    "ALTER TABLE ingest_jobs ADD COLUMN reverified_at INTEGER;";

// Version 7: version 6 with the analysis cache's digest and detail.
const char *const kV7Upgrade =
    "ALTER TABLE asset_analysis ADD COLUMN blake3 BLOB;"
    "ALTER TABLE asset_analysis ADD COLUMN detail BLOB;";

// Version 8: version 7 with what a re-check found at a folder copy.
const char *const kV8Upgrade =
    "ALTER TABLE ingest_items ADD COLUMN found_size INTEGER;"
    "ALTER TABLE ingest_items ADD COLUMN found_inode INTEGER;";

// Target 't' with asset 'a' is the record that the upgrade tests look for again afterwards.
const char *const kRowsV1 =
    "INSERT INTO transferred (target_id, asset_id, remote_path, size, transferred_at) VALUES ('t', 'a', '/a', 5, 7);"
    "INSERT INTO history (id, target_id, target_name, started_at, total, succeeded, failed, skipped, bytes) "
    "VALUES ('h', 't', 'NAS', 1, 2, 1, 1, 0, 9);";
// The hash is negative because SQLite integers are signed: a 64-bit hash with its top bit set is
// stored as a number below zero. The columns are named, so the same rows fit the version 2 and the
// version 3 table.
const char *const kRowsV2 = "INSERT INTO asset_analysis (asset_id, modified, hash, sharpness) VALUES ('a', 3, -5, 0.5);"
                            "INSERT INTO declutter_kept (asset_id, kept_at) VALUES ('k', 4);";
// Names just columns that versions 4 and 5 share. In a version 5 table the others take their
// defaults, 1 for verify and 0 for hash_from_source.
const char *const kRowsV4 =
    "INSERT INTO ingest_jobs (id, source_key, source_name, created_at, conflict, keep_structure, destinations, status) "
    "VALUES ('j', 'card', 'Card', 1, 'skip', 1, '[]', 'finished');"
    "INSERT INTO ingest_files (job_id, idx, source_path, rel_dir, name) VALUES ('j', 0, '/s/a.jpg', '', 'a.jpg');"
    "INSERT INTO ingest_items (job_id, idx, dest_id, state) VALUES ('j', 0, 'd', 'done');";

// Splits at each semicolon without regard to quotes, so the text must not hold one inside a string
// or a trigger body. Blank pieces, such as the rest after the last semicolon, are skipped.
void script(sql::Connection &c, const QString &text) {
    for (const QString &statement : text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!statement.trimmed().isEmpty())
            c.execute(statement);
}

// Puts together a file as an older version would have left it. For 7 that is the version 1 tables
// and rows, the version 3 analysis tables, the version 5 ingest tables, and then the upgrades of 6
// and 7. The rows go in before the ALTER statements, so these run on filled tables. The callers
// create the folder first.
void buildVersion(const QString &path, int version) {
    auto c = test::rawOpen(path);
    QString ddl = QString::fromLatin1(kV1) + QString::fromLatin1(kRowsV1);
    if (version == 2)
        ddl += QString::fromLatin1(kV2Declutter) + QString::fromLatin1(kRowsV2);
    if (version >= 3)
        ddl += QString::fromLatin1(kV3Declutter) + QString::fromLatin1(kRowsV2);
    if (version == 4)
        ddl += QString::fromLatin1(kV4Ingest) + QString::fromLatin1(kRowsV4);
    if (version == 5)
        ddl += QString::fromLatin1(kV5Ingest) + QString::fromLatin1(kRowsV4);
    if (version >= 6)
        ddl += QString::fromLatin1(kV5Ingest) + QString::fromLatin1(kRowsV4) + QString::fromLatin1(kV6Upgrade);
    if (version >= 7)
        ddl += QString::fromLatin1(kV7Upgrade);
    // Equality is enough while 8 is the highest version built here; the steps above use >= because
    // later versions include them.
    if (version == 8)
        ddl += QString::fromLatin1(kV8Upgrade);
    script(*c, ddl);
    // SQLite does not set user_version by itself, and without this stamp the file would count as
    // version 0.
    c->setUserVersion(version);
}

// The table name is joined into the text because SQLite cannot bind an identifier as a parameter.
// Pass fixed names, as the callers do.
int rowCount(sql::Connection &c, const char *table) {
    return int(c.select(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QLatin1String(table)).front().int64(u"n"));
}

// Adds one for each entry where the tag and level are equal and the message contains the text. It
// sees all that was logged since the last clear, whichever database logged it.
int countLog(const QString &tag, LogLevel level, const QString &contains) {
    int n = 0;
    for (const LogEntry &e : Log::instance().entries())
        n += e.tag == tag && e.level == level && e.message.contains(contains);
    return n;
}

// The marker for a file that cannot be opened keeps a missing file from comparing equal to an
// empty one.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Fills all twelve history columns, since saveHistory throws when a key is missing or unknown.
Row historyRow(const QString &id, std::int64_t startedAt) {
    return Row{{"id", id},           {"target_id", "t"}, {"target_name", "NAS"}, {"started_at", startedAt},
               {"finished_at", nullptr}, {"total", 3},   {"succeeded", 3},       {"failed", 0},
               {"skipped", 0},       {"bytes", 300},     {"automatic", 0},       {"error", nullptr}};
}

// Gives each test a temporary folder and an empty log. Databases declared in a test body are
// destroyed before the fixture, so they are gone by the time the folder is removed.
class AppDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Without this, lines logged by an earlier test in the same process would add to the exact
        // counts expected below.
        Log::instance().clear();
    }
    // In a folder that does not exist yet: opening makes it.
    QString path(const QString &name = QStringLiteral("murnavelle.db")) const {
        return m_dir.filePath(QStringLiteral("data/") + name);
    }
    QTemporaryDir m_dir;
};

// Starts callsEach calls on each database before awaiting the first, so that the opens overlap.
// The handles come back in the order of the calls: {&db} with 5 gives five from one object, {&a,
// &b} with 1 gives one from each. The list is taken by value because the coroutine outlives the
// caller's temporary; the databases themselves must live until it ends.
QCoro::Task<std::vector<std::shared_ptr<sql::Database>>> openAtOnce(std::vector<AppDatabase *> dbs, int callsEach) {
    std::vector<QCoro::Task<std::shared_ptr<sql::Database>>> calls;
    for (AppDatabase *db : dbs)
        for (int i = 0; i < callsEach; ++i)
            calls.push_back(db->db()); // started at once; none awaited yet
    std::vector<std::shared_ptr<sql::Database>> out;
    for (auto &call : calls)
        out.push_back(co_await std::move(call));
    co_return out;
}

} // namespace

TEST_F(AppDatabaseTest, EveryVersionOpensAtSixWithTheFreshSchemaAndKeepsItsRows) {
    // A new file is the yardstick: each upgraded file must end with exactly this schema. A column
    // added to the table definitions but forgotten in an upgrade step, or the other way round,
    // shows up as a difference.
    AppDatabase fresh(path(QStringLiteral("fresh.db")));
    test::runSync(fresh.db());
    QStringList freshSchema;
    {
        auto c = test::rawOpen(fresh.path());
        freshSchema = test::describeSchema(*c);
        EXPECT_EQ(c->userVersion(), 9);
    }
    ASSERT_EQ(freshSchema.size(), 7 + 8); // seven tables; the index and seven key autoindexes
    EXPECT_TRUE(freshSchema.contains(QStringLiteral("index idx_transferred_target on transferred")));

    // Round 0 builds no file beforehand, so AppDatabase creates it, as it did for the yardstick.
    // Rounds 1 to 8 start from an older file.
    for (int version = 0; version <= 8; ++version) {
        SCOPED_TRACE(version);
        const QString file = path(QStringLiteral("v%1.db").arg(version));
        QDir().mkpath(QFileInfo(file).absolutePath());
        if (version > 0)
            buildVersion(file, version);
        {
            // The inner block ends this database before the raw connection below inspects what it
            // left in the file.
            AppDatabase db(file);
            test::runSync(db.db());
            // The analysis cache of an earlier version loads; what it did not keep is absent.
            const QHash<QString, AssetAnalysis> cache = test::runSync(db.analysisCache());
            if (version >= 2) {
                ASSERT_TRUE(cache.contains(QStringLiteral("a")));
                // The stored -5 must come back as the same 64 bits read without a sign, which is
                // 2^64 - 5.
                EXPECT_EQ(cache[QStringLiteral("a")].hash, std::optional<std::uint64_t>(std::uint64_t(-5)));
                EXPECT_FALSE(cache[QStringLiteral("a")].blake3);
                EXPECT_FALSE(cache[QStringLiteral("a")].detail);
            }
        }
        auto c = test::rawOpen(file);
        EXPECT_EQ(c->userVersion(), 9);
        EXPECT_EQ(test::describeSchema(*c), freshSchema);
        if (version >= 1) {
            EXPECT_EQ(c->select(QStringLiteral("SELECT remote_path FROM transferred WHERE asset_id = 'a'"))
                          .front()
                          .text(u"remote_path"),
                      "/a");
            EXPECT_EQ(rowCount(*c, "history"), 1);
        }
        if (version >= 2) {
            const Row a = c->select(QStringLiteral("SELECT * FROM asset_analysis")).front();
            EXPECT_EQ(a.int64(u"hash"), -5);
            // The old rows never had frames, so the column has to read as null and not as an empty
            // text, which would mean a list with nothing in it.
            EXPECT_FALSE(a.optText(u"frames"));
            EXPECT_EQ(rowCount(*c, "declutter_kept"), 1);
        }
        if (version >= 4) {
            // Taking the first row is enough, because the second job is inserted further down.
            const Row job = c->select(QStringLiteral("SELECT * FROM ingest_jobs")).front();
            EXPECT_EQ(job.int64(u"verify"), 1); // the added column's default
            EXPECT_FALSE(job.optText(u"folders")); // no folder kept: a resume keeps the first it opens
            EXPECT_EQ(rowCount(*c, "ingest_files"), 1);
            EXPECT_EQ(c->select(QStringLiteral("SELECT hash_from_source FROM ingest_files"))
                          .front()
                          .int64(u"hash_from_source"),
                      0);
            EXPECT_EQ(rowCount(*c, "ingest_items"), 1);
        }
        // Names layout and source_info, which version 6 brought, and leaves out verify. It
        // therefore fails if an upgraded table lacks the new columns, and the read after it shows
        // that the default applies to new rows as well.
        c->execute(QStringLiteral(
            "INSERT INTO ingest_jobs (id, source_key, source_name, created_at, conflict, "
            "keep_structure, destinations, status, layout, source_info) "
            "VALUES ('new', 'k', 'n', 1, 'rename', 0, '[]', 'running', '{yyyy}', '{\"camera\":\"X\"}')"));
        EXPECT_EQ(c->select(QStringLiteral("SELECT verify FROM ingest_jobs WHERE id = 'new'")).front().int64(u"verify"),
                  1);
    }
}

TEST_F(AppDatabaseTest, AFailedUpgradeLeavesTheFileAsItWasAndTheNextCallOpensAgain) {
    const QString file = path();
    QDir().mkpath(QFileInfo(file).absolutePath());
    buildVersion(file, 4);
    // Plants a column that the step to version 6 adds itself, so that the upgrade from 4 breaks
    // off partway.
    test::rawOpen(file)->execute(QStringLiteral("ALTER TABLE ingest_items ADD COLUMN resume TEXT"));

    AppDatabase db(file);
    // Caught by hand rather than with EXPECT_THROW, because the message must show that the planted
    // column was the cause and not some other fault.
    try {
        test::runSync(db.db());
        FAIL() << "opened a file whose upgrade fails";
    } catch (const sql::SqlError &e) {
        EXPECT_NE(std::string(e.what()).find("duplicate column name: resume"), std::string::npos) << e.what();
    }
    {
        auto c = test::rawOpen(file);
        // The verify column belongs to version 5 and resume to version 6. With the version still 4
        // and verify absent, nothing of the upgrade has stayed behind, not even the part that
        // comes before the failing step.
        EXPECT_EQ(c->userVersion(), 4);
        const QString jobs = test::describeSchema(*c).filter(QStringLiteral("ingest_jobs:")).front();
        EXPECT_FALSE(jobs.contains(QStringLiteral("verify"))) << jobs.toStdString();
        EXPECT_EQ(rowCount(*c, "ingest_items"), 1);
        // Mend the file; the same object must try again rather than keep a dead connection.
        c->execute(QStringLiteral("ALTER TABLE ingest_items DROP COLUMN resume"));
    }
    // The same object is asked again on purpose: a failed open must not be remembered as its final
    // answer.
    auto database = test::runSync(db.db());
    ASSERT_TRUE(database);
    EXPECT_EQ(test::runSync(database->select(QStringLiteral("PRAGMA user_version"))).front().value(0).toInt64(), 9);
    // The row from version 1 has come through both the failed and the successful upgrade.
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("t"))), 1);
}

TEST_F(AppDatabaseTest, ANewerVersionOpensUntouchedWithAWarning) {
    const QString file = path();
    QDir().mkpath(QFileInfo(file).absolutePath());
    buildVersion(file, 5);
    // Puts a version above the app's own 9 on a version 5 layout. If a step ran in spite of that,
    // the missing columns would appear and give it away.
    test::rawOpen(file)->setUserVersion(10);
    AppDatabase db(file);
    test::runSync(db.db());
    EXPECT_EQ(test::rawOpen(file)->userVersion(), 10);
    EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::warn, QStringLiteral("version 10")), 1);
    // No step ran: the version-5 ingest_items still lacks resume.
    EXPECT_FALSE(test::describeSchema(*test::rawOpen(file))
                     .filter(QStringLiteral("ingest_items:"))
                     .front()
                     .contains(QStringLiteral("resume")));
}

TEST_F(AppDatabaseTest, AnotherJournalModeIsAWarningNotAFailure) {
    // An in-memory database answers "memory" (as some network file systems answer
    // "delete"): the app goes on with a warning.
    AppDatabase db(QStringLiteral(":memory:"));
    // Each connection to ":memory:" has a private database, so the count of 1 also shows that both
    // calls went through one connection.
    test::runSync(db.markTransferred(QStringLiteral("t"), QStringLiteral("a"), std::nullopt, 1));
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("t"))), 1);
    EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::warn, QStringLiteral("journal mode is memory")), 1);
}

TEST_F(AppDatabaseTest, OnlyTheOwnerCanReadTheDatabase) {
    // True if a single read, write or execute bit is set for the group or for others; the owner's
    // bits are not looked at.
    const auto othersCanReach = [](const QString &file) {
        return (QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::WriteOther | QFileDevice::ExeOther)) != 0;
    };
    const QString file = path();
    {
        // The database stays open during the checks, because SQLite normally deletes the -wal and
        // -shm files when the last connection closes.
        AppDatabase db(file);
        test::runSync(db.markTransferred(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("/nas/a"), 1));
        for (const QString &f : {QFileInfo(file).absolutePath(), file, file + "-wal", file + "-shm"}) {
            ASSERT_TRUE(QFileInfo::exists(f)) << f.toStdString();
            EXPECT_FALSE(othersCanReach(f)) << f.toStdString();
        }
    }
    // Made open to everyone by an earlier version: closed at the next open.
    for (const QString &f : {QFileInfo(file).absolutePath(), file})
        QFile::setPermissions(f, QFileInfo(f).permissions() | QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                     QFileDevice::ExeOther);
    AppDatabase again(file);
    // The earlier record is still found, so the rights were tightened on the existing file and
    // folder rather than by starting a new file.
    EXPECT_EQ(test::runSync(again.countTransferred(QStringLiteral("t"))), 1);
    EXPECT_FALSE(othersCanReach(file));
    EXPECT_FALSE(othersCanReach(QFileInfo(file).absolutePath()));
}

TEST_F(AppDatabaseTest, ErrorsNameTheFile) {
    // A folder where the file should be: no file to open, and nothing damaged to keep.
    const QString file = path();
    // Makes a folder at the very path of the database file, which SQLite cannot open.
    QDir().mkpath(file);
    AppDatabase db(file);
    try {
        test::runSync(db.db());
        FAIL() << "a folder opened as a database";
    } catch (const sql::SqlError &e) {
        // SQLite's own text does not say which file it means, so the path has to come in front of
        // it.
        EXPECT_EQ(e.message(), file + ": unable to open database file");
        EXPECT_FALSE(e.damaged());
    }
    // Had this error counted as damage, the folder would have been moved aside as a broken
    // database.
    EXPECT_TRUE(QFileInfo(file).isDir());
    EXPECT_TRUE(damagedDatabaseCopies(file).isEmpty());
}

TEST(SqlErrorTest, OnlyAFileThatIsNoDatabaseOrDoesNotHoldTogetherIsDamaged) {
    // Local to this test, where it hides the sql::Row named at the top.
    struct Row {
        int code, extended;
        bool damaged;
    };
    // The answer follows the primary code: SQLITE_CORRUPT stays damage with the extended
    // SQLITE_CORRUPT_INDEX. Busy, locked, full, read-only and I/O errors say nothing certain about
    // the content, and taking them for damage would set a good file aside.
    const Row rows[] = {
        {SQLITE_NOTADB, SQLITE_NOTADB, true},     {SQLITE_CORRUPT, SQLITE_CORRUPT, true},
        {SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, true}, {SQLITE_BUSY, SQLITE_BUSY, false},
        {SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, false}, {SQLITE_LOCKED, SQLITE_LOCKED, false},
        {SQLITE_IOERR, SQLITE_IOERR_SHORT_READ, false}, {SQLITE_CANTOPEN, SQLITE_CANTOPEN, false},
        {SQLITE_FULL, SQLITE_FULL, false},        {SQLITE_READONLY, SQLITE_READONLY, false},
        {SQLITE_ERROR, SQLITE_ERROR, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(sql::SqlError(QStringLiteral("x"), r.code, r.extended).damaged(), r.damaged) << r.extended;
}

// Records in a database that is then closed and damaged; answers the damaged bytes.
QByteArray damagedWithRecords(const QString &file, test::Damage damage) {
    {
        // The block closes the database before the damage is done. On the last close SQLite moves
        // the write-ahead log into the main file, so the damage meets a file that holds the
        // records.
        AppDatabase db(file);
        QList<AppDatabase::TransferMark> marks;
        for (int i = 0; i < 300; ++i)
            marks.append({QStringLiteral("nas"), QStringLiteral("2024/IMG_%1.JPG").arg(i),
                          QStringLiteral("/nas/2024/IMG_%1.JPG").arg(i), 1000 + i});
        test::runSync(db.markAllTransferred(marks));
        test::runSync(db.saveHistory(historyRow(QStringLiteral("job"), 1)));
    }
    // The bytes are read back as damaged, so that a caller can later check that the copy kept
    // aside is identical.
    return test::damageDatabase(file, damage);
}

TEST_F(AppDatabaseTest, ADamagedFileIsKeptAsideWithItsJournalsAndANewOneStarted) {
    struct Case {
        test::Damage damage;
        bool journals; // -wal and -shm files beside it
        bool foundByAStatement; // the open gets through; a statement meets the damage
    };
    // Garbage and a halved file already fail at opening. Overwritten pages let the open succeed
    // and are met by the first statement that reads them, so both ways into the recovery are
    // covered.
    const Case cases[] = {
        {test::Damage::garbage, true, false},
        {test::Damage::cutInHalf, false, false},
        {test::Damage::overwrittenPages, false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(test::describe(c.damage));
        // Each case has a folder of its own, so the copies found for one cannot include those of
        // another.
        const QString file = path(QStringLiteral("case%1/murnavelle.db").arg(++n));
        const QByteArray bytes = damagedWithRecords(file, c.damage);
        // Making the damaged file opened a database as well, and that line would upset the exact
        // counts of "database opened" below.
        Log::instance().clear();
        QByteArray wal;
        if (c.journals) {
            // Filler with recognisable bytes, compared again under the new name to show that the
            // journal was moved and not rewritten.
            wal = QByteArray(4096 + 32, 'w');
            const QByteArray shm(32768, 's');
            for (const auto &[suffix, content] : {std::pair{"-wal", wal}, std::pair{"-shm", shm}}) {
                QFile f(file + suffix);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(content);
            }
        }

        AppDatabase db(file);
        QStringList told;
        // Set before the first call, because that call is the one that opens the file and replaces
        // it.
        db.setReplacedHandler([&told](const QString &kept) { told << kept; });
        // The caller sees an empty database and no error. When a statement meets the damage, the
        // replacement has to happen inside that call, which then answers from the new file.
        EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("nas"))), 0);
        test::runSync(db.markTransferred(QStringLiteral("nas"), QStringLiteral("new.jpg"), std::nullopt, 1));
        EXPECT_EQ(test::runSync(db.transferredAssetIds(QStringLiteral("nas"))), QSet<QString>{"new.jpg"});
        EXPECT_TRUE(test::runSync(db.history()).isEmpty());

        const QStringList kept = damagedDatabaseCopies(file);
        // One copy even in the case with journals: the list counts the main file and not the -wal
        // and -shm files beside it.
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("murnavelle\\.db\\.damaged-\\d{8}-\\d{6}$"))
                        .match(kept[0])
                        .hasMatch())
            << kept[0].toStdString();
        EXPECT_EQ(readAll(kept[0]), bytes) << "kept as it was found";
        // In Qt's permission flags the mask 0x0077 covers the bits of the group and of others, so
        // the copy is as private as the database was.
        EXPECT_EQ(QFileInfo(kept[0]).permissions() & 0x0077, 0);
        if (c.journals) {
            // The index in -shm is SQLite's to rebuild whenever it opens the file.
            EXPECT_EQ(readAll(kept[0] + "-wal"), wal);
            EXPECT_TRUE(QFileInfo::exists(kept[0] + "-shm"));
            EXPECT_EQ(QFileInfo(kept[0] + "-wal").permissions() & 0x0077, 0);
            EXPECT_EQ(QFileInfo(kept[0] + "-shm").permissions() & 0x0077, 0);
        }
        // Pending events are run before the comparison. Equal lists then mean that the handler was
        // told once, and with the path of the copy.
        test::drainEvents();
        EXPECT_EQ(told, kept);
        EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::error, QStringLiteral("kept as ") + kept[0]), 1);
        // With overwritten pages the damaged file was itself opened and logged before a statement
        // failed, and the new file adds the second line. In the other cases the new file alone
        // opens.
        EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::info, QStringLiteral("database opened")),
                  c.foundByAStatement ? 2 : 1);
        // The new file is a whole database of its own.
        auto raw = test::rawOpen(file);
        EXPECT_EQ(raw->pragma(QStringLiteral("integrity_check"))->toText(), "ok");
        EXPECT_EQ(raw->userVersion(), 9);
    }
}

TEST_F(AppDatabaseTest, ALockedDatabaseIsWaitedForNeverTakenForDamaged) {
    const QString file = path();
    AppDatabase db(file);
    test::runSync(db.markTransferred(QStringLiteral("t"), QStringLiteral("a"), std::nullopt, 1));
    {
        // A second connection holds the write lock, so the next write has to wait until the
        // database's own wait runs out and SQLite answers SQLITE_BUSY.
        auto blocker = sql::Connection::open(file);
        blocker->execute(QStringLiteral("BEGIN EXCLUSIVE"));
        try {
            // The 30 seconds limit the test's patience. They must be longer than the database's
            // wait for a lock, or the test would give up before the error arrives.
            test::runSync(db.markTransferred(QStringLiteral("t"), QStringLiteral("b"), std::nullopt, 1),
                          std::chrono::seconds(30));
            FAIL() << "written past an exclusive lock";
        } catch (const sql::SqlError &e) {
            EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
        }
        blocker->execute(QStringLiteral("ROLLBACK"));
    }
    EXPECT_TRUE(damagedDatabaseCopies(file).isEmpty());
    // The first record is still there and "b" is not: the file was neither replaced nor written by
    // the failed call.
    EXPECT_EQ(test::runSync(db.transferredAssetIds(QStringLiteral("t"))), QSet<QString>{"a"});
}

TEST_F(AppDatabaseTest, AFileAnotherProcessHasAlreadyReplacedIsNotKeptAsideAgain) {
    // Two connections meet the same damage; the first keeps the file aside and starts
    // anew, the second finds the new file in its place and opens it as it is.
    const QString file = path();
    damagedWithRecords(file, test::Damage::overwrittenPages);
    AppDatabase first(file), second(file);
    // Overwritten pages do not stop an open, so both objects now hold a connection to the damaged
    // file. The damage is met by the statements that follow.
    test::runSync(openAtOnce({&first, &second}, 1));
    EXPECT_EQ(test::runSync(first.countTransferred(QStringLiteral("nas"))), 0);
    // Written before the second object notices anything. Its own read must then find this record,
    // which proves that it moved on to the new file and did not start yet another one.
    test::runSync(first.markTransferred(QStringLiteral("nas"), QStringLiteral("kept.jpg"), std::nullopt, 1));
    EXPECT_EQ(test::runSync(second.transferredAssetIds(QStringLiteral("nas"))), QSet<QString>{"kept.jpg"});
    // A second copy would mean that the new file had been set aside in its turn.
    EXPECT_EQ(damagedDatabaseCopies(file).size(), 1);
    EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::warn, QStringLiteral("another process has started a new one")),
              1);
}

TEST_F(AppDatabaseTest, ConcurrentFirstCallsShareOneOpen) {
    AppDatabase db(path());
    // All five calls start before the first is awaited, so the later ones arrive while the open
    // may still be running and have to join it.
    const auto handles = test::runSync(openAtOnce({&db}, 5));
    for (const auto &h : handles)
        EXPECT_EQ(h, handles.front());
    EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::info, QStringLiteral("database opened")), 1);
    // A call made after the open has finished gets the same handle too.
    EXPECT_EQ(test::runSync(db.db()), handles.front());
}

TEST_F(AppDatabaseTest, TwoConnectionsShareTheFile) {
    // Two objects (two threads, two connections) create one new file at the same moment.
    for (int round = 0; round < 3; ++round) {
        const QString file = path(QStringLiteral("shared%1.db").arg(round));
        AppDatabase a(file), b(file);
        test::runSync(openAtOnce({&a, &b}, 1));
        auto c = test::rawOpen(file);
        EXPECT_EQ(c->userVersion(), 9);
        EXPECT_EQ(c->pragma(QStringLiteral("journal_mode"))->toText(), "wal");
    }

    // Another process holds the write lock until the test lets it go: the write waits
    // for it, then succeeds.
    const QString file = path(QStringLiteral("shared0.db"));
    // Uses the file of round 0, which already has its schema, so the tool below can insert into
    // it.
    AppDatabase db(file);
    test::runSync(db.db());
    QProcess tool;
    // Needs the sqlite3 command-line tool on the search path. With -bail it stops at the first
    // error, so the word "locked" is not printed if taking the lock fails.
    tool.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), file});
    ASSERT_TRUE(tool.waitForStarted());
    // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. The SELECT
    // prints its word after the INSERT, as the sign that the lock is held.
    tool.write(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO declutter_kept (asset_id, kept_at) VALUES ('tool', 1);\n"
               "SELECT 'locked';\n");
    QByteArray said;
    // The output may arrive in pieces, so it is collected until the word is complete or nothing
    // more comes within a minute.
    while (!said.contains("locked") && tool.waitForReadyRead(60000))
        said += tool.readAllStandardOutput();
    ASSERT_TRUE(said.contains("locked")) << "the sqlite3 tool did not take the lock: "
                                         << tool.readAllStandardError().toStdString();
    bool written = false;
    std::exception_ptr failed;
    // Sets written after a failure as well as after a success, so the waits below end either way,
    // and keeps the exception to be thrown again later. The lambda is a named local because its
    // coroutine reads the captures through it and must not outlive it.
    auto marking = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<> mark = db.markTransferred(QStringLiteral("t"), QStringLiteral("a"), std::nullopt, std::nullopt);
            co_await std::move(mark);
        } catch (...) {
            failed = std::current_exception();
        }
        written = true;
    };
    // The call starts the write at once; the task is kept so that the coroutine stays alive while
    // the event loop runs.
    QCoro::Task<> writing = marking();
    // While the lock is held only a failure can end the write: this shows none came.
    EXPECT_FALSE(test::processEventsUntil([&] { return written; }, std::chrono::milliseconds(300)))
        << "the write did not wait for the lock";
    // Ends the transaction and releases the lock, after which the waiting write can go through.
    tool.write("COMMIT;\n.quit\n");
    ASSERT_TRUE(test::processEventsUntil([&] { return written; }, std::chrono::seconds(60)));
    // Without this a write that failed after the commit would pass for a finished one.
    if (failed)
        std::rethrow_exception(failed);
    // The process may already have ended while events were handled, and waitForFinished() then
    // answers false, so its state is asked first.
    ASSERT_TRUE(tool.state() == QProcess::NotRunning || tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    // Both writes must be in the file, the delayed one from the app and the one that the tool
    // committed.
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("t"))), 1);
    EXPECT_TRUE(test::runSync(db.declutterKept()).contains(QStringLiteral("tool")));
}

TEST(SentRecordsTest, ManyIdsReplacementsAndLookups) {
    SentRecords records;
    // Spreads the ids over seven folders by i % 7. The remainder of 4999 is 1, so
    // DCIM/1/IMG_4999.JPG exists while the same name under DCIM/0 must not be found.
    for (int i = 0; i < 5000; ++i)
        records.add(QStringLiteral("DCIM/%1/IMG_%2.JPG").arg(i % 7).arg(i), i);
    records.add(QStringLiteral("DCIM/3/IMG_3.JPG"), 99'999); // a later record replaces the earlier
    EXPECT_EQ(records.size(), 5000);
    EXPECT_EQ(records.sentAt(QStringLiteral("DCIM/3/IMG_3.JPG")), 99'999);
    EXPECT_EQ(records.sentAt(QStringLiteral("DCIM/0/IMG_4999.JPG")), std::nullopt);
    EXPECT_EQ(records.sentAt(QStringLiteral("DCIM/1/IMG_4999.JPG")), 4999);
    EXPECT_FALSE(SentRecords().contains(QStringLiteral("x")));
}

TEST_F(AppDatabaseTest, TransferRecords) {
    AppDatabase db(path());
    // Would end the string and drop the table if ids were pasted into the SQL text. It is used as
    // target, asset and path, so each of these has to be passed as a bound value.
    const QString nasty = QStringLiteral("x'); DROP TABLE transferred; --\"");
    test::runSync(db.markTransferred(QStringLiteral("t1"), QStringLiteral("a"), QStringLiteral("/old"), 1));
    // The same target and asset once more: the row is replaced, as the raw read below confirms
    // with "/new" and size 2.
    test::runSync(db.markTransferred(QStringLiteral("t1"), QStringLiteral("a"), QStringLiteral("/new"), 2));
    test::runSync(db.markTransferred(QStringLiteral("t1"), QStringLiteral("b"), std::nullopt, std::nullopt));
    test::runSync(db.markTransferred(nasty, nasty, nasty, 3));
    test::runSync(db.markTransferred(QStringLiteral("t2"), QStringLiteral("a"), std::nullopt, 4));

    EXPECT_EQ(test::runSync(db.transferredAssetIds(QStringLiteral("t1"))), (QSet<QString>{"a", "b"}));
    EXPECT_EQ(test::runSync(db.transferredAssetIds(nasty)), (QSet<QString>{nasty}));
    {
        const IdSet all = test::runSync(db.allTransferredAssetIds());
        EXPECT_EQ(all.size(), 3); // "a" went to two destinations, and counts once
        for (const QString &id : {QStringLiteral("a"), QStringLiteral("b"), nasty})
            EXPECT_TRUE(all.contains(id)) << id.toStdString();
        EXPECT_FALSE(all.contains(QStringLiteral("c")));
    }
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("t1"))), 2);
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("none"))), 0);
    {
        auto c = test::rawOpen(db.path());
        const auto rows =
            c->select(QStringLiteral("SELECT * FROM transferred WHERE target_id = 't1' AND asset_id = 'a'"));
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.front().text(u"remote_path"), "/new");
        EXPECT_EQ(rows.front().int64(u"size"), 2);
        EXPECT_GT(rows.front().int64(u"transferred_at"), 1'600'000'000'000); // ms since the epoch
        EXPECT_EQ(c->select(QStringLiteral("SELECT remote_path FROM transferred WHERE target_id = ?"), {nasty})
                      .front()
                      .text(u"remote_path"),
                  nasty);
    }
    // The records a job loads: every id with its time, a record never dated before
    // the change time it was given.
    const std::int64_t ahead = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
    // The change time lies one day ahead of the clock (86,400,000 ms), so the record has to take
    // it instead of the present time.
    test::runSync(db.markTransferred(QStringLiteral("t1"), QStringLiteral("Été/ü.jpg"), std::nullopt, 5, ahead));
    const SentRecords sent = test::runSync(db.sentRecords(QStringLiteral("t1")));
    EXPECT_EQ(sent.size(), 3);
    EXPECT_TRUE(sent.contains(QStringLiteral("a")) && sent.contains(QStringLiteral("b")));
    // Ids of another target do not show up here, and "A" is not "a": the lookup is case-sensitive.
    EXPECT_FALSE(sent.contains(nasty) || sent.contains(QStringLiteral("c")) || sent.contains(QStringLiteral("A")));
    EXPECT_EQ(sent.sentAt(QStringLiteral("Été/ü.jpg")), ahead);
    EXPECT_LT(*sent.sentAt(QStringLiteral("a")), ahead);
    // Two file names that are not UTF-8 stay two records.
    const QString ff = photolib::nameFromNative("raw/dup\xff.jpg");
    const QString fe = photolib::nameFromNative("raw/dup\xfe.jpg");
    test::runSync(db.markTransferred(QStringLiteral("t3"), ff, ff, 1));
    EXPECT_EQ(test::runSync(db.transferredAssetIds(QStringLiteral("t3"))), QSet<QString>{ff});
    const SentRecords raw = test::runSync(db.sentRecords(QStringLiteral("t3")));
    EXPECT_TRUE(raw.contains(ff));
    EXPECT_FALSE(raw.contains(fe));
    {
        // Over every destination: the names that are not plain ASCII read back as the
        // single destination's read gives them.
        const IdSet all = test::runSync(db.allTransferredAssetIds());
        EXPECT_TRUE(all.contains(ff) && all.contains(QStringLiteral("Été/ü.jpg")) && all.contains(nasty));
        EXPECT_FALSE(all.contains(fe) || all.contains(QStringLiteral("Ete/u.jpg")));
    }
    test::runSync(db.clearTransferred(nasty));
    EXPECT_EQ(test::runSync(db.countTransferred(nasty)), 0);
    // Clearing one target leaves the others alone: t1 still has "a", "b" and the accented name.
    EXPECT_EQ(test::runSync(db.countTransferred(QStringLiteral("t1"))), 3);
    test::runSync(db.clearAllTransferred());
    EXPECT_TRUE(test::runSync(db.allTransferredAssetIds()).isEmpty());
}

TEST_F(AppDatabaseTest, History) {
    AppDatabase db(path());
    // 7919 leaves 119 when divided by 150 and shares no factor with it, so the 150 rows get the
    // start times 0 to 149 once each in scattered order. The order of insertion therefore cannot
    // pass for the order by time.
    auto row = [](int i) {
        return Row{{"id", QStringLiteral("job%1").arg(i)},
                   {"target_id", "t"},
                   {"target_name", "NAS"},
                   {"started_at", (i * 7919) % 150},
                   {"finished_at", nullptr},
                   {"total", 3},
                   {"succeeded", 2},
                   {"failed", 1},
                   {"skipped", 0},
                   {"bytes", std::int64_t(1) << 40},
                   {"automatic", i % 2},
                   {"error", nullptr}};
    };
    for (int i = 0; i < 150; ++i)
        test::runSync(db.saveHistory(row(i)));
    const auto rows = test::runSync(db.history());
    // The list stops at the 100 latest starts, here 149 down to 50.
    ASSERT_EQ(rows.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(rows[i].int64(u"started_at"), 149 - i);
    EXPECT_EQ(rows.front().names(), AppDatabase::historyColumns());
    // 2^40 bytes would be lost if the value went through a 32-bit integer on its way.
    EXPECT_EQ(rows.front().int64(u"bytes"), std::int64_t(1) << 40);

    // Replacing by id; keys must be exactly the twelve columns.
    test::runSync(db.saveHistory(Row(row(0)).set("error", "disk full")));
    // Row 0 has the start time 0 and so lies outside the latest 100. That is why its new error
    // text is read through the raw connection below.
    EXPECT_EQ(test::runSync(db.history()).size(), 100);
    struct Bad {
        const char *name;
        Row row;
    };
    // Column names cannot be bound as parameters, so the keys have to be checked against the known
    // columns before they could reach a statement.
    const Bad bad[] = {
        {"missing key", Row{{"id", "x"}}},
        {"unknown key", Row(row(1)).set("note", "x")},
        {"SQL in a key", Row(row(1)).set("error) VALUES (1); DROP TABLE history; --", "x")},
    };
    for (const Bad &b : bad)
        EXPECT_THROW(test::runSync(db.saveHistory(b.row)), std::invalid_argument) << b.name;
    auto c = test::rawOpen(db.path());
    // Still 150 rows: replacing job0 added none, and neither did the rejected rows.
    EXPECT_EQ(rowCount(*c, "history"), 150);
    EXPECT_EQ(c->select(QStringLiteral("SELECT error FROM history WHERE id = 'job0'")).front().text(u"error"),
              "disk full");
}

TEST_F(AppDatabaseTest, AnalysisCache) {
    AppDatabase db(path());
    // The highest bit is set, so this hash does not fit a signed 64-bit number and is stored as a
    // negative one.
    const std::uint64_t topBit = 0x8000'0000'0000'00F1ull;
    // Covers the differences that must survive saving: no frames against an empty list of them,
    // and no face value against one of -1.
    QHash<QString, AssetAnalysis> entries{
        {QStringLiteral("photo"),
         AssetAnalysis{.modified = 1700000000, .hash = topBit, .sharpness = 12.5, .face = 0.75}},
        {QStringLiteral("video"),
         AssetAnalysis{.modified = 5,
                       .frames = std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 0, 42}}},
        {QStringLiteral("no face"), AssetAnalysis{.modified = 6, .frames = std::vector<std::uint64_t>{}, .face = -1}},
        {QStringLiteral("it's \"quoted\"; DELETE FROM asset_analysis"), AssetAnalysis{.modified = 7}},
    };
    test::runSync(db.saveAnalysis(entries));
    EXPECT_EQ(test::runSync(db.analysisCache()), entries);
    {
        auto c = test::rawOpen(db.path());
        EXPECT_LT(c->select(QStringLiteral("SELECT hash FROM asset_analysis WHERE asset_id = 'photo'"))
                      .front()
                      .int64(u"hash"),
                  0);
        // Frames are kept as signed decimal numbers with commas between them, so the largest
        // unsigned value is written as -1.
        EXPECT_EQ(c->select(QStringLiteral("SELECT frames FROM asset_analysis WHERE asset_id = 'video'"))
                      .front()
                      .text(u"frames"),
                  "-1,0,42");
        // Frames as other writers may have left them.
        struct Case {
            const char *id;
            sql::Value frames;
        };
        // An empty part between commas is skipped, while a letter or a blank makes the whole row
        // unreadable. 9223372036854775808 is one more than a signed 64-bit number can hold; the
        // same figure with a minus sign just fits and comes back as the top bit alone.
        const Case cases[] = {{"gap", "12,,34"},
                              {"null", nullptr},
                              {"empty", ""},
                              {"bad", "12,x"},
                              {"blank", "1, 2"},
                              {"too big", "9223372036854775808"},
                              {"lowest", "-9223372036854775808"}};
        for (const Case &k : cases)
            c->execute(QStringLiteral("INSERT INTO asset_analysis (asset_id, modified, frames) VALUES (?, 1, ?)"),
                       {k.id, k.frames});
    }
    const auto cache = test::runSync(db.analysisCache());
    EXPECT_EQ(cache.value(QStringLiteral("gap")).frames, (std::vector<std::uint64_t>{12, 34}));
    EXPECT_FALSE(cache.value(QStringLiteral("null")).frames.has_value());
    EXPECT_EQ(cache.value(QStringLiteral("empty")).frames, std::vector<std::uint64_t>{});
    EXPECT_EQ(cache.value(QStringLiteral("lowest")).frames, std::vector<std::uint64_t>{0x8000'0000'0000'0000ull});
    // A row with unreadable frames is left out as a whole rather than loaded without them.
    for (const char *left : {"bad", "blank", "too big"})
        EXPECT_FALSE(cache.contains(QLatin1String(left))) << left;
    // Four entries were saved and seven rows added; three of those are dropped, which leaves 4 + 4
    // = 8.
    EXPECT_EQ(cache.size(), qsizetype(entries.size()) + 4);
    // One warning gives the number of dropped rows instead of a line for each.
    EXPECT_EQ(countLog(QStringLiteral("app"), LogLevel::warn, QStringLiteral("3 rows")), 1);
}

TEST_F(AppDatabaseTest, BatchesCommitAllOrNothing) {
    AppDatabase db(path());
    test::runSync(db.saveAnalysis({{QStringLiteral("old"), AssetAnalysis{.modified = 1}}}));
    test::runSync(db.markNotClutter({QStringLiteral("old"), QStringLiteral("k1"), QStringLiteral("k2")}));
    // The trigger makes one chosen row fail. RAISE(ABORT) undoes just its own statement, so the
    // rows inserted before it disappear only if the batch runs in a transaction that is rolled
    // back.
    test::rawOpen(db.path())->execute(
        QStringLiteral("CREATE TRIGGER planted BEFORE INSERT ON asset_analysis WHEN NEW.asset_id = 'poison' "
                       "BEGIN SELECT RAISE(ABORT, 'planted failure'); END"));

    // QHash has no fixed order, so the failing row may come anywhere in the batch, and the outcome
    // has to be the same in each case.
    QHash<QString, AssetAnalysis> batch;
    for (int i = 0; i < 50; ++i)
        batch.insert(QStringLiteral("n%1").arg(i), AssetAnalysis{.modified = i});
    batch.insert(QStringLiteral("poison"), AssetAnalysis{.modified = 0});
    batch.insert(QStringLiteral("old"), AssetAnalysis{.modified = 99});
    EXPECT_THROW(test::runSync(db.saveAnalysis(batch)), sql::SqlError);
    const auto cache = test::runSync(db.analysisCache());
    EXPECT_EQ(cache.size(), 1);
    // The batch held a new value of 99 for this id; the old 1 shows that replacements are undone
    // along with new rows.
    EXPECT_EQ(cache.value(QStringLiteral("old")).modified, 1);

    // The database stays usable after the rollback.
    test::runSync(db.forgetAssets({QStringLiteral("old"), QStringLiteral("k1"), QStringLiteral("never seen")}));
    // Forgetting removes an id from the analysis cache and from the kept list alike, and an id
    // that was never stored is no error.
    EXPECT_TRUE(test::runSync(db.analysisCache()).isEmpty());
    EXPECT_EQ(test::runSync(db.declutterKept()), (QSet<QString>{"k2"}));
    auto c = test::rawOpen(db.path());
    // A bound in the range of present-day milliseconds since 1970; a time stored in seconds would
    // fall far below it.
    EXPECT_GT(c->select(QStringLiteral("SELECT kept_at FROM declutter_kept")).front().int64(u"kept_at"),
              1'600'000'000'000);
}
