// An ingest killed (SIGKILL) again and again at seeded points of its stored updates,
// resumed each time, then let finish: every copy whole and checked, nothing left
// half-done, no duplicate names, a sound database. The destinations besides folders
// are the real SFTP and WebDAV servers of the sshd and SabreDAV fixtures.
//
// The killed run is this program itself, started again for the hidden test
// IngestCrash.DISABLED_Child with the round's settings in its environment.

#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "../transport/http_destination_util.h"
#include "../transport/sftp/sshd_fixture.h"
#include "../transport/transport_env.h"
#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"

#include "mv_test/tool_output.h"

#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/types.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;
using test::Sshd;

namespace {

const QString kJob = QStringLiteral("crash-job");

// Dies by SIGKILL right after the given number of item saves. With `slowTokens`, a
// save that carries a resume token takes a while first, as on a busy disk.
class KillingStore : public SqliteIngestStore {
public:
    KillingStore(AppDatabase &db, int killAfter, bool slowTokens)
        : SqliteIngestStore(db), m_left(killAfter), m_slowTokens(slowTokens) {}
    QCoro::Task<> saveItem(IngestItemRecord item) override {
        if (m_slowTokens && item.resume) {
            QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(300));
            co_await std::move(pausing);
        }
        QCoro::Task<> saving = SqliteIngestStore::saveItem(std::move(item));
        co_await std::move(saving);
        if (m_left > 0 && --m_left == 0)
            ::raise(SIGKILL);
    }

private:
    int m_left;
    bool m_slowTokens;
};

QString davValue(const char *key) { return test::fixtureValue("sabredav", QString::fromLatin1(key)); }

// The folder of the run's copies on each server, as the test sees it.
QString sftpRoot(const QString &unique) { return Sshd::root() + QLatin1Char('/') + unique; }
QString davRoot(const QString &unique) { return test::fixtureDir("sabredav") + QStringLiteral("/root/") + unique; }

DestinationPlan sftpPlan(const QString &unique) {
    return DestinationPlan::forTarget(Sshd::target(Sshd::serverRoot() + QLatin1Char('/') + unique, Sshd::password()),
                                      QString(), false);
}

DestinationPlan davPlan(const QString &unique) {
    const TransferTarget target = TransferTarget(QStringLiteral("dav-crash"))
                                      .copyWith({.name = QStringLiteral("dav"),
                                                 .kind = TargetKind::webdav,
                                                 .host = QStringLiteral("127.0.0.1"),
                                                 .port = davValue("port").toInt(),
                                                 .username = davValue("user"),
                                                 .password = davValue("password"),
                                                 .basePath = QStringLiteral("/") + unique,
                                                 .useTls = false});
    return DestinationPlan::forTarget(target, QString(), false);
}

QList<DestinationPlan> plansFor(const QString &dir, const QString &variant, const QString &unique) {
    if (variant == QLatin1String("a"))
        return {DestinationPlan::forFolder(dir + "/a", QString()), DestinationPlan::forFolder(dir + "/b", QString(), 1),
                sftpPlan(unique)};
    if (variant == QLatin1String("sftp"))
        return {sftpPlan(unique)};
    return {sftpPlan(unique), davPlan(unique)};
}

QCoro::Task<bool> startOrResume(IngestEngine &engine, IngestStore &store, QString dir, QString variant,
                                QString unique) {
    const QList<DestinationPlan> plans = plansFor(dir, variant, unique);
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
    const QString unique = env.value(QStringLiteral("MV_CRASH_REMOTE"));
    const int killAfter = env.value(QStringLiteral("MV_CRASH_KILL_AFTER")).toInt();
    const bool midway = env.value(QStringLiteral("MV_CRASH_MIDWAY")) == QLatin1String("1");
    ASSERT_FALSE(dir.isEmpty());
    test::TransportEnv::get();
    AppDatabase db(dir + "/murnavelle.db");
    KillingStore store(db, killAfter, midway);
    SftpOptions sftp;
    sftp.knownHostsFile = dir + "/known_hosts";
    IngestEngine engine(
        store,
        [sftp](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
            if (plan.folder())
                return IngestEngine::defaultTransport(plan);
            if (plan.target()->kind() == TargetKind::webdav)
                return std::make_unique<WebdavTransport>(*plan.target());
            return std::make_unique<SftpTransport>(*plan.target(), sftp);
        },
        [dir] { return dir + "/cache/spool"; });
    engine.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    const bool safe = runSync(startOrResume(engine, store, dir, variant, unique), std::chrono::minutes(5));
    QFile result(dir + "/result");
    ASSERT_TRUE(result.open(QIODevice::WriteOnly));
    result.write(safe ? "safe" : "unsafe");
}

// The names of `a` that are not in `b`, for a failure's message: gtest cuts long lists short.
QString extraOf(const QStringList &a, const QStringList &b) {
    QStringList out;
    for (const QString &name : a)
        if (!b.contains(name))
            out << name;
    return out.join(QStringLiteral(", "));
}

QString differing(const QStringList &names, const QStringList &got, const QStringList &want) {
    QStringList out;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (got.value(i) != want.value(i))
            out << names[i];
    return out.join(QStringLiteral(", "));
}

// `names`, each under `root`.
QStringList under(const QString &root, const QStringList &names) {
    QStringList paths;
    for (const QString &name : names)
        paths << root + "/" + name;
    return paths;
}

// `tree`, what `root` holds, is the card's `source` names and nothing else, and each
// copy has its source's digest.
void expectCopiesOf(const QStringList &source, const QStringList &digests, const QString &root,
                    const QStringList &tree) {
    EXPECT_EQ(tree, source) << "no partials, no \" (2)\"; extra: " << extraOf(tree, source).toStdString()
                            << "; missing: " << extraOf(source, tree).toStdString();
    const QStringList copies = test::b3sums(under(root, source));
    EXPECT_EQ(copies, digests) << "differing: " << differing(source, copies, digests).toStdString();
}

class IngestCrashTest : public ::testing::TestWithParam<const char *> {};

// Runs the child once; true when it was killed. With `killWhen`, this test kills it
// (SIGKILL) as soon as that holds, looking again each millisecond while it runs.
bool runChild(const QString &dir, const QString &variant, const QString &unique, int killAfter, bool midway = false,
              const std::function<bool()> &killWhen = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MV_CRASH_REMOTE"), unique);
    env.insert(QStringLiteral("MV_CRASH_DIR"), dir);
    env.insert(QStringLiteral("MV_CRASH_VARIANT"), variant);
    env.insert(QStringLiteral("MV_CRASH_KILL_AFTER"), QString::number(killAfter));
    env.insert(QStringLiteral("MV_CRASH_MIDWAY"), midway ? QStringLiteral("1") : QStringLiteral("0"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=IngestCrash.DISABLED_Child")});
    QElapsedTimer running;
    running.start();
    bool finished = false;
    while (killWhen && !finished && running.elapsed() < 300000) {
        finished = p.waitForFinished(1) || p.state() == QProcess::NotRunning;
        if (!finished && killWhen()) {
            ::kill(pid_t(p.processId()), SIGKILL);
            break;
        }
    }
    EXPECT_TRUE(finished || p.waitForFinished(300000));
    if (p.exitStatus() == QProcess::CrashExit)
        return true;
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().right(3000).toStdString();
    return false;
}

TEST_P(IngestCrashTest, KilledAndResumedUntilDone) {
    const QString variant = QString::fromLatin1(GetParam());
    if (const QString why = Sshd::skipReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (variant == QLatin1String("b")) {
        MV_REQUIRE_FIXTURE("sabredav");
    }
    const QString unique = QStringLiteral("crash%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
    Sshd::makeRemoteFolder(unique);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path();
    test::makeCard(dir + "/card", 300, 256 * 1024);
    // About 4 saves per file and destination; kill at seeded points of the first part.
    QRandomGenerator seeds(variant == QLatin1String("a") ? 5701 : 5702);
    int killed = 0;
    for (int round = 0; round < 5; ++round)
        killed += runChild(dir, variant, unique, 1 + int(seeds.bounded(600))) ? 1 : 0;
    EXPECT_GE(killed, 3) << "the kills land inside the runs";
    EXPECT_FALSE(runChild(dir, variant, unique, 0));
    QFile result(dir + "/result");
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("safe"));

    const QStringList source = test::treeOf(dir + "/card");
    const QStringList digests = test::b3sums(under(dir + "/card", source));
    QStringList roots;
    if (variant == QLatin1String("a"))
        roots << dir + "/a" << dir + "/b" << sftpRoot(unique);
    else
        roots << sftpRoot(unique) << davRoot(unique);
    for (const QString &root : roots) {
        SCOPED_TRACE(root.toStdString());
        QStringList tree = test::treeOf(root);
        const bool listed = tree.removeAll(QStringLiteral("checksums.b3")) == 1;
        // The WebDAV server keeps the properties a MOVE carries in a ".sabredav" file
        // of the folder: its own, not a copy.
        if (root == davRoot(unique))
            tree.removeIf([](const QString &name) { return name.endsWith(QLatin1String("/.sabredav")); });
        expectCopiesOf(source, digests, root, tree);
        if (root.endsWith(QLatin1String("/a")) || root.endsWith(QLatin1String("/b"))) {
            EXPECT_TRUE(listed);
            EXPECT_EQ(test::b3sumCheck(root), 0);
        }
    }
    EXPECT_TRUE(test::treeOf(dir + "/cache").isEmpty()) << test::treeOf(dir + "/cache").join(", ").toStdString();
    EXPECT_EQ(test::toolOutput(QStringLiteral("sqlite3"), {dir + "/murnavelle.db", QStringLiteral("PRAGMA integrity_check;")})
                  .trimmed(),
              QByteArray("ok"));
    QDir(sftpRoot(unique)).removeRecursively();
    if (variant == QLatin1String("b"))
        QDir(davRoot(unique)).removeRecursively();
}

INSTANTIATE_TEST_SUITE_P(Destinations, IngestCrashTest, ::testing::Values("a", "b"));

// Killed while a copy is under way on the server and the store is slow to keep the
// upload's resume token: the next run knows the cut-short copy as its own and
// finishes it under its name, with no second copy beside it.
TEST(IngestCrash, KilledMidCopyWithASlowStore) {
    if (const QString why = Sshd::skipReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString unique = QStringLiteral("midway%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
    Sshd::makeRemoteFolder(unique);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString dir = tmp.path();
    test::makeCard(dir + "/card", 3, 4 << 20, 8 << 20);
    // Killed the moment the server holds part of a file, however slow or busy the run:
    // a copy under way is written beside its final name, under a name of its own.
    const QStringList names = test::treeOf(dir + "/card");
    const auto partOnServer = [&] {
        const QStringList held = test::treeOf(sftpRoot(unique));
        for (const QString &name : names) {
            const qint64 whole = QFileInfo(dir + "/card/" + name).size();
            for (const QString &there : held) {
                if (!there.startsWith(name))
                    continue;
                const qint64 size = QFileInfo(sftpRoot(unique) + QLatin1Char('/') + there).size();
                if (size > 0 && size < whole)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(runChild(dir, QStringLiteral("sftp"), unique, 0, true, partOnServer))
        << "the server never held part of a file while the run went on";
    EXPECT_FALSE(runChild(dir, QStringLiteral("sftp"), unique, 0));
    QFile result(dir + "/result");
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("safe"));

    const QStringList source = test::treeOf(dir + "/card");
    expectCopiesOf(source, test::b3sums(under(dir + "/card", source)), sftpRoot(unique),
                   test::treeOf(sftpRoot(unique)));
    QDir(sftpRoot(unique)).removeRecursively();
}

} // namespace
