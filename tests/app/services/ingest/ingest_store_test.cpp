// The ingest store on a real database file, rows planted and read with the sqlite3 tool.

#include "app/core/errors.h"
#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_store.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include "mv_test/tool_output.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// Each test gets a fresh database file in a temporary directory, with the store writing through
// one connection while the sqlite3 tool reads and plants rows in the same file from outside. Tests
// pass through the helpers: job() and files() build a known record and file list, create() stores
// them, and load() or loadError() read them back for comparison. The tool sees what is really in
// the columns, and load() shows what the store makes of them, so both directions are checked
// apart. Time comes from a fake clock, so finish stamps can be compared exactly.
class IngestStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_path = m_tmp.filePath("murnavelle.db");
        m_db = std::make_unique<AppDatabase>(m_path, &m_clock);
        m_store = std::make_unique<SqliteIngestStore>(*m_db, m_clock);
        runSync(m_db->db()); // the schema is there before the tool looks
    }

    // Runs `sql` with the sqlite3 tool on the database file; answers its output.
    QString tool(const QString &sql) {
        // -bail stops at the first failing statement. The timeout is set through -cmd, so it
        // applies before the SQL runs, and a lock held by the store's open connection is waited
        // out for up to 5 seconds. Trimming drops the tool's closing newline so that results
        // compare with plain literals.
        return QString::fromUtf8(test::toolOutput(QStringLiteral("sqlite3"),
                                                  {QStringLiteral("-bail"), QStringLiteral("-cmd"),
                                                   QStringLiteral(".timeout 5000"), m_path, sql}))
            .trimmed();
    }

    // Builds a record whose two flags differ (structure kept, verify off), so swapped columns
    // would show. The default start ends in 123 ms, which a store that rounded to seconds would
    // lose.
    static IngestJobRecord job(const QString &id, std::int64_t startedMs = 1'700'000'000'123) {
        IngestJobRecord r;
        r.id = id;
        r.sourceKey = QStringLiteral("volume:1234");
        r.sourceName = QStringLiteral("EOS_DIGITAL");
        r.started = Timestamp::fromMs(startedMs);
        r.conflict = ConflictRule::rename;
        r.keepStructure = true;
        r.verify = false;
        r.destinations =
            Json::array({DestinationPlan::forFolder(QStringLiteral("/photos"), QStringLiteral("2024")).toJson()});
        r.layout = QStringLiteral("{yyyy}/{MM}");
        r.sourceInfo = {{QStringLiteral("camera"), QStringLiteral("EOS R6")},
                        {QStringLiteral("card"), QStringLiteral("A")}};
        return r;
    }
    // Needs n of at least 1, because element 0 is changed after the loop. Sizes and times step by
    // one per file (1000, 1001, 1002), so a row read back under the wrong index fails the
    // comparison.
    static QList<IngestFile> files(int n) {
        QList<IngestFile> out;
        for (int i = 0; i < n; ++i)
            out.append({QStringLiteral("/DCIM/100CANON/IMG_%1.JPG").arg(i), QStringLiteral("100CANON"),
                        QStringLiteral("IMG_%1.JPG").arg(i), 1000 + i, Timestamp::fromMs(1'600'000'000'456 + i)});
        // File 0 has neither size nor time, so every round trip also covers absent values.
        out[0].size.reset();
        out[0].modified.reset();
        return out;
    }
    // The defaults give 3 files and 2 destinations, which makes 6 item rows, one per pair.
    void create(const IngestJobRecord &r, int n = 3, QStringList dests = {"d1", "d2"}) {
        runSync(m_store->createJob(r, files(n), dests));
    }
    SavedIngest load(const QString &id) {
        std::optional<SavedIngest> saved = runSync(m_store->load(id));
        EXPECT_TRUE(saved.has_value()) << id.toStdString();
        // The failed expectation does not stop the test, so a missing job is answered with an
        // empty value instead of dereferencing an empty optional.
        return saved ? *saved : SavedIngest{};
    }
    // The error text of loading `id`, empty when it loads.
    QString loadError(const QString &id) {
        try {
            runSync(m_store->load(id));
        } catch (const FormatError &e) {
            // Only a FormatError is turned into text; another exception leaves the helper and
            // fails the test.
            return e.message();
        }
        return {};
    }

    // Members are destroyed in reverse order: the store first, then the database, then the clock
    // they were given, and the directory holding the file last.
    QTemporaryDir m_tmp;
    QString m_path;
    test::FakeClock m_clock{Timestamp::fromMs(1'750'000'000'000)};
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<SqliteIngestStore> m_store;
};

TEST_F(IngestStoreTest, ACreatedJobHasItsRowsAndLoadsBackAsStored) {
    const IngestJobRecord r = job("j1");
    create(r);
    EXPECT_EQ(tool("SELECT count(*) FROM ingest_files WHERE job_id = 'j1'"), "3");
    // Ordering by rowid shows the insertion order: file by file, and within a file in the order
    // the destinations were given.
    EXPECT_EQ(tool("SELECT group_concat(idx || ':' || dest_id || ':' || state || ':' || attempts, ' ') FROM "
                   "(SELECT * FROM ingest_items WHERE job_id = 'j1' ORDER BY rowid)"),
              "0:d1:queued:0 0:d2:queued:0 1:d1:queued:0 1:d2:queued:0 2:d1:queued:0 2:d2:queued:0");
    // In SQLite, joining text with NULL gives NULL, so without ifnull the open finish time would
    // blank the whole line.
    EXPECT_EQ(tool("SELECT created_at || ' ' || conflict || ' ' || keep_structure || ' ' || verify || ' ' || status "
                   "|| ' ' || ifnull(finished_at, 'null') || ' ' || source_info FROM ingest_jobs"),
              R"(1700000000123 rename 1 0 running null {"camera":"EOS R6","card":"A"})");

    const SavedIngest saved = load("j1");
    IngestJobRecord expected = r;
    EXPECT_EQ(saved.record, expected);
    EXPECT_EQ(saved.files, files(3));
    EXPECT_EQ(saved.items.size(), 6);
    // value() answers a default item for an unknown key, so the job id check that follows also
    // proves that the key was found.
    const IngestItemRecord item = saved.items.value({2, "d2"});
    EXPECT_EQ(item.jobId, "j1");
    EXPECT_EQ(item.state, ItemState::queued);
    EXPECT_EQ(item.attempts, 0);
    EXPECT_FALSE(item.writtenPath);
    EXPECT_TRUE(saved.landed.isEmpty());
    EXPECT_TRUE(saved.hashes.isEmpty());
    EXPECT_FALSE(runSync(m_store->load("nope")).has_value());
}

TEST_F(IngestStoreTest, AFailedCreationLeavesNothingAndKeepsTheFirstJob) {
    // The same destination twice gives two items for one file and destination, which the store
    // must refuse. By then other rows of the job may be written, so the zero counts show that
    // creation is all or nothing.
    EXPECT_ANY_THROW(create(job("j1"), 3, {"d1", "d1"}));
    EXPECT_EQ(tool("SELECT (SELECT count(*) FROM ingest_jobs) || ' ' || (SELECT count(*) FROM ingest_files) || ' ' "
                   "|| (SELECT count(*) FROM ingest_items)"),
              "0 0 0");

    create(job("j1"));
    IngestJobRecord again = job("j1");
    again.sourceName = "Other";
    // The second creation uses a taken id with another name and 5 files. The old name and the
    // count of 3 prove that it neither replaced the job nor added files to it.
    EXPECT_ANY_THROW(create(again, 5));
    EXPECT_EQ(load("j1").record.sourceName, "EOS_DIGITAL");
    EXPECT_EQ(tool("SELECT count(*) FROM ingest_files"), "3");
}

TEST_F(IngestStoreTest, StoredValuesReadAsTheirModel) {
    // One file and one destination mean one row per table, so the planted updates need no WHERE
    // and items.first() is the item they changed.
    create(job("j"), 1, {"d"});
    // A case has either a check or an error text. In the error cases check is an empty function,
    // which must not be called.
    struct Case {
        const char *sql; // planted before the load
        std::function<void(const SavedIngest &)> check;
        const char *error = nullptr; // a part of the load's error instead
    };
    const QList<Case> cases = {
        // NOT NULL DEFAULT columns: a NULL written with OR REPLACE stores the default.
        {"UPDATE OR REPLACE ingest_jobs SET verify = NULL", [](const SavedIngest &s) { EXPECT_TRUE(s.record.verify); }},
        {"UPDATE ingest_jobs SET keep_structure = 2",
         [](const SavedIngest &s) { EXPECT_FALSE(s.record.keepStructure); }},
        {"UPDATE ingest_items SET verification = 'sha1'",
         [](const SavedIngest &s) { EXPECT_FALSE(s.items.first().verification); }},
        {"UPDATE ingest_items SET verification = 'providerHash'",
         [](const SavedIngest &s) { EXPECT_EQ(s.items.first().verification, VerifyMethod::providerHash); }},
        {"UPDATE OR REPLACE ingest_items SET attempts = NULL",
         [](const SavedIngest &s) { EXPECT_EQ(s.items.first().attempts, 0); }},
        {"UPDATE ingest_jobs SET source_info = NULL",
         [](const SavedIngest &s) { EXPECT_TRUE(s.record.sourceInfo.isEmpty()); }},
        {"UPDATE ingest_jobs SET source_info = '[]'",
         [](const SavedIngest &s) { EXPECT_TRUE(s.record.sourceInfo.isEmpty()); }},
        {"UPDATE ingest_jobs SET source_info = '{not json'",
         [](const SavedIngest &s) { EXPECT_TRUE(s.record.sourceInfo.isEmpty()); }},
        {R"(UPDATE ingest_jobs SET source_info = '{"camera":"A","n":1}')",
         [](const SavedIngest &s) {
             // The number under "n" is dropped, while the text entry beside it is kept.
             EXPECT_EQ(s.record.sourceInfo, (QMap<QString, QString>{{"camera", "A"}}));
         }},
        {"UPDATE ingest_files SET landed_path = '/spool/a', spooled = 1, blake3 = 'ab', hash_from_source = 1",
         [](const SavedIngest &s) {
             EXPECT_EQ(s.landed.value(0), (LandedCopy{"/spool/a", true}));
             EXPECT_EQ(s.hashes.value(0), (FileHash{"ab", true}));
         }},
        {"UPDATE ingest_items SET state = 'paused'", nullptr, "unknown item state \"paused\""},
        {"UPDATE ingest_jobs SET conflict = 'ask'", nullptr, "unknown conflict rule \"ask\""},
        {"UPDATE ingest_jobs SET destinations = 'x'", nullptr, "Ingest job j cannot be read"},
        {"UPDATE ingest_jobs SET destinations = '{}'", nullptr, "destinations are not a list"},
    };
    // Puts the row back between cases, with values unlike the ones expected later: verify is 0
    // where the default must read true, and attempts is 3 where it must read 0. An update that did
    // nothing would therefore fail.
    const QString reset = "UPDATE ingest_jobs SET verify = 0, keep_structure = 1, conflict = 'rename', "
                          "source_info = '{}', destinations = '[]'; UPDATE ingest_items SET state = 'queued', "
                          "verification = NULL, attempts = 3; "
                          "UPDATE ingest_files SET landed_path = NULL, blake3 = NULL";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        tool(reset);
        tool(QString::fromUtf8(c.sql));
        if (c.error) {
            // loadError() answers an empty text when the load succeeds, so a bad value that is
            // quietly accepted fails here too.
            EXPECT_TRUE(loadError("j").contains(QString::fromUtf8(c.error))) << loadError("j").toStdString();
        } else {
            c.check(load("j"));
        }
    }
}

TEST_F(IngestStoreTest, UpdatesChangeOnlyTheirRows) {
    // Start times run against the creation order (1000, 3000, 2000, then 500), so sorting by start
    // cannot be mistaken for insertion order.
    create(job("j1", 1000));
    create(job("j2", 3000));
    create(job("j3", 2000));
    create(job("'; DROP TABLE ingest_items;--", 500), 1, {"'; --"});

    // A new status stamps the finish; "running" again keeps it.
    runSync(m_store->setStatus("j1", "cancelled"));
    // Five minutes are 300,000 ms, the difference between the two finish stamps expected below.
    m_clock.advance(std::chrono::minutes(5));
    runSync(m_store->setStatus("j1", "running"));
    EXPECT_EQ(load("j1").record.status, "running");
    EXPECT_EQ(load("j1").record.finishedAt, Timestamp::fromMs(1'750'000'000'000));
    runSync(m_store->setStatus("j1", "cancelled"));
    runSync(m_store->setStatus("j2", "finished"));
    EXPECT_EQ(load("j1").record.finishedAt, Timestamp::fromMs(1'750'000'300'000));

    QStringList unfinished;
    for (const IngestJobRecord &r : runSync(m_store->jobs(true)))
        unfinished << r.id;
    // Newest start first: j3 (2000), j1 (1000), then the quoted id (500). The cancelled j1 still
    // counts as unfinished; only the finished j2 is left out.
    EXPECT_EQ(unfinished, (QStringList{"j3", "j1", "'; DROP TABLE ingest_items;--"}));
    EXPECT_EQ(runSync(m_store->jobs()).first().id, "j2");

    // saveItem sets every column, then clears them again.
    IngestItemRecord item{"j1", 1, "d2", ItemState::done, "2024/IMG_1.JPG", "was slow", 2, VerifyMethod::blake3,
                          "abc", Timestamp::fromMs(1'750'000'000'777), "token", "/photos/2024/IMG_1.JPG", 300000,
                          qint64(1) << 40};
    runSync(m_store->saveItem(item));
    // The item's last number is 2 to the power of 40, so a column or conversion cut to 32 bits
    // would not give it back.
    EXPECT_EQ(load("j1").items.value({1, "d2"}), item);
    EXPECT_EQ(load("j1").items.value({1, "d1"}).state, ItemState::queued);
    // The optional fields stay unset, so saving has to write them as empty over the earlier values
    // rather than skip them.
    IngestItemRecord cleared;
    cleared.jobId = "j1";
    cleared.idx = 1;
    cleared.destId = "d2";
    cleared.state = ItemState::failed;
    runSync(m_store->saveItem(cleared));
    EXPECT_EQ(load("j1").items.value({1, "d2"}), cleared);

    // setHash records the bytes hashed as the size; setLanded sets and clears.
    tool("UPDATE ingest_files SET size = 7 WHERE job_id = 'j1' AND idx = 2");
    runSync(m_store->setHash("j1", 2, {"ABCD", true}, 5));
    runSync(m_store->setHash("j1", 0, {"ef", false}, 9));
    const SavedIngest hashed = load("j1");
    // File 2 had the planted 7 and file 0 had no size at all; both now hold the byte count passed
    // with the hash. The digest given as "ABCD" comes back in lower case.
    EXPECT_EQ(hashed.files[2].size, 5);
    EXPECT_EQ(hashed.files[0].size, 9);
    EXPECT_EQ(hashed.hashes.value(2), (FileHash{"abcd", true}));
    runSync(m_store->setLanded("j1", 1, QString("/spool/j1/1"), true));
    EXPECT_EQ(load("j1").landed.value(1), (LandedCopy{"/spool/j1/1", true}));
    runSync(m_store->setLanded("j1", 1, std::nullopt));
    EXPECT_FALSE(load("j1").landed.contains(1));

    // The re-check schedule: set, checked, cleared.
    runSync(m_store->setReverify("j2", {30, false, std::nullopt}));
    runSync(m_store->setReverify("j2", {std::nullopt, false, Timestamp::fromMs(5000)}));
    // The second call passed no day count and left the 30 alone, adding only the check time.
    EXPECT_EQ(load("j2").record.reverifyDays, 30);
    EXPECT_EQ(load("j2").record.reverifiedAt, Timestamp::fromMs(5000));
    // The true flag clears the schedule even though 7 days are passed with it, and the missing
    // time leaves the earlier 5000 in place.
    runSync(m_store->setReverify("j2", {7, true, std::nullopt}));
    EXPECT_FALSE(load("j2").record.reverifyDays);
    EXPECT_EQ(load("j2").record.reverifiedAt, Timestamp::fromMs(5000));

    // A folder destination's folder: kept per destination, one beside the other; a
    // stored value that is not one reads as none.
    const FolderIdentity drive{"1234-ABCD", "ef53", qint64(1) << 40, "1:0badcafe"};
    // Has no first and last text, so an identity with only a type and an inode must also survive
    // the round trip.
    const FolderIdentity tmpfs{QString(), "1021994", 2, QString()};
    runSync(m_store->setFolder("j3", "d1", drive));
    runSync(m_store->setFolder("j3", "'; --", tmpfs));
    EXPECT_EQ(load("j3").record.folders, (QMap<QString, FolderIdentity>{{"d1", drive}, {"'; --", tmpfs}}));
    EXPECT_TRUE(load("j2").record.folders.isEmpty());
    tool("UPDATE ingest_jobs SET folders = '{\"d1\": 5, \"d2\": {\"type\": \"ef53\", \"inode\": 2}, "
         "\"d3\": {\"inode\": 2}}' WHERE id = 'j3'");
    // "d1" is a number and "d3" lacks a type, so both are dropped without failing the load; "d2"
    // has type and inode, which is enough.
    EXPECT_EQ(load("j3").record.folders, (QMap<QString, FolderIdentity>{{"d2", {QString(), "ef53", 2, QString()}}}));

    // The hostile id went in and comes out as text, every table still there.
    const SavedIngest odd = load("'; DROP TABLE ingest_items;--");
    EXPECT_EQ(odd.items.keys(), (QList<ItemKey>{{0, "'; --"}}));

    runSync(m_store->deleteJob("j1"));
    EXPECT_FALSE(runSync(m_store->load("j1")).has_value());
    // j1 took its 3 files and 6 items with it. Left are three jobs with 3 + 3 + 1 = 7 files and 6
    // + 6 + 1 = 13 items.
    EXPECT_EQ(tool("SELECT (SELECT count(*) FROM ingest_jobs) || ' ' || (SELECT count(*) FROM ingest_files) || ' ' "
                   "|| (SELECT count(*) FROM ingest_items)"),
              "3 7 13");
}

} // namespace
