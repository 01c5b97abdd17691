// The pre-check on real tmpfs mounts with the host's real "file.freeSpace": folders
// that share a disk, a read-only disk, and the spool's disk. Runs as root in a private
// mount namespace (scripts/test-servers/private-mounts.sh); skips elsewhere.

#include "app/core/channels.h"
#include "app/core/format.h"
#include "app/services/ingest/ingest_preflight.h"

#include "ingest_test_support.h"
#include "mv_test/async.h"
#include "volume_rig.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;

namespace {

// Runs the pre-check on small disks of known size, so that free space, shared disks and the
// read-only flag come from the kernel and not from a script. Each test first makes sure of its
// private namespace, then creates a Host, which publishes the messenger that the pre-check reaches
// the host through. Two of the tests mount disks next and unmount them at the end. The reports are
// judged by level and message, and the folder tests also look at what was left on disk.
constexpr qint64 kMiB = qint64(1) << 20;

// A tmpfs of `mib` MiB at `path` (made first); `options` are added to mount's.
void mountTmpfs(const QString &path, int mib, const QString &options = {}) {
    // ASSERT macros need a function that returns void, so the helper hands nothing back.
    ASSERT_TRUE(QDir().mkpath(path));
    // For example, 1 MiB with "ro" becomes "size=1m,ro".
    QString o = QStringLiteral("size=%1m").arg(mib);
    if (!options.isEmpty())
        o += QLatin1Char(',') + options;
    QProcess p;
    // tmpfs has no device behind it, so "mv-ingest-test" is just a label in the mount table.
    p.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", o, "mv-ingest-test", path});
    // The exit code means something only once the process has ended, hence the wait before it.
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// Waits for umount to end and drops its exit code, so the clean-up does not decide a test's
// result.
void unmount(const QString &path) {
    QProcess::execute(QStringLiteral("umount"), {path});
}

// The paths under /card are not created here; the pre-check works from the listed sizes. files(4,
// 10 * kMiB) stands for 40 MiB.
QList<IngestFile> files(int count, qint64 size) {
    QList<IngestFile> out;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("MVI_%1.MOV").arg(i);
        out.append({"/card/" + name, QString(), name, size, std::nullopt});
    }
    return out;
}

struct Host {
    test::VolumeRig rig{test::VolumeRig::parts(host::volumes::VolumeSystem{})};
    // The rig is a member, so its engine exists before this body runs. The destructor clears the
    // global pointer while the engine is still alive, because members are destroyed after the
    // destructor's body.
    Host() { setAppMessenger(rig.engine.appMessenger()); }
    ~Host() { setAppMessenger(nullptr); }
};

// A destination record that is reachable and does not know its free space.
class ReachableTransport : public Transport {
public:
    explicit ReachableTransport(TransferTarget target) : Transport(std::move(target)) {}
    QCoro::Task<Result<void>> connect() override { co_return Ok{}; }
    // Success here is what makes the record count as reachable. The text "Ready." does not appear
    // in the check, which says "Connected".
    QCoro::Task<Result<QString>> test() override { co_return Ok{QStringLiteral("Ready.")}; }
    QCoro::Task<bool> exists(QString) override { co_return false; }
    QCoro::Task<Result<QString>> upload(UploadRequest, ProgressCallback) override { co_return Err{QStringLiteral("no")}; }
    QCoro::Task<std::optional<VerifyResult>> verify(QString, QString, VerifyInput) override { co_return std::nullopt; }
    QCoro::Task<> close() override { co_return; }
};

TransferTarget server() {
    TransferTarget::Changes c;
    c.kind = TargetKind::sftp;
    c.name = QStringLiteral("NAS");
    return TransferTarget(QStringLiteral("nas")).copyWith(c);
}

PreflightReport run(QList<IngestFile> f, QList<DestinationPlan> plans, PreflightOptions o = {}) {
    return test::runSync(preflight(std::move(f), std::move(plans), std::move(o)));
}

TEST(IngestPreflightMountTest, FoldersShareTheirDiskAndReadOnlyDisksBlock) {
    MV_NEED_PRIVATE_MOUNTS();
    Host host;
    mountTmpfs("/media/a", 64);
    mountTmpfs("/media/b", 64);
    mountTmpfs("/media/ro", 1, "ro");
    // Two plans share /media/a, one has /media/b to itself, and one points at the read-only disk.
    const QList<DestinationPlan> plans = {
        DestinationPlan::forFolder("/media/a/one", QString()), DestinationPlan::forFolder("/media/a/two", "2025"),
        DestinationPlan::forFolder("/media/b/three", QString()), DestinationPlan::forFolder("/media/ro", QString())};
    // Each plan takes all four files, 40 MiB. The two on /media/a need 80 MiB of a 64 MiB disk and
    // are both blocked, while the one on /media/b fits.
    const PreflightReport r = run(files(4, 10 * kMiB), plans);
    ASSERT_EQ(r.checks.size(), 4);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.checks[i].level, CheckLevel::blocked);
        EXPECT_TRUE(r.checks[i].message.startsWith("Not enough space: ")) << r.checks[i].message.toStdString();
        // Both messages give the sum for the disk, not each folder's own 40 MiB. formatBytes
        // counts in steps of 1024, so 80 MiB reads "80.0 MB".
        EXPECT_TRUE(r.checks[i].message.endsWith(" free, 80.0 MB needed")) << r.checks[i].message.toStdString();
    }
    EXPECT_EQ(r.checks[2].level, CheckLevel::ok) << r.checks[2].message.toStdString();
    EXPECT_TRUE(r.checks[2].message.endsWith(" free, " + formatBytes(40 * kMiB) + " needed"));
    EXPECT_EQ(r.checks[3].level, CheckLevel::blocked);
    // The reason after the colon is the system's own error text.
    EXPECT_EQ(r.checks[3].message.toStdString(), "Can’t write to /media/ro: Read-only file system");
    EXPECT_TRUE(r.blocked());
    // Probes leave nothing: the new deepest folders are gone, their parents stay.
    EXPECT_FALSE(QFileInfo::exists("/media/a/one"));
    EXPECT_TRUE(QFileInfo("/media/a/two").isDir());
    EXPECT_FALSE(QFileInfo::exists("/media/a/two/2025"));
    // Hidden entries are listed too, so a leftover probe file with a leading dot would be found.
    EXPECT_TRUE(QDir("/media/a/two").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    for (const char *m : {"/media/a", "/media/b", "/media/ro"})
        unmount(m);
}

TEST(IngestPreflightMountTest, AnUnpluggedDrivesFolderIsNeverMade) {
    MV_NEED_PRIVATE_MOUNTS();
    Host host;
    // A precondition: if the folder were already there, its absence at the end would prove
    // nothing.
    ASSERT_FALSE(QFileInfo::exists("/media/Gone"));
    // Ten bytes, so that a lack of space cannot be the cause of the block.
    const PreflightReport r = run(files(1, 10), {DestinationPlan::forFolder("/media/Gone/Photos", QString())});
    ASSERT_EQ(r.checks.size(), 1);
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    EXPECT_TRUE(r.checks[0].message.startsWith("Can’t write to /media/Gone/Photos: "));
    EXPECT_TRUE(r.checks[0].message.endsWith(" isn’t connected")) << r.checks[0].message.toStdString();
    EXPECT_FALSE(QFileInfo::exists("/media/Gone"));
}

TEST(IngestPreflightMountTest, TheSpoolsDiskWhenEveryFileGoesThroughIt) {
    MV_NEED_PRIVATE_MOUNTS();
    Host host;
    mountTmpfs("/media/cache", 64);
    PreflightOptions o;
    // Just the mount point exists; the spool folder itself has not been made, yet its disk has to
    // be found.
    o.spoolRoot = "/media/cache/spool";
    o.transports = [](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
        return std::make_unique<ReachableTransport>(*plan.target());
    };
    const DestinationPlan nas = DestinationPlan::forTarget(server(), QString(), false);
    // Every file waits in the spool on a 64 MiB disk.
    PreflightReport r = run(files(10, 10 * kMiB), {nas}, o);
    // ASSERT, since the next lines read the entry.
    ASSERT_TRUE(r.spool.has_value());
    // 100 MiB through a 64 MiB disk is a warning and not a block, because the ingest can pause
    // when the disk fills.
    EXPECT_EQ(r.spool->level, CheckLevel::warning);
    EXPECT_EQ(r.spool->message.toStdString(),
              ("Files wait in the cache folder until uploaded: " + formatBytes(64 * kMiB) + " free, " +
               formatBytes(100 * kMiB) + " to pass through; the ingest will pause when it fills")
                  .toStdString());
    ASSERT_EQ(r.checks.size(), 1);
    EXPECT_EQ(r.checks[0].message, QStringLiteral("Connected"));
    EXPECT_FALSE(r.blocked());

    // One folder plan takes every file first: no spool entry.
    r = run(files(10, 10 * kMiB), {DestinationPlan::forFolder("/media/cache/photos", QString()), nas}, o);
    EXPECT_FALSE(r.spool.has_value());
    ASSERT_EQ(r.checks.size(), 2);
    // The folder lies on the same 64 MiB disk and has to hold all 100 MiB, so here the shortage
    // blocks the plan itself.
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);

    unmount("/media/cache");
}

} // namespace
