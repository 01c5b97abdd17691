// Ingest runs end to end on a real store: cards read by the real volume backend (each
// read counted), folder destinations on disk, a spool, and scripted sources and
// destinations for what a card cannot do (taps that lie, host digests, checks that
// fail, names taken during a copy).

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_reverify.h"
#include "app/services/ingest/ingest_run.h"

#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/fake_clock.h"
#include "mv_test/recording_file_ops.h"

#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

using test::b3sumCheck;
using test::CountingBackend;
using test::readAll;
using test::treeOf;
using test::writeIntruder;

const QString kMismatch = QStringLiteral("What was written to disk differs from what was read");

// A source whose files are the given bytes, read in one go on the event loop, and
// whose tap and host digest do what the test says.
class ScriptedBackend : public ExplorerBackend {
public:
    enum class Tap { full, none, shortCount, wrongBytes };
    QMap<QString, QByteArray> files; // path → bytes
    Tap tap = Tap::full;
    bool hostDigest = false; // sends the digest of the bytes as the host would
    // Called before a copy; may cancel the token.
    std::function<void(const QString &path)> beforeCopy;
    // Called with the copy's path before it is written; may throw what a write would.
    std::function<void(const QString &target)> beforeWrite;
    QHash<QString, int> reads;

    QCoro::Task<QList<ExplorerEntry>> list(QString, std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry, int) override { co_return std::nullopt; }
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap onChunk, SourceDigest onDigest) override {
        ++reads[entry.path];
        if (beforeCopy)
            beforeCopy(entry.path);
        if (token && token->cancelled())
            throw CopyCancelled();
        if (!files.contains(entry.path))
            throw FileSystemError(QStringLiteral("Could not read %1").arg(entry.path), entry.path, ENOENT);
        const QByteArray bytes = files.value(entry.path);
        if (beforeWrite)
            beforeWrite(target);
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileSystemError(QStringLiteral("Could not write"), target, EACCES);
        out.write(bytes);
        out.close();
        if (progress)
            progress(bytes.size(), bytes.size());
        if (onChunk) {
            switch (tap) {
            case Tap::full:
                onChunk(bytes);
                break;
            case Tap::none:
                break;
            case Tap::shortCount:
                onChunk(QByteArrayView(bytes).first(std::max<qsizetype>(1, bytes.size() / 2)));
                break;
            case Tap::wrongBytes: {
                QByteArray other = bytes;
                other[0] = char(other[0] ^ 0x55);
                onChunk(other);
                break;
            }
            }
        }
        if (hostDigest && onDigest) {
            Blake3Hasher h;
            h.add(bytes);
            onDigest(h.finish().hex(), bytes.size());
        }
        co_return;
    }
};

// A destination of a remote kind, kept in a folder on disk, that counts uploads in
// flight and answers the checks it is told to.
class ScriptedTransport : public Transport {
public:
    struct Shared {
        QString folder;
        int inFlight = 0;
        int peak = 0;
        QStringList uploadedFrom;                 // request.file of each upload
        QList<std::optional<QString>> resumeTokens; // request.resumeToken of each upload
        enum class Check { real, none, sizeOnlyReal, alwaysWrong } check = Check::real;
        std::function<void(const UploadRequest &)> onUpload;
        // An answer fails the upload with that text.
        std::function<std::optional<QString>(const UploadRequest &)> failUpload;
        bool everythingExists = false;
        int existsCalls = 0;
        // The first uploads wait, up to `gatherFor`, until this many are in flight.
        int gather = 0;
        int gatherForMs = 1000;
    };
    ScriptedTransport(TransferTarget target, std::shared_ptr<Shared> shared)
        : Transport(target), m_shared(std::move(shared)), m_folder(m_shared->folder + "/" + target.name()) {}

    QCoro::Task<Result<void>> connect() override {
        QCoro::Task<Result<void>> c = m_folder.connect();
        co_return co_await std::move(c);
    }
    QCoro::Task<Result<QString>> test() override { co_return Ok{QStringLiteral("ready")}; }
    QCoro::Task<bool> exists(QString path) override {
        ++m_shared->existsCalls;
        if (m_shared->everythingExists)
            co_return true;
        QCoro::Task<bool> e = m_folder.exists(std::move(path));
        co_return co_await std::move(e);
    }
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override {
        Shared &s = *m_shared;
        s.uploadedFrom.append(request.file);
        s.resumeTokens.append(request.resumeToken);
        if (s.onUpload)
            s.onUpload(request);
        if (s.failUpload) {
            if (const std::optional<QString> why = s.failUpload(request))
                co_return Err{*why};
        }
        s.peak = std::max(s.peak, ++s.inFlight);
        if (s.uploadedFrom.size() <= s.gather) {
            const QDeadlineTimer bound(s.gatherForMs);
            while (s.inFlight < s.gather && !bound.hasExpired()) {
                QCoro::Task<> pausing = Clock::system().sleep(std::chrono::milliseconds(5));
                co_await std::move(pausing);
            }
        }
        // Let the other writers start theirs before this one ends.
        QCoro::Task<> pause = Clock::system().sleep(std::chrono::milliseconds(20));
        co_await std::move(pause);
        QCoro::Task<Result<QString>> u = m_folder.upload(std::move(request), std::move(onProgress));
        Result<QString> r = co_await std::move(u);
        --s.inFlight;
        co_return r;
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override {
        switch (m_shared->check) {
        case Shared::Check::none:
            co_return std::nullopt;
        case Shared::Check::alwaysWrong:
            co_return VerifyResult{false, VerifyMethod::blake3, QString(64, QLatin1Char('0'))};
        case Shared::Check::sizeOnlyReal:
            input.sizeOnly = true;
            break;
        case Shared::Check::real:
            break;
        }
        QCoro::Task<std::optional<VerifyResult>> v = m_folder.verify(std::move(path), std::move(remote), input);
        co_return co_await std::move(v);
    }
    QCoro::Task<> close() override {
        QCoro::Task<> c = m_folder.close();
        co_await std::move(c);
    }

private:
    std::shared_ptr<Shared> m_shared;
    FolderTransport m_folder;
};

TransferTarget remoteTarget(TargetKind kind, const QString &name) {
    TransferTarget::Changes changes;
    changes.name = name;
    return TransferTarget::blank(kind).copyWith(changes);
}

class IngestEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_db = std::make_unique<AppDatabase>(m_tmp.filePath("murnavelle.db"), &m_clock);
        m_store = std::make_unique<SqliteIngestStore>(*m_db, m_clock);
        m_spoolRoot = m_tmp.filePath("cache/spool");
        m_remote = std::make_shared<ScriptedTransport::Shared>();
        m_remote->folder = m_tmp.filePath("remote");
        m_engine = makeEngine();
        Log::instance().clear();
    }

    std::unique_ptr<IngestEngine> makeEngine(Clock *clock = nullptr) {
        auto remote = m_remote;
        auto engine = std::make_unique<IngestEngine>(
            *m_store,
            [remote](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
                if (plan.folder())
                    return IngestEngine::defaultTransport(plan);
                return std::make_unique<ScriptedTransport>(*plan.target(), remote);
            },
            [root = m_spoolRoot] { return root; }, clock ? *clock : m_clock);
        engine->retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        return engine;
    }

    QList<IngestFile> makeCard(int count, qint64 maxSize) { return test::makeCard(m_tmp.filePath("card"), count, maxSize); }

    IngestStartOptions options(QList<IngestFile> files, QList<DestinationPlan> plans,
                               ConflictRule conflict = ConflictRule::rename, bool keepStructure = true) {
        IngestStartOptions o;
        o.conflict = conflict;
        o.destinations = std::move(plans);
        o.files = std::move(files);
        o.jobId = QStringLiteral("job-%1").arg(++m_jobs);
        o.keepStructure = keepStructure;
        o.sourceKey = QStringLiteral("volume:test");
        o.sourceName = QStringLiteral("CARD");
        o.verify = true;
        o.onProgress = [this](const IngestProgress &p) { m_snapshots.append(p); };
        return o;
    }

    IngestProgress start(std::shared_ptr<ExplorerBackend> backend, IngestStartOptions o,
                         std::shared_ptr<CancelToken> token = CancelToken::create()) {
        m_lastJob = o.jobId;
        return runSync(m_engine->start(std::move(backend), std::move(token), std::move(o)), std::chrono::minutes(5));
    }

    SavedIngest load(const QString &id) {
        std::optional<SavedIngest> saved = runSync(m_store->load(id));
        EXPECT_TRUE(saved.has_value());
        return saved.value_or(SavedIngest{});
    }

    // A re-check of the job's copies at `plans`, as the app makes it.
    ReverifyResult recheck(const QString &id, const QList<DestinationPlan> &plans) {
        return runSync(reverifyJob(load(id), plans, *m_store, {}, m_engine->transportFactory(), m_clock),
                       std::chrono::minutes(2));
    }

    QList<LogEntry> warnings() const {
        QList<LogEntry> out;
        for (const LogEntry &e : Log::instance().entries()) {
            if (e.level == LogLevel::warn)
                out.append(e);
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    QTemporaryDir m_tmp;
    test::FakeClock m_clock;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<SqliteIngestStore> m_store;
    QString m_spoolRoot;
    std::shared_ptr<ScriptedTransport::Shared> m_remote;
    std::unique_ptr<IngestEngine> m_engine;
    QList<IngestProgress> m_snapshots;
    QString m_lastJob;
    int m_jobs = 0;
};

// Every file read once, landed in the first folder and copied from there to the
// second folder and a remote destination; every copy verified and listed.
TEST_F(IngestEngineTest, ReadsEachFileOnceToTwoFoldersAndARemote) {
    const QList<IngestFile> files = makeCard(40, 3 * 1024 * 1024);
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QString a = m_tmp.filePath("a");
    const QString b = m_tmp.filePath("b");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(a, QStringLiteral("Shoot")),
                                       DestinationPlan::forFolder(b, QString(), 1),
                                       DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")),
                                                                  QString(), false)};
    const IngestProgress p = start(backend, options(files, plans));

    EXPECT_TRUE(p.finished);
    EXPECT_TRUE(p.safeToFormat);
    EXPECT_EQ(p.read, files.size());
    EXPECT_EQ(p.failed(), 0);
    ASSERT_EQ(p.lanes.size(), 3);
    EXPECT_TRUE(p.lanes[0].landing);
    for (const LaneProgress &lane : p.lanes) {
        EXPECT_EQ(lane.done, files.size()) << lane.name.toStdString();
        EXPECT_EQ(lane.verified, files.size()) << lane.name.toStdString();
        EXPECT_DOUBLE_EQ(lane.fraction(), 1.0);
    }
    for (const IngestFile &f : files)
        EXPECT_EQ(backend->reads.value(f.path), 1) << f.path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_spoolRoot)) << "no spool without need";

    const QStringList source = treeOf(m_tmp.filePath("card"));
    const QStringList inA = treeOf(a + "/Shoot");
    QStringList inAFiles = inA;
    inAFiles.removeAll(QStringLiteral("checksums.b3"));
    EXPECT_EQ(inAFiles, source);
    QStringList sourcePaths, aPaths, bPaths, remotePaths;
    for (const QString &rel : source) {
        sourcePaths << m_tmp.filePath("card/" + rel);
        aPaths << a + "/Shoot/" + rel;
        bPaths << b + "/" + rel;
        remotePaths << m_remote->folder + "/nas/" + rel;
    }
    const QStringList digests = test::b3sums(sourcePaths);
    EXPECT_EQ(test::b3sums(aPaths), digests);
    EXPECT_EQ(test::b3sums(bPaths), digests);
    EXPECT_EQ(test::b3sums(remotePaths), digests);
    EXPECT_EQ(b3sumCheck(a + "/Shoot"), 0);
    EXPECT_EQ(b3sumCheck(b), 0);
    // The remote copies came from the landed ones, never more than three at once.
    for (const QString &from : m_remote->uploadedFrom)
        EXPECT_TRUE(from.startsWith(a + "/Shoot/")) << from.toStdString();
    EXPECT_LE(m_remote->peak, 3);

    const SavedIngest saved = load(m_lastJob);
    EXPECT_EQ(saved.record.status, QStringLiteral("finished"));
    for (auto it = saved.items.cbegin(); it != saved.items.cend(); ++it) {
        EXPECT_EQ(it->state, ItemState::done);
        EXPECT_EQ(it->verification, VerifyMethod::blake3);
    }
    for (int idx = 0; idx < files.size(); ++idx)
        EXPECT_TRUE(saved.hashes.value(idx).fromSource);
    EXPECT_FALSE(QFileInfo::exists(a + "/Shoot/DCIM/100TEST/IMG_0001.JPG.murnavelle-partial"));
}

// Without a folder destination every file passes through the job's spool under a
// sanitised name, and leaves it once its last destination has it.
TEST_F(IngestEngineTest, SpoolsUnderSanitisedNamesInsideTheCache) {
    auto backend = std::make_shared<ScriptedBackend>();
    const QString longName = QString(250, QLatin1Char('x')) + QStringLiteral(".JPG");
    const QStringList names{QStringLiteral("../../.config/autostart/x.desktop"), QStringLiteral("a/b"),
                            QStringLiteral(".."), QString(), longName};
    QList<IngestFile> files;
    for (int i = 0; i < names.size(); ++i) {
        const QString path = QStringLiteral("src/%1").arg(i);
        backend->files.insert(path, QByteArray(1000 + i, char('a' + i)));
        files.append(IngestFile{path, QStringLiteral("../.."), names[i], 1000 + i, std::nullopt});
    }
    QStringList spooled;
    m_remote->onUpload = [&](const UploadRequest &r) {
        spooled << r.file;
        EXPECT_TRUE(QFileInfo::exists(r.file));
    };
    const QList<DestinationPlan> plans{DestinationPlan::forTarget(
                                           remoteTarget(TargetKind::webdav, QStringLiteral("dav")), QString(), false),
                                       DestinationPlan::forTarget(
                                           remoteTarget(TargetKind::s3, QStringLiteral("bucket")), QString(), false)};
    const IngestProgress p = start(backend, options(files, plans, ConflictRule::rename, true));

    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.failed(), 0);
    ASSERT_EQ(spooled.size(), 2 * names.size());
    const QString jobSpool = m_spoolRoot + "/" + m_lastJob + "/";
    for (const QString &file : spooled) {
        EXPECT_TRUE(file.startsWith(jobSpool)) << file.toStdString();
        const QString name = file.mid(jobSpool.size());
        EXPECT_FALSE(name.contains(QLatin1Char('/'))) << name.toStdString();
        EXPECT_LE(name.toUtf8().size() + int(strlen(".murnavelle-partial")), 255);
    }
    EXPECT_FALSE(QFileInfo::exists(m_tmp.filePath(".config"))) << "nothing outside the spool";
    EXPECT_FALSE(QFileInfo::exists(m_spoolRoot + "/" + m_lastJob)) << "the job's spool goes at the end";
    // Every remote name stays inside the destination.
    const QStringList remote = treeOf(m_remote->folder + "/dav");
    EXPECT_EQ(remote.size(), names.size()) << remote.join(", ").toStdString();
    EXPECT_TRUE(remote.contains(QStringLiteral(".._.._.config_autostart_x.desktop"))) << remote.join(", ").toStdString();
    EXPECT_TRUE(remote.contains(QStringLiteral("a_b")));
    EXPECT_TRUE(remote.contains(QStringLiteral("item")));
    // A folderless job's copies are checked, and the digests came from the source.
    EXPECT_TRUE(p.safeToFormat);
}

// What a copy's tap and the host's digest prove about the landed bytes.
TEST_F(IngestEngineTest, LandingTrustsOnlyWhatStreamedFromTheSource) {
    struct Case {
        const char *name;
        ScriptedBackend::Tap tap;
        bool hostDigest;
        bool withRemoteOnly;
        bool landed;                         // the landing item ends done
        std::optional<VerifyMethod> method;  // of the landing item
        bool fromSource;
        bool safe;
    };
    const std::vector<Case> cases{
        {"full tap", ScriptedBackend::Tap::full, false, false, true, VerifyMethod::blake3, true, true},
        {"host digest", ScriptedBackend::Tap::none, true, false, true, VerifyMethod::blake3, true, true},
        {"no tap, no digest", ScriptedBackend::Tap::none, false, false, true, std::nullopt, false, false},
        {"no tap, remote only", ScriptedBackend::Tap::none, false, true, true, std::nullopt, false, false},
        {"tap count short", ScriptedBackend::Tap::shortCount, false, false, false, std::nullopt, false, false},
        {"tapped bytes differ", ScriptedBackend::Tap::wrongBytes, false, false, false, std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        auto backend = std::make_shared<ScriptedBackend>();
        backend->tap = c.tap;
        backend->hostDigest = c.hostDigest;
        backend->files.insert(QStringLiteral("IMG_1.JPG"), QByteArray(70000, 'q'));
        const QList<IngestFile> files{IngestFile{QStringLiteral("IMG_1.JPG"), QString(), QStringLiteral("IMG_1.JPG"),
                                                 70000, std::nullopt}};
        const QString folder = m_tmp.filePath(QStringLiteral("land-%1").arg(m_jobs));
        QList<DestinationPlan> plans;
        if (!c.withRemoteOnly)
            plans.append(DestinationPlan::forFolder(folder, QString()));
        plans.append(DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false));
        const IngestProgress p = start(backend, options(files, plans));
        const SavedIngest saved = load(m_lastJob);
        EXPECT_EQ(p.safeToFormat, c.safe);
        if (!c.landed) {
            for (const IngestItemRecord &item : saved.items) {
                EXPECT_EQ(item.state, ItemState::failed);
                EXPECT_EQ(item.error, kMismatch);
            }
            int readWarnings = 0;
            for (const LogEntry &e : warnings())
                readWarnings += e.message.startsWith(QStringLiteral("reading IMG_1.JPG failed (attempt ")) ? 1 : 0;
            EXPECT_EQ(readWarnings, 3);
            EXPECT_EQ(warnings().size(), 3);
            EXPECT_EQ(backend->reads.value(QStringLiteral("IMG_1.JPG")), 3);
            EXPECT_TRUE(treeOf(folder).isEmpty()) << "no partial left";
            continue;
        }
        EXPECT_EQ(saved.hashes.value(0).fromSource, c.fromSource);
        if (!c.withRemoteOnly) {
            const IngestItemRecord landing = saved.items.value({0, plans[0].id()});
            EXPECT_EQ(landing.state, ItemState::done);
            EXPECT_EQ(landing.verification, c.method);
        }
        const IngestItemRecord remote = saved.items.value({0, plans.last().id()});
        EXPECT_EQ(remote.state, ItemState::done);
        EXPECT_EQ(remote.verification, VerifyMethod::blake3) << "the lane still checks its copy";
    }
}

// A listing's unknown size does not keep a duplicate: the copy there is compared by
// what was read, and the stored size becomes the real one.
TEST_F(IngestEngineTest, SkipIfSameComparesTheLandedLength) {
    const QList<IngestFile> card = makeCard(3, 200000);
    const QString dest = m_tmp.filePath("dest");
    // The first two are at the destination already; the listing knows no sizes.
    for (int i = 0; i < 2; ++i) {
        QDir().mkpath(dest + "/" + card[i].relDir);
        QFile::copy(m_tmp.filePath("card/" + card[i].path), dest + "/" + card[i].path);
    }
    QList<IngestFile> files = card;
    files[0].size = -1;
    files[1].size.reset();
    files[2].size = 5; // stale
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
    const IngestProgress p = start(backend, options(files, plans, ConflictRule::skipIfSame));
    EXPECT_EQ(p.lanes[0].skipped, 2);
    EXPECT_EQ(p.lanes[0].done, 1);
    EXPECT_TRUE(p.safeToFormat);
    EXPECT_EQ(treeOf(dest), (QStringList{"DCIM/100TEST/IMG_0000.MOV", "DCIM/100TEST/IMG_0001.JPG",
                                         "DCIM/100TEST/IMG_0002.JPG", "checksums.b3"}));
    const SavedIngest saved = load(m_lastJob);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(saved.files[i].size, card[i].size) << i;
    EXPECT_EQ(saved.items.value({1, plans[0].id()}).verification, VerifyMethod::blake3);
    EXPECT_EQ(p.lanes[0].bytesTotal, *card[1].size + *card[2].size);
}

// The conflict rules against what a destination already holds, with two files of the
// run under one name and a third differing from them only in case; the landing folder
// and a destination fed from the landed copies come to the same names and states.
TEST_F(IngestEngineTest, ConflictMatrix) {
    enum class There { nothing, identical, different };
    struct Expect {
        QString name;     // where the file went; empty: skipped
        bool identical;   // skipped as identical (checked by its hash)
    };
    struct Case {
        ConflictRule rule;
        There there;
        std::array<Expect, 3> files;
    };
    const QString kFirst = QStringLiteral("IMG_1.JPG");
    const QString k2 = QStringLiteral("IMG_1 (2).JPG");
    const QString k3 = QStringLiteral("IMG_1 (3).JPG");
    const QString kLower = QStringLiteral("img_1.jpg");
    const QString kLower3 = QStringLiteral("img_1 (3).jpg");
    const std::array<Expect, 3> fresh{Expect{kFirst, false}, Expect{k2, false}, Expect{kLower3, false}};
    const std::vector<Case> cases{
        {ConflictRule::skip, There::nothing, fresh},
        {ConflictRule::skipIfSame, There::nothing, fresh},
        {ConflictRule::rename, There::nothing, fresh},
        {ConflictRule::overwrite, There::nothing, fresh},
        {ConflictRule::skip, There::identical, {Expect{{}, false}, Expect{{}, false}, Expect{kLower, false}}},
        {ConflictRule::skipIfSame, There::identical, {Expect{{}, true}, Expect{k2, false}, Expect{kLower, false}}},
        {ConflictRule::rename, There::identical, {Expect{k2, false}, Expect{k3, false}, Expect{kLower, false}}},
        {ConflictRule::overwrite, There::identical, fresh},
        {ConflictRule::skip, There::different, {Expect{{}, false}, Expect{{}, false}, Expect{kLower, false}}},
        {ConflictRule::skipIfSame, There::different, {Expect{k2, false}, Expect{k3, false}, Expect{kLower, false}}},
        {ConflictRule::rename, There::different, {Expect{k2, false}, Expect{k3, false}, Expect{kLower, false}}},
        {ConflictRule::overwrite, There::different, fresh},
    };
    const QList<QByteArray> bytes{QByteArray(5000, 'a'), QByteArray(6000, 'b'), QByteArray(7000, 'c')};
    const QList<IngestFile> files{IngestFile{"A/IMG_1.JPG", "", "IMG_1.JPG", 5000, std::nullopt},
                                  IngestFile{"B/IMG_1.JPG", "", "IMG_1.JPG", 6000, std::nullopt},
                                  IngestFile{"C/img_1.jpg", "", "img_1.jpg", 7000, std::nullopt}};
    QStringList hexes;
    for (const QByteArray &b : bytes)
        hexes << test::b3sumOf(b);
    const QByteArray other("a different file of the same name");
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 × %2").arg(label(c.rule)).arg(int(c.there)).toStdString());
        auto backend = std::make_shared<ScriptedBackend>();
        for (int i = 0; i < files.size(); ++i)
            backend->files.insert(files[i].path, bytes[i]);
        const QString land = m_tmp.filePath(QStringLiteral("land-%1").arg(m_jobs));
        const QString laneName = QStringLiteral("ftp%1").arg(m_jobs);
        const QString remote = m_remote->folder + "/" + laneName;
        const QByteArray before = c.there == There::identical ? bytes[0] : other;
        for (const QString &folder : {land, remote}) {
            QDir().mkpath(folder);
            if (c.there != There::nothing)
                writeIntruder(folder + "/" + kFirst, before);
        }
        // One writer at the second destination, so its files meet their names in order.
        const QList<DestinationPlan> plans{
            DestinationPlan::forFolder(land, QString()),
            DestinationPlan::forTarget(remoteTarget(TargetKind::ftp, laneName), QString(), false)};
        const IngestProgress p = start(backend, options(files, plans, c.rule, true));
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.failed(), 0);
        const SavedIngest saved = load(m_lastJob);
        for (int lane = 0; lane < plans.size(); ++lane) {
            SCOPED_TRACE(lane == 0 ? "landing" : "second destination");
            const QString folder = lane == 0 ? land : remote;
            QMap<QString, QByteArray> expected;
            if (c.there != There::nothing)
                expected.insert(kFirst, before);
            for (int idx = 0; idx < files.size(); ++idx) {
                SCOPED_TRACE(idx);
                const Expect &e = c.files[size_t(idx)];
                const IngestItemRecord item = saved.items.value({idx, plans[lane].id()});
                if (e.name.isEmpty()) {
                    EXPECT_EQ(item.state, ItemState::skipped);
                    EXPECT_EQ(item.writtenPath, std::nullopt);
                    EXPECT_EQ(item.verification, e.identical ? std::optional(VerifyMethod::blake3) : std::nullopt);
                    EXPECT_EQ(item.found, e.identical ? std::optional(hexes[idx]) : std::nullopt);
                    continue;
                }
                EXPECT_EQ(item.state, ItemState::done) << item.error.value_or(QString()).toStdString();
                EXPECT_EQ(item.writtenPath, e.name);
                EXPECT_EQ(item.verification, VerifyMethod::blake3);
                EXPECT_EQ(item.found, hexes[idx]);
                expected.insert(e.name, bytes[idx]);
            }
            QMap<QString, QByteArray> tree;
            for (const QString &rel : treeOf(folder)) {
                if (rel != QLatin1String("checksums.b3"))
                    tree.insert(rel, readAll(folder + "/" + rel));
            }
            EXPECT_EQ(tree.keys(), expected.keys());
            EXPECT_TRUE(tree == expected) << "no file replaced but by \"Replace it\"";
        }
        if (c.there == There::identical && c.rule != ConflictRule::skip)
            EXPECT_TRUE(p.safeToFormat);
    }
}

// A file that appears under the chosen name while the copy is finishing is never
// replaced: the rule decides again now that the name is there.
TEST_F(IngestEngineTest, ANameTakenBeforeTheRenameIsNeverReplaced) {
    struct Case {
        ConflictRule rule;
        bool folderInTheWay;
        ItemState landing;
        QStringList tree;
    };
    const std::vector<Case> cases{
        {ConflictRule::rename, false, ItemState::done, {"IMG_0000.MOV", "IMG_0000 (2).MOV"}},
        {ConflictRule::skip, false, ItemState::skipped, {"IMG_0000.MOV"}},
        {ConflictRule::rename, true, ItemState::failed, {}},
    };
    const QList<IngestFile> card = makeCard(1, 1000);
    QList<IngestFile> files = card;
    files[0].relDir.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.rule) * 10 + int(c.folderInTheWay));
        const QString dest = m_tmp.filePath(QStringLiteral("race-%1").arg(m_jobs));
        const QByteArray intruder("another writer's file");
        int hooks = 0;
        m_engine->beforePlaceForTests = [&](const QString &target) {
            if (hooks++ > 0)
                return;
            if (c.folderInTheWay)
                QDir().mkpath(target);
            else
                writeIntruder(target, intruder);
        };
        auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
        const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
        const IngestProgress p = start(backend, options(files, plans, c.rule, true));
        const SavedIngest saved = load(m_lastJob);
        EXPECT_EQ(saved.items.value({0, plans[0].id()}).state, c.landing);
        if (!c.folderInTheWay)
            EXPECT_EQ(readAll(dest + "/IMG_0000.MOV"), intruder);
        QStringList tree = treeOf(dest);
        tree.removeAll(QStringLiteral("checksums.b3"));
        QStringList expected = c.tree;
        expected.sort();
        EXPECT_EQ(tree, expected);
        EXPECT_TRUE(p.finished);
    }
    m_engine->beforePlaceForTests = {};
}

// The same at a second folder, whose writer copies from the landed file: a name taken
// during the copy is never replaced, and a folder in the way fails, never loops.
TEST_F(IngestEngineTest, AFolderLaneNeverReplacesANameTakenDuringItsCopy) {
    struct Case {
        ConflictRule rule;
        bool folderInTheWay;
        ItemState state;
        QStringList tree;
    };
    const std::vector<Case> cases{
        {ConflictRule::rename, false, ItemState::done, {"IMG_0001 (2).JPG", "IMG_0001.JPG"}},
        {ConflictRule::skip, false, ItemState::skipped, {"IMG_0001.JPG"}},
        {ConflictRule::rename, true, ItemState::failed, {}},
    };
    QList<IngestFile> files = makeCard(2, 100000).mid(1);
    files[0].relDir.clear();
    const QByteArray intruder("another writer's file");
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.rule) * 10 + int(c.folderInTheWay));
        const QString a = m_tmp.filePath(QStringLiteral("a-%1").arg(m_jobs));
        const QString b = m_tmp.filePath(QStringLiteral("b-%1").arg(m_jobs));
        const QString taken = b + "/IMG_0001.JPG";
        IngestEngine engine(
            *m_store,
            [&](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
                auto t = std::make_unique<FolderTransport>(*plan.folder());
                if (*plan.folder() == b) {
                    t->afterChunkForTests = [&, done = std::make_shared<bool>(false)](qint64) {
                        if (!std::exchange(*done, true)) {
                            if (c.folderInTheWay)
                                QDir().mkpath(taken);
                            else
                                writeIntruder(taken, intruder);
                        }
                        return QString();
                    };
                }
                return t;
            },
            [root = m_spoolRoot] { return root; }, m_clock);
        engine.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
        const QList<DestinationPlan> plans{DestinationPlan::forFolder(a, QString()),
                                           DestinationPlan::forFolder(b, QString(), 1)};
        IngestStartOptions o = options(files, plans, c.rule, true);
        const QString job = o.jobId;
        runSync(engine.start(backend, CancelToken::create(), o));
        const IngestItemRecord item = load(job).items.value({0, plans[1].id()});
        EXPECT_EQ(item.state, c.state) << item.error.value_or(QString()).toStdString();
        if (!c.folderInTheWay)
            EXPECT_EQ(readAll(taken), intruder);
        QStringList tree = treeOf(b);
        tree.removeAll(QStringLiteral("checksums.b3"));
        EXPECT_EQ(tree, c.tree);
    }
}

// The order that makes a landed file survive a power cut: data synced and out of
// the cache, then checked, named, the folder synced, and only then done.
TEST_F(IngestEngineTest, LandedCopiesAreSyncedBeforeTheyAreNamedAndDone) {
    const QList<IngestFile> files = makeCard(2, 100000);
    auto ops = std::make_shared<test::RecordingFileOps>();
    // Item saves join the recording, so "done" is seen in order with the calls.
    class MarkingStore : public SqliteIngestStore {
    public:
        MarkingStore(AppDatabase &db, Clock &clock, test::RecordingFileOps &ops)
            : SqliteIngestStore(db, clock), m_ops(ops) {}
        QCoro::Task<> saveItem(IngestItemRecord item) override {
            if (item.state == ItemState::done || item.state == ItemState::verifying)
                m_ops.mark(toName(item.state) + (item.writtenPath ? QStringLiteral(" named") : QString()));
            return SqliteIngestStore::saveItem(std::move(item));
        }

    private:
        test::RecordingFileOps &m_ops;
    };
    MarkingStore store(*m_db, m_clock, *ops);
    IngestEngine engine(store, {}, [root = m_spoolRoot] { return root; }, m_clock);
    engine.fileOps = ops;
    const QString dest = m_tmp.filePath("dest");
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
    runSync(engine.start(backend, CancelToken::create(), options(files, plans)));
    QStringList seen;
    for (const auto &call : ops->calls())
        seen << call.op;
    const QStringList one{"syncData", "dropCache", "verifying", "verifying named", "place", "syncFolder", "done named"};
    EXPECT_EQ(seen, one + one);
}

// Cancelled during a copy: the partial goes, the item waits again, and a resume
// finishes the job; a resume without the source fails what still had to be read.
TEST_F(IngestEngineTest, CancelAndResume) {
    const QList<IngestFile> files = makeCard(4, 50000);
    auto backend = std::make_shared<ScriptedBackend>();
    for (const IngestFile &f : files)
        backend->files.insert(f.path, readAll(m_tmp.filePath("card/" + f.path)));
    auto token = CancelToken::create();
    backend->beforeCopy = [&](const QString &path) {
        if (path == files[2].path)
            token->cancel();
    };
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(dest, QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    const IngestProgress first = start(backend, options(files, plans), token);
    EXPECT_TRUE(first.cancelled);
    EXPECT_TRUE(first.finished);
    EXPECT_FALSE(first.safeToFormat);
    SavedIngest saved = load(m_lastJob);
    EXPECT_EQ(saved.record.status, QStringLiteral("cancelled"));
    EXPECT_EQ(saved.items.value({2, plans[0].id()}).state, ItemState::queued);
    for (const QString &f : treeOf(dest))
        EXPECT_FALSE(f.endsWith(QStringLiteral(".murnavelle-partial"))) << f.toStdString();

    // Without the source: what had landed still goes out, the rest cannot be read.
    const IngestProgress offline = runSync(m_engine->resume(saved, nullptr, CancelToken::create(), plans, {}));
    saved = load(m_lastJob);
    EXPECT_EQ(saved.items.value({2, plans[0].id()}).error,
              QStringLiteral("Couldn’t read it: Connect CARD again to read this file"));
    EXPECT_EQ(saved.items.value({0, plans[1].id()}).state, ItemState::done);
    EXPECT_FALSE(offline.safeToFormat);

    backend->beforeCopy = {};
    const IngestProgress last = runSync(m_engine->resume(saved, backend, CancelToken::create(), plans, {}));
    EXPECT_TRUE(last.safeToFormat);
    EXPECT_EQ(last.failed(), 0);
    EXPECT_EQ(backend->reads.value(files[0].path), 1) << "landed files are not read again";
    QStringList tree = treeOf(dest);
    tree.removeAll(QStringLiteral("checksums.b3"));
    EXPECT_EQ(tree, treeOf(m_tmp.filePath("card")));
    EXPECT_EQ(b3sumCheck(dest), 0);
}

// Lanes with scripted checks: what the item and the log say.
TEST_F(IngestEngineTest, DestinationChecksDecideTheItem) {
    struct Case {
        const char *name;
        ScriptedTransport::Shared::Check check;
        bool sizeOnly;
        ItemState state;
        std::optional<VerifyMethod> method;
        std::optional<QString> error;
        int writes;
    };
    const std::vector<Case> cases{
        {"cannot check", ScriptedTransport::Shared::Check::none, false, ItemState::done, std::nullopt, std::nullopt, 1},
        {"size only", ScriptedTransport::Shared::Check::sizeOnlyReal, true, ItemState::done, VerifyMethod::size,
         std::nullopt, 1},
        {"always differs", ScriptedTransport::Shared::Check::alwaysWrong, false, ItemState::failed,
         VerifyMethod::blake3, QStringLiteral("Checksum differs from the source after 3 writes"), 3},
    };
    const QList<IngestFile> files = makeCard(2, 1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log::instance().clear();
        m_remote->check = c.check;
        m_remote->uploadedFrom.clear();
        auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
        const QList<DestinationPlan> plans{DestinationPlan::forTarget(
            remoteTarget(TargetKind::webdav, QStringLiteral("dav")), QStringLiteral("run%1").arg(m_jobs), c.sizeOnly)};
        const IngestProgress p = start(backend, options(files.mid(1), plans));
        const IngestItemRecord item = load(m_lastJob).items.value({0, plans[0].id()});
        EXPECT_EQ(item.state, c.state);
        if (c.state == ItemState::done)
            EXPECT_EQ(item.verification, c.method);
        EXPECT_EQ(item.error, c.error);
        EXPECT_EQ(m_remote->uploadedFrom.size(), c.writes);
        EXPECT_FALSE(p.safeToFormat);
        if (c.writes == 3) {
            QStringList lines;
            for (const LogEntry &e : warnings())
                lines << e.message;
            EXPECT_EQ(lines, (QStringList{"dav: IMG_0001.JPG Checksum differs from the source (write 1)",
                                          "dav: IMG_0001.JPG Checksum differs from the source (write 2)",
                                          "dav: IMG_0001.JPG Checksum differs from the source (write 3)"}));
        }
    }
}

// Every candidate name taken: the item fails, saying so, after 9,999 looks.
TEST_F(IngestEngineTest, NoFreeNameFailsTheItem) {
    const QList<IngestFile> files = makeCard(2, 1000);
    m_remote->everythingExists = true;
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QList<DestinationPlan> plans{
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    const IngestProgress p = start(backend, options(files.mid(1), plans));
    const IngestItemRecord item = load(m_lastJob).items.value({0, plans[0].id()});
    EXPECT_EQ(item.state, ItemState::failed);
    EXPECT_EQ(item.error, QStringLiteral("No free name for DCIM/100TEST/IMG_0001.JPG"));
    EXPECT_EQ(m_remote->existsCalls, 9999);
    EXPECT_TRUE(m_remote->uploadedFrom.isEmpty());
    EXPECT_EQ(p.failed(), 1);
}

// An upload cut off keeps the transport's token for the next attempt, and a failed
// item queued again by a resume ("Retry failed") carries on with the last one: the
// partial it names is this job's, and is not left behind on the server.
TEST_F(IngestEngineTest, ResumeTokensFollowTheAttempts) {
    const QList<IngestFile> files = makeCard(2, 1000);
    int uploads = 0;
    m_remote->failUpload = [&](const UploadRequest &r) -> std::optional<QString> {
        ++uploads;
        // Kept on its own: the next attempt reads the token the run holds already.
        QCoro::Task<> keeping = r.onResumeToken(QStringLiteral("token-%1").arg(uploads));
        return QStringLiteral("Connection lost");
    };
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QList<DestinationPlan> plans{
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    start(backend, options(files.mid(1), plans));
    EXPECT_EQ(m_remote->resumeTokens,
              (QList<std::optional<QString>>{std::nullopt, QStringLiteral("token-1"), QStringLiteral("token-2")}));
    SavedIngest saved = load(m_lastJob);
    EXPECT_EQ(saved.items.value({0, plans[0].id()}).error, QStringLiteral("Connection lost"));
    EXPECT_EQ(saved.items.value({0, plans[0].id()}).attempts, 3);

    m_remote->failUpload = {};
    m_remote->resumeTokens.clear();
    const IngestProgress p = runSync(m_engine->resume(saved, backend, CancelToken::create(), plans, {}));
    EXPECT_EQ(m_remote->resumeTokens, (QList<std::optional<QString>>{QStringLiteral("token-3")}));
    EXPECT_EQ(p.failed(), 0);
    EXPECT_EQ(load(m_lastJob).items.value({0, plans[0].id()}).resume, std::nullopt);
}

// An undated file is filed by the job's start: a resume a month later puts the
// rest beside it, at every destination.
TEST_F(IngestEngineTest, UndatedFilesKeepTheJobsMonthAcrossAResume) {
    m_clock.setNow(Timestamp::fromMs(QDateTime(QDate(2024, 1, 31), QTime(23, 0)).toMSecsSinceEpoch()));
    QList<IngestFile> files = makeCard(3, 1000);
    for (IngestFile &f : files)
        f.modified.reset();
    auto backend = std::make_shared<ScriptedBackend>();
    for (const IngestFile &f : files)
        backend->files.insert(f.path, readAll(m_tmp.filePath("card/" + f.path)));
    auto token = CancelToken::create();
    backend->beforeCopy = [&](const QString &path) {
        if (path == files[1].path)
            token->cancel();
    };
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(dest, QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    start(backend, options(files, plans, ConflictRule::rename, false), token);
    m_clock.setNow(Timestamp::fromMs(QDateTime(QDate(2024, 2, 1), QTime(9, 0)).toMSecsSinceEpoch()));
    backend->beforeCopy = {};
    const IngestProgress p = runSync(m_engine->resume(load(m_lastJob), backend, CancelToken::create(), plans, {}));
    EXPECT_EQ(p.failed(), 0);
    QStringList tree = treeOf(dest);
    tree.removeAll(QStringLiteral("checksums.b3"));
    EXPECT_EQ(tree, (QStringList{"2024/01/IMG_0000.MOV", "2024/01/IMG_0001.JPG", "2024/01/IMG_0002.JPG"}));
    EXPECT_EQ(treeOf(m_remote->folder + "/nas"), tree);
}

// A full spool holds the reader back while copies wait for a destination, and lets
// it go on once one is sent; with nothing spooled it never waits.
TEST_F(IngestEngineTest, ALowSpoolHoldsTheReader) {
    const QList<IngestFile> files = makeCard(4, 1000);
    bool full = true;
    int probes = 0;
    m_engine->spoolFreeSpace = [&](const QString &) -> std::optional<qint64> {
        ++probes;
        return full ? std::optional<qint64>(1000) : std::nullopt;
    };
    m_engine->spoolMargin = 1 << 20;
    int heldUploads = 0;
    m_remote->onUpload = [&](const UploadRequest &) { ++heldUploads; };
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QList<DestinationPlan> plans{
        DestinationPlan::forTarget(remoteTarget(TargetKind::webdav, QStringLiteral("dav")), QString(), false)};
    const IngestProgress p = start(backend, options(files, plans));
    EXPECT_EQ(p.failed(), 0);
    EXPECT_TRUE(p.safeToFormat);
    EXPECT_EQ(heldUploads, files.size());
    int waits = 0;
    for (const LogEntry &e : Log::instance().entries())
        waits += e.message.contains(QStringLiteral("waiting for room in the spool")) ? 1 : 0;
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, files.size() - 1) << "one line per wait";
    EXPECT_GT(probes, 0);
}

// Names that differ only in case are one name; a file already at the landing folder
// under "Skip it" is not read; snapshots are held back between the forced ones.
TEST_F(IngestEngineTest, RunTable) {
    auto backend = std::make_shared<ScriptedBackend>();
    backend->files.insert(QStringLiteral("A/IMG.JPG"), QByteArray(5000, 'a'));
    backend->files.insert(QStringLiteral("B/img.jpg"), QByteArray(6000, 'b'));
    backend->files.insert(QStringLiteral("C/there.JPG"), QByteArray(7000, 'c'));
    const QList<IngestFile> files{IngestFile{"A/IMG.JPG", "", "IMG.JPG", 5000, std::nullopt},
                                  IngestFile{"B/img.jpg", "", "img.jpg", 6000, std::nullopt},
                                  IngestFile{"C/there.JPG", "", "there.JPG", 7000, std::nullopt}};
    const QString dest = m_tmp.filePath("dest");
    QDir().mkpath(dest);
    writeIntruder(dest + "/there.JPG", "older");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
    const IngestProgress p = start(backend, options(files, plans, ConflictRule::skip, true));
    const SavedIngest saved = load(m_lastJob);
    QStringList tree = treeOf(dest);
    tree.removeAll(QStringLiteral("checksums.b3"));
    EXPECT_EQ(tree, (QStringList{"IMG.JPG", "img (2).jpg", "there.JPG"}));
    EXPECT_EQ(readAll(dest + "/there.JPG"), QByteArray("older"));
    EXPECT_EQ(saved.items.value({2, plans[0].id()}).state, ItemState::skipped);
    EXPECT_EQ(backend->reads.value(QStringLiteral("C/there.JPG")), 0) << "skipped without reading";
    EXPECT_FALSE(p.safeToFormat) << "a file skipped unchecked";
    // The clock stands still: only the start, the end of reading and the end push.
    EXPECT_EQ(m_snapshots.size(), 3);
    EXPECT_TRUE(m_snapshots.last().finished);
    EXPECT_FALSE(m_snapshots.first().allRead);
    EXPECT_TRUE(m_snapshots[1].allRead);
}

// A resume of one destination leaves the others alone and feeds it from the landed
// copies.
TEST_F(IngestEngineTest, ResumeOfOneDestination) {
    const QList<IngestFile> files = makeCard(3, 10000);
    m_remote->failUpload = [](const UploadRequest &) -> std::optional<QString> { return QStringLiteral("Offline"); };
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(dest, QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false),
        DestinationPlan::forTarget(remoteTarget(TargetKind::webdav, QStringLiteral("dav")), QString(), false)};
    const IngestProgress first = start(backend, options(files, plans));
    EXPECT_EQ(first.failed(), 6);
    m_remote->failUpload = {};
    m_remote->uploadedFrom.clear();
    const QByteArray checksums = readAll(dest + "/checksums.b3");
    const IngestProgress p = runSync(
        m_engine->resume(load(m_lastJob), nullptr, CancelToken::create(), plans, {}, plans[1].id()));
    const SavedIngest saved = load(m_lastJob);
    for (int idx = 0; idx < files.size(); ++idx) {
        EXPECT_EQ(saved.items.value({idx, plans[1].id()}).state, ItemState::done);
        EXPECT_EQ(saved.items.value({idx, plans[2].id()}).state, ItemState::failed);
    }
    EXPECT_EQ(m_remote->uploadedFrom.size(), files.size());
    for (const QString &from : m_remote->uploadedFrom)
        EXPECT_TRUE(from.startsWith(dest + "/")) << from.toStdString();
    EXPECT_EQ(readAll(dest + "/checksums.b3"), checksums) << "the landing folder is not rewritten";
    EXPECT_EQ(p.failed(), 0) << "the other lanes are left out of this run";
}

// One writer for a local folder or an FTP server, three for the others.
TEST_F(IngestEngineTest, WritersPerDestinationKind) {
    const QList<IngestFile> files = makeCard(8, 2000);
    struct Case {
        TargetKind kind;
        int peak;
    };
    for (const Case &c : {Case{TargetKind::ftp, 1}, Case{TargetKind::localFolder, 1}, Case{TargetKind::sftp, 3},
                          Case{TargetKind::dropbox, 3}}) {
        SCOPED_TRACE(int(c.kind));
        m_remote->peak = 0;
        auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
        const QList<DestinationPlan> plans{DestinationPlan::forFolder(m_tmp.filePath(QStringLiteral("l%1").arg(m_jobs)), QString()),
                                           DestinationPlan::forTarget(remoteTarget(c.kind, QStringLiteral("k%1").arg(m_jobs)),
                                                                      QString(), false)};
        m_remote->uploadedFrom.clear();
        // Three writers are waited for as long as a busy machine takes to start them;
        // where one is the most, a second is looked out for a second.
        m_remote->gather = 3;
        m_remote->gatherForMs = c.peak > 1 ? 60000 : 1000;
        const IngestProgress p = start(backend, options(files, plans));
        EXPECT_EQ(p.failed(), 0);
        EXPECT_EQ(m_remote->peak, c.peak);
    }
    m_remote->gather = 0;
}

TEST_F(IngestEngineTest, ZeroFilesFinishAtOnceNotSafe) {
    auto backend = std::make_shared<ScriptedBackend>();
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(m_tmp.filePath("dest"), QString())};
    const IngestProgress p = start(backend, options({}, plans));
    EXPECT_TRUE(p.finished);
    EXPECT_FALSE(p.safeToFormat);
    EXPECT_EQ(load(m_lastJob).record.status, QStringLiteral("finished"));
}

// A name stored for a copy that never took it: another job fills it before the
// first is resumed ("Retry failed" after a failed placing, or a run killed between
// storing the name and placing the copy). The resume leaves the other job's copy be.
TEST_F(IngestEngineTest, AResumeNeverReplacesWhatAnotherJobPutAtItsStoredName) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while placing" : "retry after a failed placing");
        const QString dest = m_tmp.filePath(QStringLiteral("d2-%1").arg(m_jobs));
        const QString name = QStringLiteral("MVI_0001.MOV");
        const QByteArray bytesA(300000, 'A');
        const QByteArray bytesB(200000, 'B');
        const QList<IngestFile> files{IngestFile{name, QString(), name, 300000, std::nullopt}};
        const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};

        auto cardA = std::make_shared<ScriptedBackend>();
        cardA->files.insert(name, bytesA);
        m_engine->beforePlaceForTests = [](const QString &) {
            throw FileSystemError(QStringLiteral("Could not name the copy"), QString(), ENOSPC);
        };
        start(cardA, options(files, plans));
        m_engine->beforePlaceForTests = {};
        const QString jobA = m_lastJob;
        SavedIngest savedA = load(jobA);
        ASSERT_EQ(savedA.items.value({0, plans[0].id()}).writtenPath, name);
        if (killed) {
            // What a run killed after storing the name leaves: the item mid-way.
            IngestItemRecord midway = savedA.items.value({0, plans[0].id()});
            midway.state = ItemState::verifying;
            midway.error.reset();
            runSync(m_store->saveItem(midway));
            runSync(m_store->setStatus(jobA, QStringLiteral("running")));
            savedA = load(jobA);
        }

        auto cardB = std::make_shared<ScriptedBackend>();
        cardB->files.insert(name, bytesB);
        QList<IngestFile> filesB = files;
        filesB[0].size = 200000;
        const IngestProgress b = start(cardB, options(filesB, plans));
        ASSERT_TRUE(b.safeToFormat);
        ASSERT_EQ(readAll(dest + "/" + name), bytesB);

        const IngestProgress a = runSync(m_engine->resume(savedA, cardA, CancelToken::create(), plans, {}));
        EXPECT_EQ(a.failed(), 0);
        EXPECT_TRUE(a.safeToFormat);
        EXPECT_EQ(readAll(dest + "/" + name), bytesB) << "the other job's copy keeps its bytes";
        const QString placedA = load(jobA).items.value({0, plans[0].id()}).writtenPath.value_or(QString());
        EXPECT_NE(placedA, name);
        EXPECT_EQ(readAll(dest + "/" + placedA), bytesA);
        EXPECT_EQ(treeOf(dest), (QStringList{"MVI_0001 (2).MOV", name, "checksums.b3"}));
        EXPECT_EQ(b3sumCheck(dest), 0);
    }
}

// A copy this job placed that a re-check found missing (moved away), or found changed
// and then moved away, while another job's file of the same name took the free name:
// "Retry failed" places this job's file under a free name of its own, at a second
// folder and at the landing, and the other job's copy keeps its bytes and its clean
// check. A changed copy still where the check found it is rewritten in place.
TEST_F(IngestEngineTest, ARetryRewritesOnlyTheVeryCopyItsCheckFound) {
    struct Case {
        const char *name;
        int lane;      // 0: the landing; 1: the second folder
        bool change;   // changed before the check; else moved away before it
        bool otherJob; // then (moved away,) another job's file takes the name
    };
    const QList<Case> cases{{"second folder, missing", 1, false, true},
                            {"second folder, changed then moved away", 1, true, true},
                            {"landing, missing", 0, false, true},
                            {"landing, changed then moved away", 0, true, true},
                            {"second folder, changed in place", 1, true, false},
                            {"landing, changed in place", 0, true, false}};
    const QString name = QStringLiteral("IMG_0001.JPG");
    const QByteArray bytesA(300000, 'A');
    const QByteArray bytesB(300000, 'B');
    const QList<IngestFile> files{IngestFile{name, QString(), name, 300000, std::nullopt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString run = QString::number(m_jobs);
        const QList<DestinationPlan> plans{DestinationPlan::forFolder(m_tmp.filePath("d1-" + run), QString()),
                                           DestinationPlan::forFolder(m_tmp.filePath("d2-" + run), QString())};
        const QString folder = *plans[c.lane].folder();
        const QString copy = folder + "/" + name;
        const QString away = m_tmp.filePath("moved-" + run + ".JPG");
        auto cardA = std::make_shared<ScriptedBackend>();
        cardA->files.insert(name, bytesA);
        ASSERT_TRUE(start(cardA, options(files, plans, ConflictRule::skipIfSame)).safeToFormat);
        const QString jobA = m_lastJob;

        if (c.change) {
            QFile f(copy);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.seek(1000);
            f.write("x");
        } else {
            ASSERT_TRUE(QFile::rename(copy, away));
        }
        const ReverifyResult checked = recheck(jobA, plans);
        ASSERT_EQ(checked.problems.size(), 1);
        EXPECT_EQ(checked.problems[0].why, c.change ? QStringLiteral("Changed since it was copied (blake3 differs)")
                                                    : QStringLiteral("Missing"));
        std::optional<QString> jobB;
        if (c.otherJob) {
            if (c.change)
                ASSERT_TRUE(QFile::rename(copy, away));
            auto cardB = std::make_shared<ScriptedBackend>();
            cardB->files.insert(name, bytesB);
            ASSERT_TRUE(start(cardB, options(files, plans, ConflictRule::skipIfSame)).safeToFormat);
            jobB = m_lastJob;
            ASSERT_EQ(load(*jobB).items.value({0, plans[c.lane].id()}).writtenPath, name) << "the free name";
        }

        const IngestProgress retried =
            runSync(m_engine->resume(load(jobA), cardA, CancelToken::create(), plans, {}), std::chrono::minutes(5));
        EXPECT_EQ(retried.failed(), 0);
        EXPECT_TRUE(retried.safeToFormat);
        const QString placedA = load(jobA).items.value({0, plans[c.lane].id()}).writtenPath.value_or(QString());
        EXPECT_EQ(readAll(folder + "/" + placedA), bytesA);
        if (jobB) {
            EXPECT_NE(placedA, name);
            EXPECT_EQ(readAll(copy), bytesB) << "the other job's copy keeps its bytes";
            const ReverifyResult other = recheck(*jobB, plans);
            EXPECT_EQ(other.ok, 2);
            EXPECT_TRUE(other.problems.isEmpty()) << other.problems.value(0).why.toStdString();
        } else {
            EXPECT_EQ(placedA, name) << "its own changed copy is rewritten where it was";
            EXPECT_EQ(treeOf(folder), (QStringList{name, "checksums.b3"}));
        }
        EXPECT_EQ(recheck(jobA, plans).ok, 2);
        EXPECT_EQ(b3sumCheck(folder), 0);
    }
}

// Stop pressed while a failed upload waits to be tried again ends the wait there: no
// further attempt is made, and the run ends stopped, to be resumed. The clock never
// moves: only the Stop can end the wait.
namespace {
constexpr std::chrono::milliseconds kWait = std::chrono::hours(1);
} // namespace

TEST_F(IngestEngineTest, StopDuringARetryWaitEndsItWithoutAnotherAttempt) {
    // Presses Stop on the turn after a retry wait begins.
    class StoppingClock : public test::FakeClock {
    public:
        std::shared_ptr<CancelToken> token;
        int waits = 0;
        std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, QObject *context,
                                              std::function<void()> fn) override {
            if (delay == kWait) {
                ++waits;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [held = token] { held->cancel(); }, Qt::QueuedConnection);
            }
            return FakeClock::schedule(delay, context, std::move(fn));
        }
    };
    StoppingClock clock;
    clock.token = CancelToken::create();
    const Timestamp before = clock.now();
    m_engine = makeEngine(&clock);
    m_engine->retryDelays = {kWait, kWait};
    int uploads = 0;
    m_remote->failUpload = [&uploads](const UploadRequest &) -> std::optional<QString> {
        ++uploads;
        return QStringLiteral("Offline");
    };
    const QList<IngestFile> files = makeCard(3, 20000);
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(m_tmp.filePath("dest"), QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::ftp, QStringLiteral("ftp")), QString(), false)};
    const IngestProgress p =
        start(std::make_shared<CountingBackend>(m_tmp.filePath("card")), options(files, plans), clock.token);
    m_remote->failUpload = {};
    EXPECT_TRUE(p.finished);
    EXPECT_TRUE(p.cancelled);
    EXPECT_EQ(clock.waits, 1);
    EXPECT_EQ(uploads, 1) << "no attempt after the Stop";
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(load(m_lastJob).record.status, QStringLiteral("cancelled"));
    EXPECT_EQ(p.lanes[1].failed, 0) << "stopped, not failed: Resume tries it again";
}

// A spool that cannot hold a file fails it at the destination with the spool's name,
// not as a read of the card, which was read fine.
TEST_F(IngestEngineTest, ASpoolThatCannotHoldAFileIsNamed) {
    const QString name = QStringLiteral("IMG_0001.JPG");
    const QList<IngestFile> files{IngestFile{name, QString(), name, 50000, std::nullopt}};
    auto card = std::make_shared<ScriptedBackend>();
    card->files.insert(name, QByteArray(50000, 'x'));
    card->beforeWrite = [spool = m_spoolRoot](const QString &target) {
        if (target.startsWith(spool + "/"))
            throw FileSystemError(QStringLiteral("Could not write the copy"), target, ENOSPC);
    };
    const QList<DestinationPlan> plans{
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    const IngestProgress p = start(card, options(files, plans));
    EXPECT_EQ(p.failed(), 1);
    EXPECT_EQ(load(m_lastJob).items.value({0, plans[0].id()}).error,
              QStringLiteral("Couldn’t keep it in the spool %1: Could not write the copy (No space left on device)")
                  .arg(m_spoolRoot));
}

// Files that failed to come off the card are counted as still only on it: in the
// snapshot once everything is read, and at the end. A file landed counts as off even
// while its other copy fails.
TEST_F(IngestEngineTest, FilesThatDidNotComeOffTheCardAreCounted) {
    QList<IngestFile> files;
    auto card = std::make_shared<ScriptedBackend>();
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("IMG_000%1.JPG").arg(i);
        files.append(IngestFile{name, QString(), name, 1000, std::nullopt});
        if (i != 1 && i != 2)
            card->files.insert(name, QByteArray(1000, char('a' + i)));
    }
    m_remote->failUpload = [](const UploadRequest &request) -> std::optional<QString> {
        if (request.path.endsWith(QStringLiteral("IMG_0003.JPG")))
            return QStringLiteral("Offline");
        return std::nullopt;
    };
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(m_tmp.filePath("dest"), QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    const IngestProgress p = start(card, options(files, plans));
    m_remote->failUpload = {};
    const auto readThrough = std::find_if(m_snapshots.cbegin(), m_snapshots.cend(),
                                          [](const IngestProgress &s) { return s.allRead && !s.finished; });
    ASSERT_NE(readThrough, m_snapshots.cend());
    EXPECT_EQ(readThrough->onlyOnSource, 2);
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.onlyOnSource, 2);
    EXPECT_EQ(p.failed(), 5);
}

// The card's backend with a file changed while it is read: appended to, cut short,
// replaced by a file renamed over it, or its folder swapped for a copy holding other
// bytes under its name; on every read or on the first only.
class ChangingBackend : public CountingBackend {
public:
    using CountingBackend::CountingBackend;
    enum class Change { append, truncate, renameOver, swapFolder };
    struct Plan {
        Change change;
        bool everyRead;
    };
    QHash<QString, Plan> plans; // path → what happens to it once its first chunk is read

    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override {
        const int read = ++reads[entry.path];
        CopyTap changing = tap;
        if (plans.contains(entry.path) && (read == 1 || plans.value(entry.path).everyRead)) {
            const QString file = m_root + "/" + entry.path;
            const Change change = plans.value(entry.path).change;
            auto done = std::make_shared<bool>(false);
            changing = [tap, file, change, done](QByteArrayView chunk) {
                if (!*done) {
                    *done = true;
                    QFile f(file);
                    if (change == Change::append && f.open(QIODevice::Append))
                        f.write(QByteArray(100000, 'z'));
                    else if (change == Change::truncate)
                        f.resize(100);
                    else if (change == Change::renameOver || change == Change::swapFolder)
                        replace(file, change);
                }
                if (tap)
                    tap(chunk);
            };
        }
        return m_inner.copyFile(std::move(entry), std::move(target), std::move(progress), std::move(token),
                                std::move(changing), std::move(onSourceDigest));
    }
    QString m_root;

private:
    // Other bytes of the same length under the file's name, the file read left whole:
    // renamed over it, or in a copy of its folder renamed into the folder's place.
    static void replace(const QString &file, Change change) {
        static std::atomic<int> round{0};
        const int n = ++round;
        QByteArray other = readAll(file);
        for (char &c : other)
            c = char(c ^ 0x5a);
        if (change == Change::renameOver) {
            const QString next = file + QStringLiteral(".next%1").arg(n);
            writeIntruder(next, other);
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(file).constData());
            return;
        }
        const QString folder = QFileInfo(file).absolutePath();
        const QString fresh = folder + QStringLiteral(".fresh%1").arg(n);
        QDir().mkpath(fresh);
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            QFile::copy(folder + "/" + name, fresh + "/" + name);
        const QString mine = fresh + "/" + QFileInfo(file).fileName();
        QFile::remove(mine);
        writeIntruder(mine, other);
        QDir().rename(folder, folder + QStringLiteral(".old%1").arg(n));
        QDir().rename(fresh, folder);
    }
};

// A file that grows or shrinks while it is read is never verified from that read: it
// is read again, and fails with the reason when it keeps changing.
TEST_F(IngestEngineTest, AFileChangedWhileReadIsReadAgainNeverVerified) {
    const QList<IngestFile> files = makeCard(9, 600000);
    auto backend = std::make_shared<ChangingBackend>(m_tmp.filePath("card"));
    backend->m_root = m_tmp.filePath("card");
    using Change = ChangingBackend::Change;
    backend->plans.insert(files[1].path, {Change::append, true});
    backend->plans.insert(files[2].path, {Change::truncate, true});
    backend->plans.insert(files[3].path, {Change::append, false});
    backend->plans.insert(files[4].path, {Change::truncate, false});
    backend->plans.insert(files[5].path, {Change::renameOver, true});
    backend->plans.insert(files[6].path, {Change::swapFolder, true});
    backend->plans.insert(files[7].path, {Change::renameOver, false});
    backend->plans.insert(files[8].path, {Change::swapFolder, false});
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
    const IngestProgress p = start(backend, options(files, plans));
    EXPECT_FALSE(p.safeToFormat);
    const SavedIngest saved = load(m_lastJob);
    // Read each time: grown, cut short, or another file under its name by then.
    for (int idx : {1, 2, 5, 6}) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(saved.items.value({idx, plans[0].id()}).state, ItemState::failed);
        EXPECT_EQ(saved.items.value({idx, plans[0].id()}).error, QStringLiteral("It changed while it was read"));
        EXPECT_EQ(backend->reads.value(files[idx].path), 3);
        EXPECT_FALSE(QFileInfo::exists(dest + "/" + files[idx].path));
    }
    // Changed on the first read only: the second read's bytes are what is there now.
    for (int idx : {3, 4, 7, 8}) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(saved.items.value({idx, plans[0].id()}).state, ItemState::done);
        EXPECT_EQ(backend->reads.value(files[idx].path), 2);
        EXPECT_EQ(readAll(dest + "/" + files[idx].path), readAll(m_tmp.filePath("card/" + files[idx].path)));
        EXPECT_EQ(saved.files[idx].size, QFileInfo(m_tmp.filePath("card/" + files[idx].path)).size());
    }
    EXPECT_EQ(b3sumCheck(dest), 0);
}

// A resume that reads again a file whose landed copy is gone counts it once.
TEST_F(IngestEngineTest, ReadNeverPassesTotalAfterAResume) {
    const QList<IngestFile> files = makeCard(6, 20000);
    m_remote->failUpload = [](const UploadRequest &) -> std::optional<QString> { return QStringLiteral("Offline"); };
    auto backend = std::make_shared<CountingBackend>(m_tmp.filePath("card"));
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{
        DestinationPlan::forFolder(dest, QString()),
        DestinationPlan::forTarget(remoteTarget(TargetKind::sftp, QStringLiteral("nas")), QString(), false)};
    start(backend, options(files, plans));
    m_remote->failUpload = {};
    for (int idx : {1, 4})
        ASSERT_TRUE(QFile::remove(dest + "/" + files[idx].path));
    m_snapshots.clear();
    const IngestProgress p = runSync(m_engine->resume(
        load(m_lastJob), backend, CancelToken::create(), plans, [this](const IngestProgress &s) { m_snapshots.append(s); }));
    EXPECT_EQ(p.failed(), 0);
    EXPECT_EQ(p.read, p.total);
    for (const IngestProgress &s : std::as_const(m_snapshots))
        EXPECT_LE(s.read, s.total);
    EXPECT_EQ(backend->reads.value(files[1].path), 2);
}

// A card pulled mid-run: the files not read yet fail at once with the source's
// sentence, none waits out its retries.
TEST_F(IngestEngineTest, APulledCardFailsTheRestAtOnce) {
    const QList<IngestFile> files = makeCard(12, 20000);
    const QString card = m_tmp.filePath("card");
    class PulledBackend : public CountingBackend {
    public:
        using CountingBackend::CountingBackend;
        QString card, pullAt;
        QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                               std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override {
            if (entry.path == pullAt)
                QDir().rename(card, card + "-pulled");
            return CountingBackend::copyFile(std::move(entry), std::move(target), std::move(progress),
                                             std::move(token), std::move(tap), std::move(onSourceDigest));
        }
    };
    auto backend = std::make_shared<PulledBackend>(card);
    backend->card = card;
    backend->pullAt = files[4].path;
    const QString dest = m_tmp.filePath("dest");
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(dest, QString())};
    const IngestProgress p = start(backend, options(files, plans));
    EXPECT_TRUE(p.finished);
    EXPECT_FALSE(p.safeToFormat);
    EXPECT_EQ(p.lanes[0].done, 4);
    EXPECT_EQ(p.lanes[0].failed, 8);
    // The byte figure counts what was read: the four copied files, not the eight that
    // failed unread; the bar is full all the same, every file being settled.
    qint64 read = 0, all = 0;
    for (int idx = 0; idx < files.size(); ++idx) {
        all += *files[idx].size;
        if (idx < 4)
            read += *files[idx].size;
    }
    ASSERT_LT(read, all);
    EXPECT_EQ(p.lanes[0].bytesTotal, all);
    EXPECT_EQ(p.lanes[0].bytesDone, read);
    EXPECT_EQ(p.lanes[0].bytesFailed, all - read);
    EXPECT_DOUBLE_EQ(p.lanes[0].fraction(), 1.0);
    const SavedIngest saved = load(m_lastJob);
    for (int idx = 4; idx < files.size(); ++idx) {
        SCOPED_TRACE(idx);
        EXPECT_LE(backend->reads.value(files[idx].path), idx == 4 ? 1 : 0);
        EXPECT_EQ(saved.items.value({idx, plans[0].id()}).error,
                  QStringLiteral("Couldn’t read it: Connect CARD again to read this file"));
    }
}

TEST(LaneProgressTest, FractionAndEta) {
    LaneProgress counts;
    counts.total = 4;
    counts.done = 1;
    counts.failed = 1;
    EXPECT_DOUBLE_EQ(counts.fraction(), 0.5);
    EXPECT_FALSE(counts.eta().has_value());

    LaneProgress bytes;
    bytes.total = 2;
    bytes.bytesTotal = 1000;
    bytes.bytesDone = 250;
    bytes.rate = 100;
    EXPECT_DOUBLE_EQ(bytes.fraction(), 0.25);
    EXPECT_EQ(bytes.eta(), std::chrono::seconds(8));
    bytes.rate = 0;
    EXPECT_FALSE(bytes.eta().has_value());
    EXPECT_DOUBLE_EQ(LaneProgress{}.fraction(), 1.0);

    // A failed file's bytes were never read but are settled: the bar moves past them and
    // the time left leaves them out.
    LaneProgress failed = bytes;
    failed.total = 3;
    failed.bytesTotal = 1500;
    failed.bytesFailed = 500;
    failed.rate = 100;
    EXPECT_DOUBLE_EQ(failed.fraction(), 0.5);
    EXPECT_EQ(failed.eta(), std::chrono::seconds(8));
}

TEST(IngestNamesTest, FitNameCutsTheStemAtACharacter) {
    const QString stem = QString(200, QChar(0x00E9)); // 2 bytes each
    const QString fitted = fitName(stem + QStringLiteral(".JPG"), 19);
    EXPECT_TRUE(fitted.endsWith(QStringLiteral(".JPG")));
    EXPECT_LE(fitted.toUtf8().size(), 255 - 19);
    EXPECT_FALSE(fitted.contains(QChar::ReplacementCharacter));
    EXPECT_EQ(spoolName(7, QStringLiteral("../../x")), QStringLiteral("7_.._.._x"));
    EXPECT_EQ(spoolName(3, QStringLiteral("..")), QStringLiteral("3_item"));
    EXPECT_EQ(IngestEngine::sanitizedRoot(QStringLiteral("/a//../b/")), QStringLiteral("a/b"));
}

} // namespace
