// The landing folder on real drives: a tmpfs taken off lazily during a run and before
// a resume, a read-only one and a full one beside a good second folder, and copies
// checked again after their bytes changed on the drive beneath the page cache. Folder
// destinations whose drive was swapped for another of the same name, or taken off
// leaving its folder behind, between runs and checks; lists never written beneath a
// pulled drive. Runs
// as root in a private mount namespace (scripts/test-servers/private-mounts.sh);
// skips elsewhere.

#include "app/data/db/app_database.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_preflight.h"
#include "app/services/ingest/ingest_reverify.h"

#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "mv_test/b3sum.h"
#include "mv_test/tool_output.h"
#include "mv_test/fake_clock.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

constexpr qint64 kKiB = 1024;

// The program's exit status; -1 when it did not start, hung or crashed.
int run(const QString &program, const QStringList &args) {
    const test::ToolRun r = test::runTool(program, args, {}, {}, 60000);
    return r.error.isEmpty() ? r.exitCode : -1;
}

// A tmpfs of `kib` KiB at `path` (made first); `options` are added to mount's.
void mountTmpfs(const QString &path, qint64 kib, const QString &options = {}) {
    ASSERT_TRUE(QDir().mkpath(path));
    QString o = QStringLiteral("size=%1k").arg(kib);
    if (!options.isEmpty())
        o += QLatin1Char(',') + options;
    ASSERT_EQ(run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", o, "mv-landing-test", path}), 0);
}

// What a drive pulled out leaves: its mount taken off lazily, its folder removed as
// the desktop does, or left behind.
void pull(const QString &mountPoint, bool removeFolder) {
    EXPECT_EQ(run(QStringLiteral("umount"), {"-l", mountPoint}), 0);
    if (removeFolder)
        EXPECT_TRUE(QDir().rmdir(mountPoint));
}

// Shows the drive mounted at `drive` at `at` too, as plugging it in would; taken off
// `at` again, the drive keeps its files for the next time.
void plugIn(const QString &drive, const QString &at) {
    ASSERT_TRUE(QDir().mkpath(at));
    ASSERT_EQ(run(QStringLiteral("mount"), {"--bind", drive, at}), 0);
}

void unplug(const QString &at) { EXPECT_EQ(run(QStringLiteral("umount"), {at}), 0); }

// Everything beneath `folder`, folders included.
QStringList entriesBeneath(const QString &folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    return out;
}

// The real store, with a hook after each saved item.
class HookedStore : public SqliteIngestStore {
public:
    using SqliteIngestStore::SqliteIngestStore;
    std::function<void(const IngestItemRecord &)> afterSave;
    QCoro::Task<> saveItem(IngestItemRecord item) override {
        QCoro::Task<> saving = SqliteIngestStore::saveItem(item);
        co_await std::move(saving);
        if (afterSave)
            afterSave(item);
    }
};

// A store hook that runs `action` once `count` copies at `destId` are done.
std::function<void(const IngestItemRecord &)> whenDone(const QString &destId, int count, std::function<void()> action) {
    auto done = std::make_shared<int>(0);
    return [=](const IngestItemRecord &item) {
        if (item.destId == destId && item.state == ItemState::done && ++*done == count)
            action();
    };
}

// The card's backend with a hook before each copy.
class HookedBackend : public test::CountingBackend {
public:
    using CountingBackend::CountingBackend;
    std::function<void(const QString &path)> beforeCopy;
    QCoro::Task<> copyFile(ExplorerEntry entry, QString target, CopyProgress progress,
                           std::shared_ptr<CancelToken> token, CopyTap tap, SourceDigest onSourceDigest) override {
        if (beforeCopy)
            beforeCopy(entry.path);
        return CountingBackend::copyFile(std::move(entry), std::move(target), std::move(progress), std::move(token),
                                         std::move(tap), std::move(onSourceDigest));
    }
};

class LandingMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_db = std::make_unique<AppDatabase>(m_tmp.filePath("murnavelle.db"), &m_clock);
        m_store = std::make_unique<HookedStore>(*m_db, m_clock);
        m_engine = std::make_unique<IngestEngine>(*m_store, ingest::TransportFactory{},
                                                  [this] { return m_tmp.filePath("cache/spool"); }, m_clock);
        m_engine->retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        m_card = m_tmp.filePath(QStringLiteral("card"));
        m_files = test::makeCard(m_card, 32, 512 * kKiB, 512 * kKiB);
    }

    IngestStartOptions options(const QList<DestinationPlan> &plans) {
        IngestStartOptions o;
        o.conflict = ConflictRule::rename;
        o.destinations = plans;
        o.files = m_files;
        o.jobId = QStringLiteral("job-%1").arg(++m_jobs);
        o.keepStructure = true;
        o.sourceKey = QStringLiteral("volume:test");
        o.sourceName = QStringLiteral("CARD");
        o.verify = true;
        return o;
    }

    // The landing drive first, then a good folder on this disk.
    static QList<DestinationPlan> landingThen(const QString &drive, const QString &second) {
        return {DestinationPlan::forFolder(drive, QString()), DestinationPlan::forFolder(second, QString(), 1)};
    }

    IngestProgress start(std::shared_ptr<ExplorerBackend> backend, const IngestStartOptions &o,
                         std::shared_ptr<CancelToken> token = CancelToken::create()) {
        return runSync(m_engine->start(std::move(backend), std::move(token), o), std::chrono::minutes(5));
    }

    // The good folder got every file of the card, byte for byte.
    void expectSecondWhole(const IngestProgress &p, const QString &second) {
        ASSERT_EQ(p.lanes.size(), 2);
        EXPECT_EQ(p.lanes[1].done, 32) << failureTexts(p, 1).join("; ").toStdString();
        EXPECT_EQ(p.lanes[1].verified, 32);
        expectEveryFile(second);
    }

    // Every file of the card at `folder`, byte for byte.
    void expectEveryFile(const QString &folder) {
        QStringList source, copies;
        for (const IngestFile &f : std::as_const(m_files)) {
            source << m_card + "/" + f.path;
            copies << folder + "/" + f.path;
        }
        EXPECT_EQ(test::b3sums(copies), test::b3sums(source));
    }

    IngestProgress resume(const QString &jobId, std::shared_ptr<ExplorerBackend> backend,
                          const QList<DestinationPlan> &plans) {
        std::optional<SavedIngest> saved = runSync(m_store->load(jobId));
        EXPECT_TRUE(saved);
        if (!saved)
            return {};
        return runSync(m_engine->resume(*saved, std::move(backend), CancelToken::create(), plans, {}),
                       std::chrono::minutes(5));
    }

    ReverifyResult recheck(const QString &jobId, const QList<DestinationPlan> &plans) {
        std::optional<SavedIngest> saved = runSync(m_store->load(jobId));
        EXPECT_TRUE(saved);
        if (!saved)
            return {};
        return runSync(reverifyJob(*saved, plans, *m_store, {}), std::chrono::minutes(5));
    }

    // The drive's folder as the landing, then a folder on this disk; or the other way
    // round. Answers the plans and the drive's lane.
    std::pair<QList<DestinationPlan>, int> plansWith(const QString &driveFolder, bool landing) {
        const QString local = m_tmp.filePath(QStringLiteral("local-%1").arg(m_jobs));
        if (landing)
            return {landingThen(driveFolder, local), 0};
        return {landingThen(local, driveFolder), 1};
    }

    static QStringList failureTexts(const IngestProgress &p, int lane) {
        QStringList texts;
        for (const auto &f : p.lanes[lane].failures)
            texts << f.second;
        texts.removeDuplicates();
        return texts;
    }

    QTemporaryDir m_tmp;
    test::FakeClock m_clock;
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<HookedStore> m_store;
    std::unique_ptr<IngestEngine> m_engine;
    QString m_card;
    QList<IngestFile> m_files;
    int m_jobs = 0;
};

// The landing drive pulled during the run: nothing lands on the disk beneath its
// mount point, its remaining files fail as not connected, and the second folder still
// gets every file, those landed before the pull included.
TEST_F(LandingMountTest, ALandingDrivePulledMidRunNeverFillsTheDiskBeneath) {
    MV_NEED_PRIVATE_MOUNTS();
    for (const bool removeFolder : {true, false}) {
        SCOPED_TRACE(removeFolder ? "mount point removed" : "mount point left");
        const QString drive = QStringLiteral("/media/tester/LANDING%1").arg(m_jobs);
        mountTmpfs(drive, 64 * 1024);
        const QString second = m_tmp.filePath(QStringLiteral("second-%1").arg(m_jobs));
        auto backend = std::make_shared<HookedBackend>(m_card);
        bool pulled = false;
        backend->beforeCopy = [&](const QString &path) {
            if (path == m_files[8].path && !std::exchange(pulled, true))
                pull(drive, removeFolder);
        };
        const IngestProgress p = start(backend, options(landingThen(drive, second)));
        EXPECT_TRUE(p.finished);
        EXPECT_FALSE(p.safeToFormat);
        EXPECT_EQ(p.lanes[0].done, 8);
        EXPECT_EQ(p.lanes[0].failed, 24);
        EXPECT_EQ(failureTexts(p, 0), QStringList{drive + QStringLiteral(" isn’t connected")});
        expectSecondWhole(p, second);
        EXPECT_TRUE(test::treeOf(QStringLiteral("/media/tester")).isEmpty())
            << test::treeOf(QStringLiteral("/media/tester")).join(", ").toStdString();
        if (!removeFolder)
            QDir().rmdir(drive);
    }
}

// A run stopped, its landing drive pulled, then resumed: the drive's folder is not
// made again on the disk beneath, and the run does not call itself safe.
TEST_F(LandingMountTest, AResumeAfterTheLandingDriveWasPulledNeverFillsTheDiskBeneath) {
    MV_NEED_PRIVATE_MOUNTS();
    const QString drive = QStringLiteral("/media/tester/LANDING");
    mountTmpfs(drive, 64 * 1024);
    const QString second = m_tmp.filePath(QStringLiteral("second"));
    auto backend = std::make_shared<HookedBackend>(m_card);
    auto token = CancelToken::create();
    backend->beforeCopy = [&](const QString &path) {
        if (path == m_files[8].path)
            token->cancel();
    };
    const QList<DestinationPlan> plans = landingThen(drive, second);
    const IngestStartOptions o = options(plans);
    const IngestProgress first = start(backend, o, token);
    ASSERT_TRUE(first.cancelled);
    pull(drive, true);

    backend->beforeCopy = {};
    std::optional<SavedIngest> saved = runSync(m_store->load(o.jobId));
    ASSERT_TRUE(saved);
    const IngestProgress p =
        runSync(m_engine->resume(*saved, backend, CancelToken::create(), plans, {}), std::chrono::minutes(5));
    EXPECT_TRUE(p.finished);
    EXPECT_FALSE(p.safeToFormat);
    EXPECT_EQ(p.lanes[0].failed, 32 - p.lanes[0].done);
    EXPECT_GE(p.lanes[0].failed, 24);
    for (const QString &text : failureTexts(p, 0))
        EXPECT_TRUE(text.contains(QStringLiteral("isn’t connected"))) << text.toStdString();
    expectSecondWhole(p, second);
    EXPECT_FALSE(QFileInfo::exists(drive)) << test::treeOf(drive).join(", ").toStdString();
}

// A landing drive that cannot take the files fails them there with the system's own
// reason, and the second folder still gets every file, each read once.
TEST_F(LandingMountTest, AReadOnlyOrFullLandingDriveLeavesTheSecondFolderWhole) {
    MV_NEED_PRIVATE_MOUNTS();
    struct Case {
        const char *name;
        qint64 kib;
        QString options;
        QString reason;
    };
    const std::vector<Case> cases{
        {"read-only", 64 * 1024, QStringLiteral("ro"), QStringLiteral("Read-only file system")},
        {"full", 4 * 1024, QString(), QStringLiteral("No space left on device")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString drive = QStringLiteral("/media/tester/%1").arg(QString::fromLatin1(c.name));
        mountTmpfs(drive, c.kib, c.options);
        const QString second = m_tmp.filePath(QStringLiteral("second-%1").arg(QString::fromLatin1(c.name)));
        auto backend = std::make_shared<HookedBackend>(m_card);
        const IngestProgress p = start(backend, options(landingThen(drive, second)));
        EXPECT_TRUE(p.finished);
        EXPECT_FALSE(p.safeToFormat);
        EXPECT_GE(p.lanes[0].failed, 1);
        EXPECT_EQ(p.lanes[0].done + p.lanes[0].failed, 32);
        for (const QString &text : failureTexts(p, 0))
            EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
        expectSecondWhole(p, second);
        EXPECT_EQ(test::b3sumCheck(second), 0);
        for (const IngestFile &f : std::as_const(m_files))
            EXPECT_LE(backend->reads.value(f.path), 2) << f.path.toStdString();
        run(QStringLiteral("umount"), {drive});
    }
}

// A copy whose bytes change on the drive while its old pages stay cached: checked
// again, it is found changed, by the job's re-check and by the folder check.
TEST_F(LandingMountTest, ReChecksReadTheDriveNotThePageCache) {
    MV_NEED_PRIVATE_MOUNTS();
    const QString image = m_tmp.filePath("drive.img");
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(32 * 1024 * kKiB));
    }
    ASSERT_EQ(run(QStringLiteral("mkfs.ext4"), {"-q", "-F", image}), 0);
    const QString drive = QStringLiteral("/media/tester/EXT4");
    ASSERT_TRUE(QDir().mkpath(drive));
    ASSERT_EQ(run(QStringLiteral("mount"), {"-o", "loop", image, drive}), 0);

    // A copy of distinct bytes, checked in and listed, its pages then kept warm.
    const QString copy = drive + "/IMG_0001.JPG";
    test::writeRandomFile(copy, 256 * kKiB, 4242);
    const QByteArray bytes = test::readAll(copy);
    const QByteArray listed = test::toolOutput(QStringLiteral("b3sum"), {QStringLiteral("IMG_0001.JPG")}, {}, drive);
    ASSERT_TRUE(listed.startsWith(test::b3sum(copy).toLatin1() + "  IMG_0001.JPG")) << listed.toStdString();
    {
        QFile list(drive + "/checksums.b3");
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        list.write(listed);
    }
    ::sync();
    ASSERT_EQ(test::readAll(copy), bytes);

    // One byte changed in the image, beneath the mounted file system's cache.
    const qsizetype at = [&] {
        QFile img(image);
        if (!img.open(QIODevice::ReadOnly))
            return qsizetype(-1);
        const QByteArray disk = img.readAll();
        const qsizetype found = disk.indexOf(bytes.mid(100 * kKiB, 4096));
        return disk.indexOf(bytes.mid(100 * kKiB, 4096), found + 1) < 0 ? found : qsizetype(-1);
    }();
    ASSERT_GE(at, 0);
    const auto putByte = [&](char value) {
        QFile img(image);
        ASSERT_TRUE(img.open(QIODevice::ReadWrite));
        ASSERT_TRUE(img.seek(at + 10));
        ASSERT_EQ(img.write(QByteArray(1, value)), 1);
    };
    const char original = bytes[100 * kKiB + 10];
    putByte(char(original ^ 0x40));
    ASSERT_EQ(test::readAll(copy), bytes) << "the old pages are still cached";

    const FolderCheck check = runSync(verifyFolder(drive, {}));
    EXPECT_EQ(check.changed, QStringList{"IMG_0001.JPG"});
    EXPECT_EQ(check.ok, 0);

    // The other way round: the changed bytes cached, the drive holding the copy's own
    // again. A destination's check of the copy finds it intact.
    QByteArray changed = bytes;
    changed[100 * kKiB + 10] = char(original ^ 0x40);
    ASSERT_EQ(test::readAll(copy), changed);
    putByte(original);
    ASSERT_EQ(test::readAll(copy), changed) << "the changed pages are still cached";
    FolderTransport transport(drive);
    ASSERT_TRUE(runSync(transport.connect()).isOk());
    Blake3Hasher h;
    h.add(bytes);
    const VerifyInput input{h.finish(), qint64(bytes.size()), std::nullopt, false};
    const std::optional<VerifyResult> result = runSync(transport.verify("IMG_0001.JPG", "IMG_0001.JPG", input));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    runSync(transport.close());
    run(QStringLiteral("umount"), {drive});
}

// Two backup drives of the same name, taken in turn: a job stopped on one and resumed,
// retried or checked again with the other in its place touches nothing there and
// fails as not connected; with its own drive back it ends there, whole.
TEST_F(LandingMountTest, ADriveSwappedForAnotherOfTheSameNameIsNotConnected) {
    MV_NEED_PRIVATE_MOUNTS();
    for (const bool landing : {true, false}) {
        SCOPED_TRACE(landing ? "landing" : "second destination");
        const QString tag = QString::number(m_jobs);
        const QString x = m_tmp.filePath("drives/X" + tag);
        const QString y = m_tmp.filePath("drives/Y" + tag);
        mountTmpfs(x, 64 * 1024);
        mountTmpfs(y, 64 * 1024);
        // The other drive has a folder of that name too, made as the first was.
        ASSERT_TRUE(QDir().mkpath(y + "/Photos"));
        const QStringList onY = entriesBeneath(y);
        const QString drive = "/media/tester/BACKUP" + tag;
        const QString folder = drive + "/Photos";
        plugIn(x, drive);
        const auto [plans, lane] = plansWith(folder, landing);
        const QString driveId = plans[lane].id();

        auto backend = std::make_shared<HookedBackend>(m_card);
        auto token = CancelToken::create();
        m_store->afterSave = whenDone(driveId, 8, [token] { token->cancel(); });
        const IngestStartOptions o = options(plans);
        ASSERT_TRUE(start(backend, o, token).cancelled);
        m_store->afterSave = {};
        const QStringList onX = entriesBeneath(x);
        unplug(drive);
        plugIn(y, drive);

        const IngestProgress resumed = resume(o.jobId, backend, plans);
        EXPECT_TRUE(resumed.finished);
        EXPECT_FALSE(resumed.safeToFormat);
        EXPECT_EQ(resumed.lanes[lane].done, 8);
        EXPECT_EQ(resumed.lanes[lane].failed, 24);
        for (const QString &text : failureTexts(resumed, lane))
            EXPECT_TRUE(text.contains(folder + QStringLiteral(" isn’t connected"))) << text.toStdString();
        // "Retry failed" as well.
        const IngestProgress retried = resume(o.jobId, backend, plans);
        EXPECT_EQ(retried.lanes[lane].failed, 24);
        // A check of the copies finds none missing: the drive is not there.
        const ReverifyResult checked = recheck(o.jobId, plans);
        EXPECT_TRUE(checked.problems.isEmpty()) << checked.problems.size();
        EXPECT_EQ(checked.unchecked, 8);
        EXPECT_EQ(checked.unreachable.size(), 1);
        EXPECT_TRUE(checked.unreachable.value(0).contains(QStringLiteral("isn’t connected")))
            << checked.unreachable.value(0).toStdString();
        EXPECT_EQ(entriesBeneath(y), onY);
        EXPECT_EQ(entriesBeneath(x), onX);

        // The job's own drive back: it ends there.
        unplug(drive);
        plugIn(x, drive);
        const IngestProgress whole = resume(o.jobId, backend, plans);
        EXPECT_EQ(whole.lanes[lane].done, 32) << failureTexts(whole, lane).join("; ").toStdString();
        EXPECT_TRUE(whole.safeToFormat);
        expectEveryFile(folder);
        EXPECT_EQ(test::b3sumCheck(folder), 0);
        unplug(drive);
        unplug(x);
        unplug(y);
    }
}

// A drive taken off that leaves its mount folder behind (unmounted lazily, an fstab
// mount): resumed, checked again or picked for a new job, nothing is made beneath the
// folder, no copy is called missing, and the drive is not connected.
TEST_F(LandingMountTest, ADrivesFolderLeftBehindIsNotADrive) {
    MV_NEED_PRIVATE_MOUNTS();
    for (const bool landing : {true, false}) {
        SCOPED_TRACE(landing ? "landing" : "second destination");
        const QString tag = QString::number(m_jobs);
        const QString x = m_tmp.filePath("drives/X" + tag);
        mountTmpfs(x, 64 * 1024);
        const QString drive = "/media/tester/LEFT" + tag;
        const QString folder = drive + "/Photos";
        plugIn(x, drive);
        const auto [plans, lane] = plansWith(folder, landing);

        auto backend = std::make_shared<HookedBackend>(m_card);
        auto token = CancelToken::create();
        m_store->afterSave = whenDone(plans[lane].id(), 8, [token] { token->cancel(); });
        const IngestStartOptions o = options(plans);
        ASSERT_TRUE(start(backend, o, token).cancelled);
        m_store->afterSave = {};
        unplug(drive);
        ASSERT_TRUE(QFileInfo(drive).isDir());

        const IngestProgress resumed = resume(o.jobId, backend, plans);
        EXPECT_FALSE(resumed.safeToFormat);
        EXPECT_EQ(resumed.lanes[lane].failed, 24);
        for (const QString &text : failureTexts(resumed, lane))
            EXPECT_TRUE(text.contains(folder + QStringLiteral(" isn’t connected"))) << text.toStdString();

        const ReverifyResult checked = recheck(o.jobId, plans);
        EXPECT_TRUE(checked.problems.isEmpty()) << checked.problems.size();
        EXPECT_EQ(checked.unchecked, 8);
        EXPECT_EQ(checked.unreachable.size(), 1);
        EXPECT_TRUE(checked.unreachable.value(0).contains(folder + QStringLiteral(" isn’t connected")))
            << checked.unreachable.value(0).toStdString();

        const IngestProgress fresh = start(backend, options(plans));
        EXPECT_FALSE(fresh.safeToFormat);
        EXPECT_EQ(fresh.lanes[lane].failed, 32);
        for (const QString &text : failureTexts(fresh, lane))
            EXPECT_TRUE(text.contains(drive + QStringLiteral(" isn’t connected"))) << text.toStdString();

        const PreflightReport precheck =
            runSync(preflight(m_files, {DestinationPlan::forFolder(folder, QString())}), std::chrono::minutes(1));
        ASSERT_EQ(precheck.checks.size(), 1);
        EXPECT_EQ(precheck.checks[0].level, CheckLevel::blocked);
        EXPECT_TRUE(precheck.checks[0].message.contains(drive + QStringLiteral(" isn’t connected")))
            << precheck.checks[0].message.toStdString();

        EXPECT_TRUE(entriesBeneath(drive).isEmpty()) << entriesBeneath(drive).join(", ").toStdString();
        QDir().rmdir(drive);
        unplug(x);
    }
}

// A drive pulled after its last copy, before the run writes its checksum list: the
// list is not written onto the disk beneath its mount folder; the other folder's is.
TEST_F(LandingMountTest, NoListIsWrittenBeneathAPulledDrive) {
    MV_NEED_PRIVATE_MOUNTS();
    for (const bool landing : {true, false}) {
        SCOPED_TRACE(landing ? "landing" : "second destination");
        const QString drive = QStringLiteral("/media/tester/LIST%1").arg(m_jobs);
        mountTmpfs(drive, 64 * 1024);
        const auto [plans, lane] = plansWith(drive, landing);
        const QString local = *plans[1 - lane].folder();
        m_store->afterSave = whenDone(plans[lane].id(), 32, [drive] { pull(drive, false); });
        const IngestProgress p = start(std::make_shared<HookedBackend>(m_card), options(plans));
        m_store->afterSave = {};
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.lanes[lane].done, 32);
        EXPECT_TRUE(entriesBeneath(drive).isEmpty()) << entriesBeneath(drive).join(", ").toStdString();
        EXPECT_EQ(p.lanes[1 - lane].done, 32);
        EXPECT_EQ(test::b3sumCheck(local), 0);
        QDir().rmdir(drive);
    }
}

} // namespace
