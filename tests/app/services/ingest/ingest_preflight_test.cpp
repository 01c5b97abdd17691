// The pre-check of ingest destinations: the space rule through the host's
// "file.freeSpace", folder probes on disk, destination records through scripted
// transports, and the spool's disk.

#include "app/core/channels.h"
#include "app/core/errors.h"
#include "app/core/format.h"
#include "app/services/ingest/ingest_preflight.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace mv;
using namespace mv::ingest;

namespace {

// Answers "file.freeSpace" with `free` (none: an error) and records the paths asked.
struct FreeSpaceHost {
    // Read anew at each call, so a test can change it between two runs of the same host.
    std::optional<qint64> free;
    // In the order of the calls; the spool test looks at the last one.
    QStringList asked;
    // Declared after the members its handler uses. Members are destroyed in reverse order, so the
    // rig goes first, while `free` and `asked` are still alive.
    test::HostRig rig{[this](const MethodCall &call, const MethodResult &r) {
        // Calls for other methods are declined with false; true below marks the call as answered.
        if (call.method != QLatin1StringView("file.freeSpace"))
            return false;
        if (const QString *p = call.arguments["path"].string())
            asked << *p;
        if (free)
            r.success(Value(*free));
        else
            r.error(QStringLiteral("io"), QStringLiteral("no statvfs"));
        return true;
    }};
    // The messenger is global. It is set once the rig exists and cleared in the destructor before
    // the rig goes, so it does not point at a dead engine.
    FreeSpaceHost() { setAppMessenger(rig.engine.appMessenger()); }
    ~FreeSpaceHost() { setAppMessenger(nullptr); }
};

// A size of none stands for a file whose size is unknown. The names are numbered from IMG_0.JPG so
// that they differ.
QList<IngestFile> filesOf(std::initializer_list<std::optional<qint64>> sizes) {
    QList<IngestFile> files;
    int n = 0;
    for (const auto &size : sizes) {
        const QString name = QStringLiteral("IMG_%1.JPG").arg(n++);
        files.append({QStringLiteral("/card/DCIM/") + name, QStringLiteral("DCIM"), name, size, std::nullopt});
    }
    return files;
}

// The name matters as well as the id: it appears in messages such as "Can’t reach NAS".
TransferTarget serverTarget(const QString &id, const QString &name) {
    TransferTarget::Changes c;
    c.kind = TargetKind::sftp;
    c.name = name;
    return TransferTarget(id).copyWith(c);
}

// A transport whose test and free space are given by the test.
struct Script {
    std::function<Result<QString>()> test = [] { return Result<QString>(Ok{QStringLiteral("Ready.")}); };
    // None stands for a server that cannot tell its free space.
    std::optional<qint64> free;
    // Answers connect(), which comes before the free-space question; test() does not look at it.
    Result<void> connectResult = Ok{};
    // Comparing this with `closed` shows whether each transport made was also closed.
    int built = 0;
    int closed = 0;
    int freeAsked = 0;
    // A latch: every test waits until `waitFor` tests have started.
    int waitFor = 0;
    // Shared by all transports on one script, which is what lets parallel tests see each other.
    int entered = 0;
};

class PlanTransport : public Transport {
public:
    // Does not own the script, which has to outlive the run.
    PlanTransport(TransferTarget target, Script *script) : Transport(std::move(target)), m_script(script) {}
    QCoro::Task<Result<void>> connect() override {
        Result<void> answer = m_script->connectResult;
        co_return answer;
    }
    QCoro::Task<Result<QString>> test() override {
        // Counted before waiting, so tests running in parallel open the latch for one another. If
        // they ran one after another, the first would wait for tests that cannot start yet. With
        // `waitFor` at 0 the loop does not run at all.
        ++m_script->entered;
        for (int i = 0; i < 10000 && m_script->entered < m_script->waitFor; ++i) {
            QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(1));
            co_await std::move(pausing);
        }
        // After 10,000 pauses of at least 1 ms the test gives up with an error, so a sequential
        // pre-check shows up as a failed expectation and not as a hang.
        if (m_script->entered < m_script->waitFor)
            co_return Err{QStringLiteral("latch never opened")};
        // An exception thrown by the script leaves through the coroutine and reaches whoever
        // awaits it, just as one from a real transport would.
        Result<QString> answer = m_script->test();
        co_return answer;
    }
    QCoro::Task<bool> exists(QString) override { co_return false; }
    QCoro::Task<Result<QString>> upload(UploadRequest, ProgressCallback) override {
        co_return Err{QStringLiteral("no uploads in a pre-check")};
    }
    QCoro::Task<std::optional<VerifyResult>> verify(QString, QString, VerifyInput) override { co_return std::nullopt; }
    QCoro::Task<std::optional<qint64>> freeSpace() override {
        // Counts the question itself, whatever the answer, so a test can show that it was not
        // asked.
        ++m_script->freeAsked;
        std::optional<qint64> answer = m_script->free;
        co_return answer;
    }
    QCoro::Task<> close() override {
        ++m_script->closed;
        co_return;
    }

private:
    Script *m_script;
};

PreflightOptions scripted(Script &script, const QString &spool) {
    PreflightOptions o;
    // Holds the script by reference, so the options must not be used after the script is gone.
    o.transports = [&script](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
        ++script.built;
        // Needs a plan with a record; folder plans are checked without a transport and do not come
        // here.
        return std::make_unique<PlanTransport>(*plan.target(), &script);
    };
    o.spoolRoot = spool;
    return o;
}

PreflightReport run(QList<IngestFile> files, QList<DestinationPlan> plans, PreflightOptions options) {
    return test::runSync(preflight(std::move(files), std::move(plans), std::move(options)));
}

TEST(IngestPreflightTest, SpaceRule) {
    QTemporaryDir dir;
    FreeSpaceHost host;
    Script script;
    const DestinationPlan folder = DestinationPlan::forFolder(dir.path() + "/Photos", QString());
    const DestinationPlan server = DestinationPlan::forTarget(serverTarget("nas", "NAS"), QString(), false);
    struct Case {
        std::optional<qint64> free;
        qint64 need;
        CheckLevel level;
        QString message; // "…" stands for "<free> free, <need> needed"
    };
    // With 1000 needed, 999 free blocks, 1000 to 1049 is enough but warns, and 1050 is the first
    // value that passes without a remark. Unknown free space does not count against a destination.
    const QList<Case> cases = {
        {999, 1000, CheckLevel::blocked, "Not enough space: …"},
        {1000, 1000, CheckLevel::warning, "Nearly full after this: …"},
        {1049, 1000, CheckLevel::warning, "Nearly full after this: …"},
        {1050, 1000, CheckLevel::ok, "…"},
        {5000, 0, CheckLevel::ok, "…"},
        {std::nullopt, 1000, CheckLevel::ok, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.free.value_or(-1));
        // The host and the server report the same value, so one expectation serves both the folder
        // and the record.
        host.free = c.free;
        script.free = c.free;
        // The second file has no known size: it counts towards `files` but adds nothing to
        // `bytes`.
        QList<IngestFile> files = filesOf({c.need, std::nullopt});
        const PreflightReport r = run(files, {folder, server}, scripted(script, dir.path() + "/spool"));
        EXPECT_EQ(r.files, 2);
        EXPECT_EQ(r.bytes, c.need);
        ASSERT_EQ(r.checks.size(), 2);
        const QString text =
            c.free ? formatBytes(*c.free) + " free, " + formatBytes(c.need) + " needed" : QString();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(r.checks[i].level, c.level);
            // Works on a copy, since replace() changes the string in place. Unknown space has no
            // numbers to put in, so its text is set below: "Ready" for a folder, "Connected" for a
            // record.
            QString expected = QString(c.message).replace(QStringLiteral("…"), text);
            if (!c.free)
                expected = i == 0 ? QStringLiteral("Ready") : QStringLiteral("Connected");
            EXPECT_EQ(r.checks[i].message, expected);
        }
        EXPECT_EQ(r.checks[0].plan, folder);
        EXPECT_EQ(r.blocked(), c.level == CheckLevel::blocked);
        // The folder plan takes the files, so none has to wait in the spool.
        EXPECT_FALSE(r.spool.has_value());
    }
    EXPECT_TRUE(host.asked.contains(dir.path() + "/Photos"));
    // A record: tested once, then connected once for its free space; both closed.
    EXPECT_EQ(script.built, 2 * int(cases.size()));
    // Six cases make 12 transports, 12 closes and 6 free-space questions. The folder plan adds
    // none of these.
    EXPECT_EQ(script.closed, script.built);
    EXPECT_EQ(script.freeAsked, int(cases.size()));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/Photos")); // the probe's folder is gone again
}

TEST(IngestPreflightTest, FoldersOnOneDiskShareItsSpace) {
    QTemporaryDir dir;
    FreeSpaceHost host;
    // Either folder alone would need 1000 of 2050 and pass without a remark. Together they need
    // 2000, which fits but is close enough to warn.
    host.free = 2050;
    const QList<DestinationPlan> plans = {DestinationPlan::forFolder(dir.path() + "/a", QString()),
                                          DestinationPlan::forFolder(dir.path() + "/b", QString())};
    const PreflightReport two = run(filesOf({1000}), plans, {});
    ASSERT_EQ(two.checks.size(), 2);
    for (const DestinationCheck &c : two.checks) {
        EXPECT_EQ(c.level, CheckLevel::warning);
        EXPECT_EQ(c.message, "Nearly full after this: " + formatBytes(2050) + " free, " + formatBytes(2000) + " needed");
    }
    // 1500 holds one copy of the file but not two. The pair is blocked, and the first plan alone
    // on the same disk is not.
    host.free = 1500;
    EXPECT_TRUE(run(filesOf({1000}), plans, {}).blocked());
    EXPECT_FALSE(run(filesOf({1000}), {plans[0]}, {}).blocked());
}

TEST(IngestPreflightTest, FolderProbes) {
    QTemporaryDir dir;
    FreeSpaceHost host;
    // 1 TiB, so space does not decide any of the cases below and the level comes from the probe.
    host.free = qint64(1) << 40;
    const QString base = dir.path();

    // Missing nested folders: made, probed, the deepest removed, its new parents kept.
    const DestinationPlan nested = DestinationPlan::forFolder(base + "/new/deeper", QStringLiteral("2025/June"));
    PreflightReport r = run(filesOf({10}), {nested}, {});
    ASSERT_EQ(r.checks.size(), 1);
    EXPECT_EQ(r.checks[0].level, CheckLevel::ok) << r.checks[0].message.toStdString();
    EXPECT_TRUE(QFileInfo(base + "/new/deeper/2025").isDir());
    EXPECT_FALSE(QFileInfo::exists(base + "/new/deeper/2025/June"));

    // An existing folder stays, with no probe file left in it.
    QDir().mkpath(base + "/kept");
    r = run(filesOf({10}), {DestinationPlan::forFolder(base + "/kept", QString())}, {});
    EXPECT_EQ(r.checks[0].level, CheckLevel::ok);
    EXPECT_TRUE(QFileInfo(base + "/kept").isDir());
    // Hidden entries are included, so a probe file with a leading dot would not be missed.
    EXPECT_TRUE(QDir(base + "/kept").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    // The root is probed as the run writes it: "05:01" is "05_01", where a file stands.
    QDir().mkpath(base + "/roots");
    // A regular file stands where the run would have to make its folder.
    QFile blocker(base + "/roots/05_01");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    r = run(filesOf({10}), {DestinationPlan::forFolder(base + "/roots", QStringLiteral("05:01"))}, {});
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    // The message names the folder of the plan, without the root that was added to it.
    EXPECT_TRUE(r.checks[0].message.startsWith("Can’t write to " + base + "/roots: ")) << r.checks[0].message.toStdString();
    // The unconverted name must not be made either; a probe using it would have passed and missed
    // the file in the way.
    EXPECT_FALSE(QFileInfo::exists(base + "/roots/05:01"));

    // A folder whose parent is a regular file: blocked with the system's reason, not a
    // failed check.
    const DestinationPlan underFile = DestinationPlan::forFolder(base + "/roots/05_01/Photos", QStringLiteral("x"));
    r = run(filesOf({10}), {underFile}, {});
    ASSERT_EQ(r.checks.size(), 1);
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    EXPECT_TRUE(r.checks[0].message.startsWith("Can’t write to " + base + "/roots/05_01/Photos: "))
        << r.checks[0].message.toStdString();

    // "../x" stays inside the folder.
    QDir().mkpath(base + "/inside/f");
    // The listing below shows that "f" is still alone in "inside": the probe neither made nor left
    // a folder "x" next to it.
    r = run(filesOf({10}), {DestinationPlan::forFolder(base + "/inside/f", QStringLiteral("../x"))}, {});
    EXPECT_EQ(r.checks[0].level, CheckLevel::ok);
    EXPECT_FALSE(QFileInfo::exists(base + "/inside/x"));
    EXPECT_EQ(QDir(base + "/inside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"f"});

    // A drive that is not plugged in: blocked, nothing made on the system disk.
    QDir().mkpath(base + "/media");
    PreflightOptions o;
    // The mount roots are moved into the temporary folder, so the rule for unplugged drives can be
    // tried without touching the real ones.
    o.mountRoots.media = base + "/media";
    o.mountRoots.runMedia = base + "/run-media";
    o.mountRoots.mnt = base + "/mnt";
    const QString gone = base + "/media/Gone/Photos";
    r = run(filesOf({10}), {DestinationPlan::forFolder(gone, QString())}, o);
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    // "/media/<user>/<drive>" is a mount point too: the deepest place a drive may be.
    EXPECT_EQ(r.checks[0].message.toStdString(), ("Can’t write to " + gone + ": " + gone + " isn’t connected").toStdString());
    // Not even the folder named after the drive is made. If it were, a later run would find an
    // ordinary folder there and fill the system disk.
    EXPECT_FALSE(QFileInfo::exists(base + "/media/Gone"));
}

TEST(IngestPreflightTest, DestinationRecords) {
    QTemporaryDir dir;
    // `free` stays unset in this test, so the host answers with an error and the spool's disk is
    // unknown.
    FreeSpaceHost host;
    const DestinationPlan nas = DestinationPlan::forTarget(serverTarget("nas", "NAS"), QString(), false);

    // Err from the test: its own text, one transport, no free space asked.
    Script refused;
    // The message is expected unchanged, without the "Can’t reach" that a thrown error gets.
    refused.test = [] { return Result<QString>(Err{QStringLiteral("Wrong password for nas.local")}); };
    PreflightReport r = run(filesOf({10}), {nas}, scripted(refused, dir.path()));
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    EXPECT_EQ(r.checks[0].message, "Wrong password for nas.local");
    EXPECT_EQ(refused.built, 1);
    EXPECT_EQ(refused.closed, 1);
    EXPECT_EQ(refused.freeAsked, 0);

    // A test that throws: "Can’t reach <name>: <short(e)>", its transport closed.
    Script throwing;
    // The return type is spelled out because the body just throws; otherwise it would be deduced
    // as void and would not fit the script's function type.
    throwing.test = []() -> Result<QString> {
        throw FileSystemError(QStringLiteral("socket gone"), QStringLiteral("/x"), ECONNRESET);
    };
    r = run(filesOf({10}), {nas}, scripted(throwing, dir.path()));
    EXPECT_EQ(r.checks[0].level, CheckLevel::blocked);
    // The text comes from the error code. Neither "socket gone" nor the path "/x" shows up in it.
    EXPECT_EQ(r.checks[0].message, "Can’t reach NAS: " + QString::fromLocal8Bit(std::strerror(ECONNRESET)));
    EXPECT_EQ(throwing.closed, 1);
    // An exception without a system error code is shown by its what() text.
    Script plain;
    plain.test = []() -> Result<QString> { throw std::runtime_error("bad answer"); };
    r = run(filesOf({10}), {nas}, scripted(plain, dir.path()));
    EXPECT_EQ(r.checks[0].message, "Can’t reach NAS: bad answer");

    // A failing connect for the free space leaves it unknown.
    Script noSecond;
    noSecond.connectResult = Err{QStringLiteral("busy")};
    // Must not be read, as connect() fails first. If it were, the message would hold numbers
    // instead of "Connected".
    noSecond.free = 10;
    r = run(filesOf({10}), {nas}, scripted(noSecond, dir.path()));
    EXPECT_EQ(r.checks[0].level, CheckLevel::ok);
    EXPECT_EQ(r.checks[0].message, "Connected");
    EXPECT_EQ(noSecond.freeAsked, 0);

    // Five plans are all inside their test before any answers.
    Script latch;
    // All five transports share this script, so the latch opens once the fifth test has started.
    // Checking one plan after another would end in "latch never opened".
    latch.waitFor = 5;
    QList<DestinationPlan> five;
    for (int i = 0; i < 5; ++i)
        five.append(DestinationPlan::forTarget(serverTarget(QString::number(i), "S" + QString::number(i)), QString(), false));
    r = run(filesOf({10}), five, scripted(latch, dir.path()));
    ASSERT_EQ(r.checks.size(), 5);
    for (int i = 0; i < 5; ++i) {
        // The checks come back in the order of the plans, even though they ran side by side.
        EXPECT_EQ(r.checks[i].plan, five[i]);
        EXPECT_EQ(r.checks[i].message, "Connected");
    }

    // No plans: no checks, not blocked, no spool warning.
    Script none;
    r = run(filesOf({10}), {}, scripted(none, dir.path()));
    EXPECT_TRUE(r.checks.isEmpty());
    EXPECT_FALSE(r.blocked());
    EXPECT_FALSE(r.spool.has_value());
    // Without plans the factory is not called at all.
    EXPECT_EQ(none.built, 0);
}

TEST(IngestPreflightTest, SpoolDiskWhenNoFolderTakesTheFiles) {
    QTemporaryDir dir;
    FreeSpaceHost host;
    const qint64 mib = qint64(1) << 20;
    const DestinationPlan nas = DestinationPlan::forTarget(serverTarget("nas", "NAS"), QString(), false);
    Script script;
    PreflightOptions o = scripted(script, dir.path() + "/cache/spool"); // not made yet
    // The 100 MiB file does not fit into 64 MiB, which is what brings up the spool entry.
    host.free = 64 * mib;
    PreflightReport r = run(filesOf({100 * mib}), {nas}, o);
    ASSERT_TRUE(r.spool.has_value());
    EXPECT_EQ(r.spool->level, CheckLevel::warning);
    EXPECT_EQ(r.spool->message, "Files wait in the cache folder until uploaded: " + formatBytes(64 * mib) +
                                    " free, " + formatBytes(100 * mib) +
                                    " to pass through; the ingest will pause when it fills");
    // "cache/spool" and "cache" are both missing, so the question climbs to the temporary folder
    // itself.
    EXPECT_EQ(host.asked.last(), dir.path()); // its nearest existing folder
    EXPECT_FALSE(r.blocked());

    // The files alone are not enough; the margin is needed on top. Exactly 100 MiB plus the margin
    // already suffices, so there is no entry.
    host.free = 100 * mib + o.spoolMargin;
    EXPECT_FALSE(run(filesOf({100 * mib}), {nas}, o).spool.has_value());
    // Unknown space gives no warning either.
    host.free.reset();
    EXPECT_FALSE(run(filesOf({100 * mib}), {nas}, o).spool.has_value());

    // Back to the value that warned above, so the missing entry further down can only be due to
    // the added folder plan.
    host.free = 64 * mib;
    // Takes just the factory from fresh options and leaves the spool folder in `o` as it was.
    o.transports = scripted(script, QString()).transports;
    // The folder plan comes second in the list and still keeps the files out of the spool.
    r = run(filesOf({100 * mib}), {nas, DestinationPlan::forFolder(dir.path() + "/f", QString())}, o);
    EXPECT_FALSE(r.spool.has_value());
}

// Folders by path; records each listing and how many ran at once.
class ListingBackend : public ExplorerBackend {
public:
    // A path without an entry makes list() throw, while an entry with an empty list is an empty
    // folder.
    QHash<QString, QList<ExplorerEntry>> folders;
    QStringList listed;
    int inFlight = 0;
    int peak = 0;

    QCoro::Task<QList<ExplorerEntry>> list(QString path, std::shared_ptr<CancelToken>) override {
        listed << path;
        // Raised before the pause and lowered after it, so two listings that overlap would take
        // the peak to 2.
        peak = std::max(peak, ++inFlight);
        QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(1));
        // Gives a second listing the chance to start. Without the pause each call would finish at
        // once and an overlap could not show.
        co_await std::move(pausing);
        --inFlight;
        // value() would return an empty list for an unknown path too, so the two have to be told
        // apart first.
        if (!folders.contains(path))
            throw FileSystemError(QStringLiteral("Could not list the folder"), path, EIO);
        co_return folders.value(path);
    }
    QCoro::Task<QList<ExplorerEntry>> media(std::shared_ptr<CancelToken>) override { co_return {}; }
    QCoro::Task<std::optional<QByteArray>> thumbnail(ExplorerEntry, int) override { co_return std::nullopt; }
    QCoro::Task<> copyFile(ExplorerEntry, QString, CopyProgress, std::shared_ptr<CancelToken>, CopyTap,
                           SourceDigest) override {
        co_return;
    }
};

// Path and name are set separately, because the tests need names that differ from the last part of
// the path, such as ".." for "DCIM/dots".
ExplorerEntry folderEntry(const QString &path, const QString &name) {
    ExplorerEntry e;
    e.path = path;
    e.name = name;
    e.isDir = true;
    return e;
}

// Size and both times may be missing, as not all sources know them.
ExplorerEntry fileEntry(const QString &path, const QString &name, std::optional<qint64> size,
                        std::optional<Timestamp> created, std::optional<Timestamp> modified) {
    ExplorerEntry e;
    e.path = path;
    e.name = name;
    e.size = size;
    e.created = created;
    e.modified = modified;
    return e;
}

TEST(IngestCollectTest, DepthFirstOneListingAtATime) {
    ListingBackend backend;
    // The two times differ, so the expected time shows which of them was taken.
    const Timestamp shot = Timestamp::fromMs(1700000000000);
    const Timestamp saved = Timestamp::fromMs(1700000500000);
    backend.folders["DCIM"] = {folderEntry("DCIM/100", "100"), folderEntry("DCIM/dots", ".."),
                               folderEntry("DCIM/empty", "empty"), fileEntry("DCIM/top.jpg", "top.jpg", 5, shot, saved)};
    backend.folders["DCIM/100"] = {folderEntry("DCIM/100/ab", "a/b"),
                                   fileEntry("DCIM/100/x:1.jpg", "x:1.jpg", 10, std::nullopt, saved)};
    backend.folders["DCIM/100/ab"] = {fileEntry("DCIM/100/ab/deep.mov", "deep.mov", std::nullopt, shot, std::nullopt)};
    backend.folders["DCIM/dots"] = {fileEntry("DCIM/dots/d.jpg", "d.jpg", 1, std::nullopt, std::nullopt)};
    backend.folders["DCIM/empty"] = {};
    backend.folders["blank"] = {fileEntry("blank/b.jpg", "b.jpg", 2, std::nullopt, std::nullopt)};

    // A loose file between no folders, a normal folder, and a folder whose name is just a space.
    const QList<ExplorerEntry> selection = {fileEntry("loose.jpg", "loose.jpg", 3, std::nullopt, saved),
                                            folderEntry("DCIM", "DCIM"), folderEntry("blank", " ")};
    const QList<IngestFile> files = test::runSync(collectFiles(backend, selection));
    // relDir is built from the names, made fit for use as folders: "a/b" becomes "a_b", while ".."
    // and " " become "item". File names are left alone, as "x:1.jpg" shows. The time is the
    // created one if there is one, else the modified one, else none. The loose file has an empty
    // relDir.
    const QList<IngestFile> expected = {
        {"loose.jpg", "", "loose.jpg", 3, saved},
        {"DCIM/100/ab/deep.mov", "DCIM/100/a_b", "deep.mov", std::nullopt, shot},
        {"DCIM/100/x:1.jpg", "DCIM/100", "x:1.jpg", 10, saved},
        {"DCIM/dots/d.jpg", "DCIM/item", "d.jpg", 1, std::nullopt},
        {"DCIM/top.jpg", "DCIM", "top.jpg", 5, shot},
        {"blank/b.jpg", "item", "b.jpg", 2, std::nullopt},
    };
    // ASSERT, since the loop uses one index for both lists.
    ASSERT_EQ(files.size(), expected.size());
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        // Path and folder are compared on their own first, so a failure prints readable text; the
        // whole entry then adds name, size and time.
        EXPECT_EQ(files[i].path.toStdString(), expected[i].path.toStdString());
        EXPECT_EQ(files[i].relDir.toStdString(), expected[i].relDir.toStdString());
        EXPECT_EQ(files[i], expected[i]);
    }
    // A subfolder is finished before its neighbour is opened: "DCIM/100/ab" comes ahead of
    // "DCIM/dots". The empty folder is listed too but yields no file.
    EXPECT_EQ(backend.listed, (QStringList{"DCIM", "DCIM/100", "DCIM/100/ab", "DCIM/dots", "DCIM/empty", "blank"}));
    EXPECT_EQ(backend.peak, 1);

    // A listing error fails the whole collection.
    backend.folders.remove("DCIM/dots");
    // "DCIM/dots" now throws in the middle of the walk. The files found before it are not handed
    // back as a partial result.
    EXPECT_THROW(test::runSync(collectFiles(backend, selection)), FileSystemError);
}

} // namespace
