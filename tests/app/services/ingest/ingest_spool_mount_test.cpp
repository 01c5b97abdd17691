// A spool on a small real file system: 200 MiB read through a 64 MiB tmpfs to a WebDAV
// server slower than the card. The reader holds back while the spool is short of
// room, and every file arrives. Runs as root in a private mount namespace
// (scripts/test-servers/private-mounts.sh) with the SabreDAV fixture; skips elsewhere.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include "../transport/http_destination_util.h"
#include "../transport/transport_env.h"
#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// A 64-bit value, so products such as 64 * kMiB are computed in 64 bits as well.
constexpr qint64 kMiB = qint64(1) << 20;

// The WebDAV transport, each upload held back a while first, noting how full the
// spool was whenever one starts.
class ThrottledTransport : public Transport {
public:
    // `mostUsed` points at a variable of the test, which must outlive every transport the engine
    // makes. The target is read before `inner` is moved, since the base class is initialised
    // first.
    ThrottledTransport(std::unique_ptr<Transport> inner, QString spool, qint64 *mostUsed)
        : Transport(inner->target()), m_inner(std::move(inner)), m_spool(std::move(spool)), m_mostUsed(mostUsed) {}
    QCoro::Task<Result<void>> connect() override { return m_inner->connect(); }
    QCoro::Task<Result<QString>> test() override { return m_inner->test(); }
    QCoro::Task<bool> exists(QString path) override { return m_inner->exists(std::move(path)); }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        struct statvfs st {};
        // Used space is the total less the free blocks, times the fragment size: 14336 used blocks
        // of 4096 bytes are 56 MiB. If the call fails, the sample is dropped and the highest value
        // so far stays.
        if (::statvfs(QFile::encodeName(m_spool).constData(), &st) == 0)
            *m_mostUsed = std::max(*m_mostUsed, qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize));
        // Waits on the system clock, not the test's fake one, so 150 ms really pass. That makes
        // uploads slower than reading the card and lets files pile up in the spool.
        QCoro::Task<> holding = Clock::system().sleep(std::chrono::milliseconds(150));
        co_await std::move(holding);
        // Both arguments were taken by value and live in the coroutine's frame, so they are still
        // valid here after the wait.
        QCoro::Task<Result<QString>> uploading = m_inner->upload(std::move(request), std::move(onProgress));
        co_return co_await std::move(uploading);
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        return m_inner->verify(std::move(path), std::move(remote), std::move(input));
    }
    QCoro::Task<> close() override { return m_inner->close(); }

private:
    std::unique_ptr<Transport> m_inner;
    QString m_spool;
    qint64 *m_mostUsed;
};

// The size option caps the file system, so a write beyond it fails for lack of space. A failed
// ASSERT ends this helper only, with mount's own error text in the message.
void mountTmpfs(const QString &path, int mib) {
    ASSERT_TRUE(QDir().mkpath(path));
    QProcess p;
    p.start(QStringLiteral("mount"),
            {"-t", "tmpfs", "-o", QStringLiteral("size=%1m").arg(mib), "mv-ingest-spool", path});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

TEST(IngestSpoolMount, AFullSpoolHoldsTheReaderUntilTheServerCatchesUp) {
    MV_NEED_PRIVATE_MOUNTS();
    MV_REQUIRE_FIXTURE("sabredav");
    test::TransportEnv::get();
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString spool = QStringLiteral("/media/ingest-spool");
    mountTmpfs(spool, 64);

    // 25 files of 8 MiB: the spool holds fewer than eight at a time.
    QList<IngestFile> files;
    // Names run from MVI_0000.MOV to MVI_0024.MOV. Together they hold 200 MiB, over three times
    // what the spool can take, so the job can finish only if spool files are removed along the
    // way.
    for (int i = 0; i < 25; ++i) {
        const QString rel = QStringLiteral("DCIM/100TEST/MVI_%1.MOV").arg(i, 4, 10, QLatin1Char('0'));
        test::writeRandomFile(tmp.filePath("card/" + rel), 8 * kMiB, quint32(900 + i));
        files.append(IngestFile{rel, QStringLiteral("DCIM/100TEST"), QFileInfo(rel).fileName(), 8 * kMiB, std::nullopt});
    }
    const QString unique = QStringLiteral("s%1").arg(QRandomGenerator::global()->generate64(), 0, 36);
    const QString davRoot = test::fixtureDir("sabredav") + QStringLiteral("/root/") + unique;
    const auto value = [](const char *key) { return test::fixtureValue("sabredav", QString::fromLatin1(key)); };
    const TransferTarget target = TransferTarget(QStringLiteral("dav-spool"))
                                      .copyWith({.name = QStringLiteral("dav"),
                                                 .kind = TargetKind::webdav,
                                                 .host = QStringLiteral("127.0.0.1"),
                                                 .port = value("port").toInt(),
                                                 .username = value("user"),
                                                 .password = value("password"),
                                                 .basePath = QStringLiteral("/") + unique,
                                                 .useTls = false});

    test::FakeClock clock;
    AppDatabase db(tmp.filePath("murnavelle.db"), &clock);
    SqliteIngestStore store(db, clock);
    qint64 mostUsed = 0;
    // Both lambdas capture by reference. The engine is declared after `spool` and `mostUsed`, so
    // it is destroyed before them. The job's one destination is a server, hence target() is used
    // without asking for a folder.
    IngestEngine engine(
        store,
        [&](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
            return std::make_unique<ThrottledTransport>(std::make_unique<WebdavTransport>(*plan.target()), spool,
                                                        &mostUsed);
        },
        [&] { return spool; }, clock);
    engine.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    // Room the reader must leave free: 64 MiB less 8 MiB gives 56 MiB, or seven files of 8 MiB.
    engine.spoolMargin = 8 * kMiB;
    // The log is shared by the whole process. Entries left by an earlier test could otherwise be
    // counted as waits below.
    Log::instance().clear();

    IngestStartOptions o;
    o.conflict = ConflictRule::rename;
    o.destinations = {DestinationPlan::forTarget(target, QString(), false)};
    o.files = files;
    o.jobId = QStringLiteral("spool-job");
    o.keepStructure = true;
    o.sourceName = QStringLiteral("CARD");
    o.sourceKey = QStringLiteral("volume:spool");
    o.verify = true;
    auto backend = std::make_shared<test::CountingBackend>(tmp.filePath("card"));
    const IngestProgress p = runSync(engine.start(backend, CancelToken::create(), o), std::chrono::minutes(8));

    QStringList failures;
    for (const LaneProgress &lane : p.lanes)
        for (const auto &f : lane.failures)
            failures << f.first + QStringLiteral(": ") + f.second;
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failed(), 0) << failures.join(QStringLiteral("; ")).toStdString();
    EXPECT_TRUE(p.safeToFormat);
    // Has to hold before lanes[0] is read on the next line.
    ASSERT_EQ(p.lanes.size(), 1);
    EXPECT_EQ(p.lanes[0].done, files.size());
    // Waiting for room must not lead to a file being read from the card again.
    for (const IngestFile &f : files)
        EXPECT_EQ(backend->reads.value(f.path), 1) << f.path.toStdString();
    int waits = 0;
    // Waits are recognised by the wording of the log message, so changing that text in the engine
    // breaks this count. Without at least one wait, the test would pass without the spool ever
    // running short.
    for (const LogEntry &e : Log::instance().entries())
        waits += e.message.contains(QStringLiteral("waiting for room in the spool")) ? 1 : 0;
    EXPECT_GE(waits, 1) << "the reader had to wait";
    // The limit is 57 MiB: the 56 MiB the margin allows and 1 MiB of slack, as the figure covers
    // the whole file system and not just file contents.
    EXPECT_LE(mostUsed, 64 * kMiB - 8 * kMiB + kMiB) << "the margin was kept";
    // Must come before the umount at the end, while the path still shows the spool's own contents
    // and not the bare mount point.
    EXPECT_TRUE(test::treeOf(spool).isEmpty()) << test::treeOf(spool).join(", ").toStdString();

    QStringList sourcePaths, davPaths;
    for (const IngestFile &f : files) {
        sourcePaths << tmp.filePath("card/" + f.path);
        davPaths << davRoot + QLatin1Char('/') + f.path;
    }
    // Both lists were filled in the same loop, so equal positions belong to the same file and a
    // mix-up between two files would show.
    EXPECT_EQ(test::b3sums(davPaths), test::b3sums(sourcePaths));
    QDir(davRoot).removeRecursively();
    QProcess::execute(QStringLiteral("umount"), {spool});
}

} // namespace
