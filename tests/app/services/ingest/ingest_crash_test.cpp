// An ingest killed (SIGKILL) again and again at seeded points of its stored updates,
// resumed each time, then let finish: every copy whole and checked, nothing left
// half-done, no duplicate names, a sound database.
//
// The killed run is this program itself, started again for the hidden test
// IngestCrash.DISABLED_Child with the round's settings in its environment.

#include "app/data/db/app_database.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_engine.h"

#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

const QString kJob = QStringLiteral("crash-job");

// A destination of a remote kind kept in a folder: its copies go through the lane's
// upload, and without a folder destination the run spools.
class FolderBackedTransport : public Transport {
public:
    FolderBackedTransport(TransferTarget target, const QString &folder)
        : Transport(std::move(target)), m_folder(folder) {}
    QCoro::Task<Result<void>> connect() override { return m_folder.connect(); }
    QCoro::Task<Result<QString>> test() override { return m_folder.test(); }
    QCoro::Task<bool> exists(QString path) override { return m_folder.exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        return m_folder.upload(std::move(request), std::move(onProgress));
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_folder.verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override { return m_folder.close(); }

private:
    FolderTransport m_folder;
};

// Dies by SIGKILL right after the given number of item saves.
class KillingStore : public SqliteIngestStore {
public:
    KillingStore(AppDatabase &db, int killAfter) : SqliteIngestStore(db), m_left(killAfter) {}
    QCoro::Task<> saveItem(IngestItemRecord item) override {
        QCoro::Task<> saving = SqliteIngestStore::saveItem(std::move(item));
        co_await std::move(saving);
        if (m_left > 0 && --m_left == 0)
            ::raise(SIGKILL);
    }

private:
    int m_left;
};

TransferTarget remote(const QString &id, TargetKind kind) {
    TransferTarget::Changes changes;
    changes.name = id;
    changes.kind = kind;
    return TransferTarget(id).copyWith(changes);
}

QList<DestinationPlan> plansFor(const QString &dir, const QString &variant) {
    if (variant == QLatin1String("a"))
        return {DestinationPlan::forFolder(dir + "/a", QString()), DestinationPlan::forFolder(dir + "/b", QString(), 1),
                DestinationPlan::forTarget(remote(QStringLiteral("sftp"), TargetKind::sftp), QString(), false)};
    return {DestinationPlan::forTarget(remote(QStringLiteral("sftp"), TargetKind::sftp), QString(), false),
            DestinationPlan::forTarget(remote(QStringLiteral("dav"), TargetKind::webdav), QString(), false)};
}

QCoro::Task<bool> startOrResume(IngestEngine &engine, IngestStore &store, QString dir, QString variant) {
    const QList<DestinationPlan> plans = plansFor(dir, variant);
    auto backend = std::make_shared<test::CountingBackend>(dir + "/card");
    QCoro::Task<std::optional<SavedIngest>> loading = store.load(kJob);
    std::optional<SavedIngest> saved = co_await std::move(loading);
    IngestProgress p;
    if (saved) {
        QCoro::Task<IngestProgress> resuming = engine.resume(*saved, backend, CancelToken::create(), plans, {});
        p = co_await std::move(resuming);
    } else {
        IngestStartOptions o;
        o.conflict = ConflictRule::rename;
        o.destinations = plans;
        QDir card(dir + "/card");
        QDirIterator it(card.path(), QDir::Files, QDirIterator::Subdirectories);
        QStringList paths;
        while (it.hasNext())
            paths << card.relativeFilePath(it.next());
        paths.sort();
        for (const QString &rel : paths)
            o.files.append(IngestFile{rel, QFileInfo(rel).path(), QFileInfo(rel).fileName(),
                                      QFileInfo(card.filePath(rel)).size(), std::nullopt});
        o.jobId = kJob;
        o.keepStructure = true;
        o.sourceName = QStringLiteral("CARD");
        o.sourceKey = QStringLiteral("volume:crash");
        o.verify = true;
        QCoro::Task<IngestProgress> starting = engine.start(backend, CancelToken::create(), o);
        p = co_await std::move(starting);
    }
    co_return p.finished && p.safeToFormat && p.failed() == 0;
}

TEST(IngestCrash, DISABLED_Child) {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString dir = env.value(QStringLiteral("MV_CRASH_DIR"));
    const QString variant = env.value(QStringLiteral("MV_CRASH_VARIANT"));
    const int killAfter = env.value(QStringLiteral("MV_CRASH_KILL_AFTER")).toInt();
    ASSERT_FALSE(dir.isEmpty());
    AppDatabase db(dir + "/murnavelle.db");
    KillingStore store(db, killAfter);
    IngestEngine engine(
        store,
        [dir](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
            if (plan.folder())
                return IngestEngine::defaultTransport(plan);
            return std::make_unique<FolderBackedTransport>(*plan.target(), dir + "/" + plan.id());
        },
        [dir] { return dir + "/cache/spool"; });
    engine.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    const bool safe = runSync(startOrResume(engine, store, dir, variant), std::chrono::minutes(5));
    QFile result(dir + "/result");
    ASSERT_TRUE(result.open(QIODevice::WriteOnly));
    result.write(safe ? "safe" : "unsafe");
}

class IngestCrashTest : public ::testing::TestWithParam<const char *> {};

// Runs the child once; true when it was killed.
bool runChild(const QString &dir, const QString &variant, int killAfter) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MV_CRASH_DIR"), dir);
    env.insert(QStringLiteral("MV_CRASH_VARIANT"), variant);
    env.insert(QStringLiteral("MV_CRASH_KILL_AFTER"), QString::number(killAfter));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=IngestCrash.DISABLED_Child")});
    EXPECT_TRUE(p.waitForFinished(300000));
    if (p.exitStatus() == QProcess::CrashExit)
        return true;
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().right(3000).toStdString();
    return false;
}

TEST_P(IngestCrashTest, KilledAndResumedUntilDone) {
    const QString variant = QString::fromLatin1(GetParam());
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path();
    test::makeCard(dir + "/card", 300, 256 * 1024);
    // About 4 saves per file and destination; kill at seeded points of the first part.
    QRandomGenerator seeds(variant == QLatin1String("a") ? 5701 : 5702);
    int killed = 0;
    for (int round = 0; round < 5; ++round)
        killed += runChild(dir, variant, 1 + int(seeds.bounded(600))) ? 1 : 0;
    EXPECT_GE(killed, 3) << "the kills land inside the runs";
    EXPECT_FALSE(runChild(dir, variant, 0));
    QFile result(dir + "/result");
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("safe"));

    const QStringList source = test::treeOf(dir + "/card");
    QStringList sourcePaths;
    for (const QString &rel : source)
        sourcePaths << dir + "/card/" + rel;
    const QStringList digests = test::b3sums(sourcePaths);
    QStringList roots;
    if (variant == QLatin1String("a"))
        roots << dir + "/a" << dir + "/b" << dir + "/sftp";
    else
        roots << dir + "/sftp" << dir + "/dav";
    for (const QString &root : roots) {
        SCOPED_TRACE(root.toStdString());
        QStringList tree = test::treeOf(root);
        const bool listed = tree.removeAll(QStringLiteral("checksums.b3")) == 1;
        EXPECT_EQ(tree, source) << "no partials, no \" (2)\"";
        QStringList paths;
        for (const QString &rel : source)
            paths << root + "/" + rel;
        EXPECT_EQ(test::b3sums(paths), digests);
        if (root.endsWith(QLatin1String("/a")) || root.endsWith(QLatin1String("/b"))) {
            EXPECT_TRUE(listed);
            EXPECT_EQ(test::b3sumCheck(root), 0);
        }
    }
    EXPECT_TRUE(test::treeOf(dir + "/cache").isEmpty()) << test::treeOf(dir + "/cache").join(", ").toStdString();
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {dir + "/murnavelle.db", QStringLiteral("PRAGMA integrity_check;")});
    ASSERT_TRUE(sqlite.waitForFinished(60000));
    EXPECT_EQ(sqlite.readAllStandardOutput().trimmed(), QByteArray("ok"));
}

INSTANTIATE_TEST_SUITE_P(Destinations, IngestCrashTest, ::testing::Values("a", "b"));

} // namespace
