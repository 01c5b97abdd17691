// The one-time move out of an older sandboxed install's container, on real files
// under a temporary home, with a real SQLite database in WAL mode.

#include "host/sandbox_migration.h"

#include "app/data/db/app_database.h"
#include "app/data/stores/preference_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace mv;
using namespace mv::host;

namespace {

// A file that cannot be opened reads as empty, the same as an empty one, so callers compare the
// result against non-empty text.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders and replaces whatever the file held. A failed ASSERT returns only from
// this helper; the calling test is marked failed but goes on.
void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Rows in table t, or -1 when the database or the table cannot be read.
int rows(const QString &path)
{
    sqlite3 *db = nullptr;
    int n = -1;
    // Opened read-only so that a missing file is an error and n stays -1; a plain sqlite3_open
    // would create an empty database at that path.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    // SQLite hands out a handle even when opening fails, so the close stands outside the if. The
    // statement is finalized first because a connection with a live statement refuses to close.
    sqlite3_close(db);
    return n;
}

// True when the first row of SQLite's own check is "ok"; a damaged file yields a description of
// the problem instead. It tells nothing about content, since an empty database passes too, so the
// tests check rows() first. This opens read-write, so closing may fold a -wal file into the main
// one.
bool integrityOk(const QString &path)
{
    sqlite3 *db = nullptr;
    bool ok = false;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            ok = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))) == "ok";
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

// A child process commits 100 rows in WAL mode with checkpoints off and ends without
// closing the database: the commits live only in the -wal file.
void commitInWalAndDie(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray file = QFile::encodeName(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so neither the test runner's exit handlers nor
    // the copied fixture's destructors run twice. The codes 2, 3 and 4 tell which step failed; the
    // parent prints the raw wait status, where code 3 appears as 768 (3 * 256).
    if (child == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open(file.constData(), &db) != SQLITE_OK)
            _exit(2);
        const char *setup = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x INTEGER);";
        if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(3);
        // Each insert is its own commit and appends at least one page to the log. With 4096-byte
        // pages and a 24-byte frame header, 100 commits make about 412,000 bytes, enough for the
        // tests that stop in the middle of copying the -wal file.
        for (int i = 0; i < 100; ++i) {
            const QByteArray insert = "INSERT INTO t VALUES(" + QByteArray::number(i) + ")";
            if (sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(4);
        }
        _exit(0); // no close, no checkpoint
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
}

// Gives each test a home folder of its own by pointing HOME at a temporary directory, and builds
// the migration from it. Tests arrange files under the container's paths, call m.run() with an
// environment, and look at what arrived at the app's paths.
class Migration : public ::testing::Test {
public: // the table's steps reach in
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        m_oldHome = qgetenv("HOME");
        // HOME has to change before standard() is called, since the paths are worked out from it
        // there.
        qputenv("HOME", QFile::encodeName(home.path()));
        m = SandboxMigration::standard(QStringLiteral("murnavelle"));
        // These three checks come before any test writes or moves a file: a path outside the
        // temporary home would mean touching the real user's data.
        ASSERT_TRUE(m.container.startsWith(home.path()));
        ASSERT_TRUE(m.preferenceFile.startsWith(home.path()));
        ASSERT_TRUE(m.databaseFile.startsWith(home.path()));
    }
    void TearDown() override { qputenv("HOME", m_oldHome); }

    void containerPreferences(const QByteArray &ini) { write(m.containerPreferenceFile(), ini); }
    QStringList filesBesideDatabase() const
    {
        // Hidden files are included because the staged copies have names that begin with a dot. A
        // folder that does not exist gives an empty list.
        return QDir(QFileInfo(m.databaseFile).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    }

    QTemporaryDir home;
    SandboxMigration m;
    QByteArray m_oldHome;
};

// Three keys begin with "murnavelle." and are expected to move; the other two must stay behind,
// and "MurnavelleMainWindow" differs from that prefix in case and in having no dot. The values
// cover escaped JSON, a comma list, which QSettings reads as a string list, and a plain word.
const QByteArray kMixed = "[General]\n"
                          "murnavelle.app_settings_v1=\"{\\\"look\\\":\\\"paper\\\",\\\"serverPort\\\":5580}\"\n"
                          "murnavelle.targets_v1=a, b, c\n"
                          "murnavelle.flag=true\n"
                          "flutter.other=1\n"
                          "MurnavelleMainWindow.v2=@ByteArray(xyz)\n";

} // namespace

TEST_F(Migration, PathsAreAppsOwn)
{
    // The migration works out its targets separately from the app. If the two drifted apart, the
    // files would be moved to a place the app does not read.
    EXPECT_EQ(m.preferenceFile, PreferenceStore::defaultFilePath());
    EXPECT_EQ(m.databaseFile, AppDatabase::defaultPath());
    EXPECT_EQ(m.container, home.path() + "/.var/app/murnavelle");
    EXPECT_EQ(m.containerPreferenceFile(), m.container + "/config/Murnavelle/murnavelle.conf");
    EXPECT_EQ(m.containerDatabaseFile(), m.container + "/data/Murnavelle/murnavelle.db");
}

TEST_F(Migration, WhatIsMovedAndWhatIsLeft)
{
    // One row of the table: arrange fills the fresh home, environment is handed to run(), and
    // check looks at the result. The functions get the fixture as an argument, which is why its
    // members are public.
    struct Case {
        const char *name;
        std::function<void(Migration &)> arrange;
        QProcessEnvironment environment;
        std::function<void(Migration &)> check;
    };
    QProcessEnvironment plain;
    QProcessEnvironment flatpak;
    flatpak.insert("FLATPAK_ID", "murnavelle");
    QProcessEnvironment sandboxed;
    sandboxed.insert("APP_SANDBOX_CONTAINER_ID", "");
    // Fills both sources, so when nothing arrives it is the environment that stopped the move and
    // not a lack of files.
    const auto seedAll = [](Migration &t) {
        t.containerPreferences(kMixed);
        commitInWalAndDie(t.m.containerDatabaseFile());
    };
    const auto nothingMoved = [](Migration &t) {
        EXPECT_FALSE(QFileInfo::exists(t.m.preferenceFile));
        EXPECT_FALSE(QFileInfo::exists(t.m.databaseFile));
        // Even the target folder must be absent: a run that declines to move may not leave an
        // empty folder behind.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(t.m.databaseFile).absolutePath()));
    };
    const Case cases[] = {
        {"running in Flatpak", seedAll, flatpak, nothingMoved},
        {"running in another sandbox", seedAll, sandboxed, nothingMoved},
        {"no container", [](Migration &) {}, plain, nothingMoved},
        {"mixed keys",
         [](Migration &t) { t.containerPreferences(kMixed); },
         plain,
         [](Migration &t) {
             // Compared through QSettings and not byte by byte, so that the list and the escaped
             // JSON have to come back as equal values, however the file is laid out.
             const QSettings from(t.m.containerPreferenceFile(), QSettings::IniFormat);
             const QSettings to(t.m.preferenceFile, QSettings::IniFormat);
             QStringList keys = to.allKeys();
             keys.sort();
             EXPECT_EQ(keys, (QStringList{"murnavelle.app_settings_v1", "murnavelle.flag", "murnavelle.targets_v1"}));
             for (const QString &key : keys)
                 EXPECT_EQ(to.value(key), from.value(key)) << key.toStdString();
             // In Qt's permission bits 0x0070 is the group and 0x0007 everyone else. Mode 0600
             // leaves 0 under this mask, while 0644 would leave 0x0044.
             EXPECT_EQ(QFileInfo(t.m.preferenceFile).permissions() & 0x0077, 0) << "the owner's only";
             EXPECT_FALSE(QFileInfo::exists(t.m.databaseFile)) << "preferences without a database";
         }},
        {"one App key already here",
         [](Migration &t) {
             t.containerPreferences(kMixed);
             // A single app key at the target is enough to keep the whole file byte for byte; the
             // container's keys are not merged in around it.
             write(t.m.preferenceFile, "[General]\nmurnavelle.flag=false\nMurnavelleMainWindow.v2=@ByteArray(a)\n");
         },
         plain,
         [](Migration &t) {
             EXPECT_EQ(readAll(t.m.preferenceFile),
                       "[General]\nmurnavelle.flag=false\nMurnavelleMainWindow.v2=@ByteArray(a)\n");
         }},
        {"only the host's keys here",
         [](Migration &t) {
             t.containerPreferences(kMixed);
             // The host's own key does not count as app data, so the move goes ahead here, and the
             // key must keep its value "a" and not take the container's "xyz".
             write(t.m.preferenceFile, "[General]\nMurnavelleMainWindow.v2=@ByteArray(a)\n");
         },
         plain,
         [](Migration &t) {
             const QSettings to(t.m.preferenceFile, QSettings::IniFormat);
             EXPECT_EQ(to.value("MurnavelleMainWindow.v2").toByteArray(), "a");
             EXPECT_EQ(to.value("murnavelle.flag").toString(), "true");
         }},
        {"unreadable preferences skip only that step",
         [](Migration &t) {
             QDir().mkpath(t.m.containerPreferenceFile()); // a folder where the file should be
             commitInWalAndDie(t.m.containerDatabaseFile());
         },
         plain,
         [](Migration &t) {
             EXPECT_FALSE(QFileInfo::exists(t.m.preferenceFile));
             EXPECT_EQ(rows(t.m.databaseFile), 100);
         }},
        {"a database already here is kept",
         [](Migration &t) {
             commitInWalAndDie(t.m.containerDatabaseFile());
             // Not a valid database on purpose: the file's presence alone must hold the move back,
             // whatever it contains.
             write(t.m.databaseFile, "the newer database");
         },
         plain,
         [](Migration &t) {
             EXPECT_EQ(readAll(t.m.databaseFile), "the newer database");
             // No -wal or -shm file may arrive either, since a journal from another database must
             // not lie beside this one.
             EXPECT_EQ(t.filesBesideDatabase(), QStringList{"murnavelle.db"});
         }},
        {"commits in the WAL arrive; folders are made",
         [](Migration &t) { commitInWalAndDie(t.m.containerDatabaseFile()); },
         plain,
         [](Migration &t) {
             EXPECT_EQ(rows(t.m.databaseFile), 100);
             EXPECT_TRUE(integrityOk(t.m.databaseFile));
             EXPECT_EQ(QFileInfo(QFileInfo(t.m.databaseFile).absolutePath()).permissions() & 0x0077, 0);
             // The source is left as it was.
             EXPECT_EQ(rows(t.m.containerDatabaseFile()), 100);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The home is emptied and made again at the same path, because the paths in m were fixed
        // in SetUp.
        QDir(home.path()).removeRecursively();
        QDir().mkpath(home.path());
        c.arrange(*this);
        m.run(c.environment);
        c.check(*this);
    }
}

TEST_F(Migration, TheMainFileAloneLosesTheCommits)
{
    commitInWalAndDie(m.containerDatabaseFile());
    const QString alone = home.filePath("alone.db");
    ASSERT_TRUE(QFile::copy(m.containerDatabaseFile(), alone));
    // Shows that the setup really tests something: a move that took only the main file would fail
    // the checks for 100 rows. A missing table gives -1, which counts as lost too.
    EXPECT_NE(rows(alone), 100);
}

TEST_F(Migration, AFailureHalfwayLeavesNothingAndTheNextStartCopies)
{
    commitInWalAndDie(m.containerDatabaseFile());
    int placing = 0;
    // The first file may be placed (1 != 2) and the second is refused (2 != 2 is false), so one
    // file is already in place when the run has to undo its work. The count staying at 2 shows
    // that nothing is tried after the refusal.
    m.beforePlace = [&](const QString &) { return ++placing != 2; };
    m.run(QProcessEnvironment());
    EXPECT_EQ(placing, 2);
    EXPECT_TRUE(filesBesideDatabase().isEmpty()) << filesBesideDatabase().join(", ").toStdString();

    m.beforePlace = nullptr;
    m.run(QProcessEnvironment());
    EXPECT_EQ(rows(m.databaseFile), 100);
    EXPECT_TRUE(integrityOk(m.databaseFile));
}

// A start killed outright in the middle of the move (here by its own hand, in a child
// process, at the moment given) leaves staged copies; the next start removes them
// before it moves the database whole.
TEST_F(Migration, StagedCopiesOfAKilledStartAreRemovedByTheNext)
{
    struct Case {
        const char *name;
        std::function<void(SandboxMigration &)> killAt;
        // Copies complete by then are left under their staged names (one still being
        // written has none yet where the file system makes unnamed files).
        bool leavesStaged;
    };
    const Case cases[] = {
        {"in the middle of the first file's copy",
         [](SandboxMigration &s) {
             // The log is larger than 256 KiB, so stopping at 128 KiB falls inside its copy.
             s.afterBlock = [](const QString &source, qint64 copied) {
                 if (source.endsWith("-wal") && copied >= 128 * 1024)
                     ::raise(SIGKILL);
             };
         },
         false},
        {"in the middle of the main file's copy, the journals copied",
         [](SandboxMigration &s) {
             s.afterBlock = [](const QString &source, qint64) {
                 if (source.endsWith(".db"))
                     ::raise(SIGKILL);
             };
         },
         true},
        {"with the journals in place, before the main file",
         [](SandboxMigration &s) {
             // Returning true lets the journals be placed; the kill comes when the main file's
             // turn arrives.
             s.beforePlace = [](const QString &target) {
                 if (target.endsWith(".db"))
                     ::raise(SIGKILL);
                 return true;
             };
         },
         true},
    };
    const auto staged = [this] { return filesBesideDatabase().filter(QStringLiteral(".murnavelle-migrating-")); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(home.path()).removeRecursively();
        QDir().mkpath(home.path());
        commitInWalAndDie(m.containerDatabaseFile());
        // Guards the first case: with a shorter log the copy could finish before the kill was due.
        ASSERT_GT(QFileInfo(m.containerDatabaseFile() + "-wal").size(), 256 * 1024);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The hooks go on a copy inside the child, so the parent's m stays without them for
            // the next start.
            SandboxMigration killed = m;
            c.killAt(killed);
            killed.run(QProcessEnvironment());
            _exit(0); // not killed: the case missed its moment
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        if (c.leavesStaged)
            ASSERT_FALSE(staged().isEmpty()) << filesBesideDatabase().join(", ").toStdString();
        // The main file has to come last. Its presence makes a later start keep what is there, so
        // placing it before its journals could lose their commits for good.
        EXPECT_FALSE(QFileInfo::exists(m.databaseFile));

        m.run(QProcessEnvironment());
        EXPECT_TRUE(staged().isEmpty()) << staged().join(", ").toStdString();
        EXPECT_EQ(rows(m.databaseFile), 100);
        EXPECT_TRUE(integrityOk(m.databaseFile));
    }
    // Left over with the container gone since: still removed.
    write(QFileInfo(m.databaseFile).absolutePath() + "/.murnavelle-migrating-AbC123", "half");
    // Cleaning up must not depend on there being anything to move. The database from the last case
    // is still in place and has to survive this run.
    QDir(m.container).removeRecursively();
    m.run(QProcessEnvironment());
    EXPECT_TRUE(staged().isEmpty());
    EXPECT_EQ(rows(m.databaseFile), 100);
}
