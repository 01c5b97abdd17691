#include "app/data/db/app_database.h"
#include "db_test_support.h"

#include "mv_test/async.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace mv;
using sql::Row;
using sql::SqlError;

namespace {

// The calls the ingest store makes on AppDatabase::db, against a real file.
class SqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_db = test::runSync(m_app.db());
    }
    QTemporaryDir m_dir;
    AppDatabase m_app{m_dir.filePath(QStringLiteral("murnavelle.db"))};
    std::shared_ptr<sql::Database> m_db;
};

Row file(const char *job, int idx, const char *name) {
    return Row{{"job_id", job}, {"idx", idx},   {"source_path", QStringLiteral("/card/") + QLatin1String(name)},
               {"rel_dir", ""}, {"name", name}, {"size", nullptr}};
}

} // namespace

TEST_F(SqlTest, InsertUpdateQueryRemove) {
    for (int i = 0; i < 4; ++i)
        test::runSync(m_db->insert(QStringLiteral("ingest_files"), file("j1", i, i % 2 ? "b.jpg" : "a.jpg")));
    test::runSync(m_db->insert(QStringLiteral("ingest_files"), file("j2", 0, "c.jpg")));
    EXPECT_THROW(test::runSync(m_db->insert(QStringLiteral("ingest_files"), file("j2", 0, "dup.jpg"))), SqlError);
    test::runSync(m_db->insert(QStringLiteral("ingest_files"), file("j2", 0, "new.jpg"), sql::OnConflict::replace));

    EXPECT_EQ(
        test::runSync(m_db->update(QStringLiteral("ingest_files"), Row{{"landed_path", "/spool/x"}, {"spooled", 1}},
                                   QStringLiteral("job_id = ? AND idx >= ?"), {"j1", 2})),
        2);
    const auto rows = test::runSync(m_db->query(sql::Query{.table = QStringLiteral("ingest_files"),
                                                           .columns = {"idx", "name", "landed_path", "size"},
                                                           .where = QStringLiteral("job_id = ?"),
                                                           .whereArgs = {"j1"},
                                                           .orderBy = QStringLiteral("idx DESC"),
                                                           .limit = 3}));
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].int64(u"idx"), 3);
    EXPECT_EQ(rows[0].optText(u"landed_path"), QStringLiteral("/spool/x"));
    EXPECT_EQ(rows[2].optText(u"landed_path"), std::nullopt);
    EXPECT_EQ(rows[2].optInt64(u"size"), std::nullopt);
    EXPECT_THROW(rows[0].int64(u"name"), SqlError);   // text, not an integer
    EXPECT_THROW(rows[0].text(u"missing"), SqlError); // no such column
    const auto names = test::runSync(m_db->query(sql::Query{.table = QStringLiteral("ingest_files"),
                                                            .columns = {"name"},
                                                            .orderBy = QStringLiteral("name"),
                                                            .distinct = true}));
    EXPECT_EQ(names.size(), 3);
    EXPECT_EQ(names.back().text(u"name"), "new.jpg");

    EXPECT_EQ(test::runSync(m_db->remove(QStringLiteral("ingest_files"), QStringLiteral("job_id = ?"), {"j1"})), 4);
    EXPECT_EQ(test::runSync(m_db->select(QStringLiteral("SELECT COUNT(*) AS n FROM ingest_files"))).front().int64(u"n"),
              1);
}

TEST_F(SqlTest, BatchesAndTransactionsAreAllOrNothing) {
    sql::Batch batch;
    batch.insert(QStringLiteral("ingest_files"), file("j", 0, "a.jpg"));
    batch.insert(QStringLiteral("ingest_items"),
                 Row{{"job_id", "j"}, {"idx", 0}, {"dest_id", "d"}, {"state", "queued"}});
    batch.insert(QStringLiteral("ingest_items"),
                 Row{{"job_id", "j"}, {"idx", 0}, {"dest_id", "d"}, {"state", "queued"}});
    EXPECT_THROW(test::runSync(m_db->apply(batch)), SqlError); // the third breaks the key
    EXPECT_EQ(test::runSync(m_db->select(QStringLiteral("SELECT COUNT(*) AS n FROM ingest_files"))).front().int64(u"n"),
              0);

    // A failed inner transaction (a savepoint) rolls back only its own part.
    const int kept = test::runSync(m_db->transaction([](sql::Connection &c) {
        c.insert(QStringLiteral("ingest_files"), file("j", 0, "a.jpg"));
        try {
            c.transaction([](sql::Connection &inner) {
                inner.insert(QStringLiteral("ingest_files"), file("j", 1, "b.jpg"));
                throw std::runtime_error("give up");
            });
        } catch (const std::runtime_error &) {
        }
        return int(c.select(QStringLiteral("SELECT COUNT(*) AS n FROM ingest_files")).front().int64(u"n"));
    }));
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(test::runSync(m_db->select(QStringLiteral("SELECT name FROM ingest_files"))).size(), 1);
}

TEST_F(SqlTest, OnlyValuesComeFromOutside) {
    const QString id = QStringLiteral("j'); DELETE FROM ingest_files; --");
    test::runSync(m_db->insert(QStringLiteral("ingest_files"), file("keep", 0, "a.jpg")));
    test::runSync(m_db->insert(QStringLiteral("ingest_jobs"), Row{{"id", id},
                                                                  {"source_key", id},
                                                                  {"source_name", "Card"},
                                                                  {"created_at", 1},
                                                                  {"conflict", "skip"},
                                                                  {"keep_structure", 1},
                                                                  {"destinations", "[]"},
                                                                  {"status", "running"},
                                                                  {"source_info", "{\"camera\":\"X\"}"}}));
    EXPECT_EQ(test::runSync(m_db->query(sql::Query{.table = QStringLiteral("ingest_jobs"),
                                                   .where = QStringLiteral("id = ?"),
                                                   .whereArgs = {id}}))
                  .front()
                  .text(u"source_key"),
              id);
    // Names must be plain identifiers, and one call runs one statement.
    EXPECT_THROW(test::runSync(m_db->insert(QStringLiteral("ingest_files; DROP TABLE history"), file("x", 0, "a"))),
                 SqlError);
    EXPECT_THROW(test::runSync(m_db->update(QStringLiteral("ingest_files"), Row{{"name = 'x', idx", 1}})), SqlError);
    EXPECT_THROW(test::runSync(m_db->execute(QStringLiteral("DELETE FROM ingest_files; DROP TABLE history"))),
                 SqlError);
    EXPECT_EQ(test::runSync(m_db->select(QStringLiteral("SELECT COUNT(*) AS n FROM ingest_files"))).front().int64(u"n"),
              1);
}
