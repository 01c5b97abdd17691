// Copies checked again after real ingests (folders on disk, and remote destinations
// kept in folders whose checks answer as told), and folders checked against their
// "checksums.b3" as the b3sum tool wrote it.

#include "app/core/log.h"
#include "app/services/ingest/checksum_file.h"
#include "app/services/ingest/ingest_reverify.h"

#include "ingest_rig.h"
#include "mv_test/b3sum.h"
#include "mv_test/log_lines.h"

#include "mv_test/tool_output.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::ingest;
using test::runSync;

namespace {

// Runs the two kinds of re-check against real files: reverifyJob on the copies of an ingest, and
// verifyFolder on a folder with a "checksums.b3". ReverifyTest first ingests through the rig's
// controller, then damages copies or changes rig.script, and checks the job as reloaded from the
// store, so a check sees what earlier runs saved. The remotes share rig.script, so an answer has
// to be set before a check and put back before the next resume. FolderCheckTest needs no ingest:
// it writes files, lists them with the b3sum tool and counts which files get hashed.
void overwrite(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// Flips one byte in the middle, keeping the size.
void flipByte(const QString &path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    // For a file of 256 KiB this is offset 131072. The file must not be empty: there would be no
    // byte to read, and putChar would make it one byte longer.
    const qint64 at = f.size() / 2;
    f.seek(at);
    char c = 0;
    f.getChar(&c);
    // getChar moved the position on by one, so without this second seek the next byte would be
    // overwritten instead.
    f.seek(at);
    // XOR with a non-zero value is sure to change the byte. As the size stays the same, only a
    // digest can notice it.
    f.putChar(char(c ^ 0x5a));
}

// Fixture for checks of an ingest's copies. GoogleTest builds a new one for each test, so stores,
// folders and scripted answers do not carry over.
class ReverifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.tmp.isValid());
        // The log is shared by the whole process; clearing it keeps lines of earlier tests out of
        // the messages a test looks for.
        Log::instance().clear();
    }

    // The engine of the rig's controller is not needed: runs go through the controller
    // (its transports), checks straight through reverifyJob with the same transports.
    ingest::TransportFactory transports() {
        // Folder plans get the engine's own transport. Other plans must have a target, which is
        // dereferenced here, and get a remote kept under rig.remoteRoot. It is handed a pointer to
        // rig.script and not a copy, so the rig must outlive it.
        return [this](const DestinationPlan &plan) -> std::unique_ptr<Transport> {
            if (plan.folder())
                return IngestEngine::defaultTransport(plan);
            return std::make_unique<test::ScriptedRemote>(*plan.target(), rig.remoteRoot, &rig.script);
        };
    }

    ReverifyResult reverify(const QString &jobId, const QList<DestinationPlan> &plans,
                            QList<std::pair<int, int>> *progress = nullptr) {
        // The job is loaded anew on every call, so a second check starts from the states the first
        // one saved. runSync waits for the result, which keeps the caller's `progress` list alive
        // while the callback may use it; with a null pointer the counts are dropped.
        return runSync(reverifyJob(rig.load(jobId), plans, *rig.store,
                                   [progress](int done, int total) {
                                       if (progress)
                                           progress->append({done, total});
                                   },
                                   transports(), rig.clock));
    }

    test::IngestRig rig;
};

// Per destination one copy deleted, one changed, one kept; "Retry failed" rewrites
// them and the next check is clean.
TEST_F(ReverifyTest, MissingAndChangedCopiesBecomeFailuresAgain) {
    const QList<IngestFile> files = rig.makeCard(3, 256 * 1024);
    const QString a = rig.tmp.filePath("a");
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas"))};
    // The order of the plans matters below, since the problems are expected folder first, then
    // remote.
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(a, QString()),
                                       DestinationPlan::forTarget(rig.targets[0], QString(), false)};
    const QString jobId = rig.ingest(files, plans);
    const QString nas = rig.remoteRoot + "/nas/";
    // Two copies are damaged at each destination. File 0 in the folder and file 1 at the remote
    // stay good, which gives the 2 ok of 6.
    ASSERT_TRUE(QFile::remove(a + "/" + files[1].path));
    flipByte(a + "/" + files[2].path);
    flipByte(nas + files[0].path);
    ASSERT_TRUE(QFile::remove(nas + files[2].path));

    QList<std::pair<int, int>> progress;
    const ReverifyResult r = reverify(jobId, plans, &progress);
    // The count runs on across both destinations, 3 files × 2 = 6, and moves on for missing and
    // changed copies too.
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    EXPECT_EQ(r.checked, 6);
    EXPECT_EQ(r.ok, 2);
    EXPECT_EQ(r.unchecked, 0);
    const QString changed = QStringLiteral("Changed since it was copied (blake3 differs)");
    // Problems come by destination and then by file. A folder is named by its path, a remote by
    // its target's name.
    EXPECT_EQ(r.problems, (QList<ReportFailure>{{files[1].name, a, "Missing"},
                                                {files[2].name, a, changed},
                                                {files[0].name, "nas", changed},
                                                {files[2].name, "nas", "Missing"}}));
    // Reads the job back from the store, to show that the check saved its findings and did not
    // just return them.
    const SavedIngest saved = rig.load(jobId);
    EXPECT_EQ(saved.items.value({1, plans[0].id()}).state, ItemState::failed);
    EXPECT_EQ(saved.items.value({1, plans[0].id()}).error, QStringLiteral("Missing"));
    EXPECT_EQ(saved.items.value({2, plans[0].id()}).error, changed);
    EXPECT_EQ(saved.items.value({0, plans[0].id()}).state, ItemState::done);
    EXPECT_EQ(saved.items.value({0, plans[0].id()}).verifiedAt, rig.clock.now());
    EXPECT_TRUE(test::logMessages(QStringLiteral("ingest"), LogLevel::info)
                    .contains(QStringLiteral("re-verified EOS_DIGITAL: 2 ok, 4 problems, 0 unchecked")));

    // Resuming works from the failed states the check has just saved, and afterwards all six
    // copies match.
    runSync(rig.controller().resume(jobId));
    const ReverifyResult again = reverify(jobId, plans);
    EXPECT_EQ(again.ok, 6);
    EXPECT_TRUE(again.problems.isEmpty());
}

// What each kind of answer from a destination makes of a copy.
TEST_F(ReverifyTest, AnswersOfTheDestination) {
    const QList<IngestFile> files = rig.makeCard(2, 64 * 1024);
    rig.targets = {test::namedTarget(TargetKind::s3, QStringLiteral("bucket"))};
    const DestinationPlan remote = DestinationPlan::forTarget(rig.targets[0], QString(), false);
    // The same target and subfolder as `remote`, apart from the size-only flag. The size row
    // checks with this plan but looks up the item by remote.id(), so it relies on both plans
    // having the same id.
    const DestinationPlan sizeOnly = DestinationPlan::forTarget(rig.targets[0], QString(), true);
    const QString jobId = rig.ingest(files, {remote});
    const QString copy = rig.remoteRoot + "/bucket/" + files[1].path;

    struct Row {
        const char *name;
        test::RemoteScript::Check check;
        bool sizeOnlyPlan;
        bool grow; // the copy gets longer first
        int ok;
        int unchecked;
        QString why; // of the second copy; empty: no problem
    };
    const QList<Row> rows{
        {"cannot check", test::RemoteScript::Check::none, false, false, 0, 2, {}},
        {"HTTP 404", test::RemoteScript::Check::missing404, false, false, 0, 0, "Missing"},
        {"not ok, nothing found", test::RemoteScript::Check::notOkNoDetail, false, false, 0, 0, "Missing"},
        {"size only, size changed", test::RemoteScript::Check::real, true, true, 1, 0,
         "Changed since it was copied (size differs)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        runSync(rig.controller().resume(jobId)); // every copy good again
        if (row.grow)
            overwrite(copy, QByteArray(70 * 1024, 'x'));
        // Taken after the resume and before the check, so a difference can only come from the
        // check itself.
        const SavedIngest before = rig.load(jobId);
        rig.script.check = row.check;
        const ReverifyResult r = reverify(jobId, {row.sizeOnlyPlan ? sizeOnly : remote});
        // Back to real answers before the next row, whose resume uses the same script.
        rig.script.check = test::RemoteScript::Check::real;
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_EQ(r.unchecked, row.unchecked);
        // Each of the two copies counts either as checked or as unchecked: 0 + 2 when the remote
        // cannot check, 2 + 0 in the other rows.
        EXPECT_EQ(r.checked + r.unchecked, 2);
        if (row.why.isEmpty()) {
            EXPECT_TRUE(r.problems.isEmpty());
            EXPECT_EQ(rig.load(jobId).items, before.items) << "unchecked items stay as they were";
        } else {
            ASSERT_FALSE(r.problems.isEmpty());
            // Where both copies are missing, the second file's problem is the last one; where only
            // the second copy grew, it is the only one. Taking the last fits both cases.
            EXPECT_EQ(r.problems.last().file, files[1].name);
            EXPECT_EQ(r.problems.last().why, row.why);
            EXPECT_EQ(rig.load(jobId).items.value({1, remote.id()}).state, ItemState::failed);
        }
    }
    {
        SCOPED_TRACE("the server refuses the connection");
        runSync(rig.controller().resume(jobId));
        const SavedIngest before = rig.load(jobId);
        // A refused connection does not make the check throw. Both copies count as unchecked and
        // their items stay as they were, unlike a copy the server reports as missing.
        rig.script.refuseConnect = true;
        const ReverifyResult r = reverify(jobId, {remote});
        rig.script.refuseConnect = false;
        EXPECT_EQ(r.checked, 0);
        EXPECT_EQ(r.unchecked, 2);
        EXPECT_EQ(rig.load(jobId).items, before.items);
    }
}

// Listing sizes that were unknown: the run stored the bytes hashed, and the copies
// check as they are.
TEST_F(ReverifyTest, UnknownListingSizesCheckAgainstTheBytesRead) {
    QList<IngestFile> files = rig.makeCard(4, 128 * 1024);
    for (IngestFile &f : files)
        f.size = std::nullopt;
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas"))};
    // The remote is compared by size only, so it can match only if the saved job has a size that
    // the listing did not give.
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(rig.tmp.filePath("a"), QString()),
                                       DestinationPlan::forTarget(rig.targets[0], QString(), true)};
    const QString jobId = rig.ingest(files, plans);
    const ReverifyResult r = reverify(jobId, plans);
    // Four files at two destinations.
    EXPECT_EQ(r.ok, 8);
    EXPECT_TRUE(r.problems.isEmpty());
}

// A second ingest of the same card finds every copy identical: nothing to check.
TEST_F(ReverifyTest, CopiesSkippedAsIdenticalAreNotChecked) {
    const QList<IngestFile> files = rig.makeCard(3);
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(rig.tmp.filePath("a"), QString())};
    rig.ingest(files, plans);
    IngestStartRequest again;
    // With this rule the second run leaves a copy in place when it is the same, which gives the
    // skipped items the test needs.
    again.conflict = ConflictRule::skipIfSame;
    again.destinations = plans;
    again.files = files;
    again.keepStructure = true;
    again.source = rig.cardSource(rig.backend());
    runSync(rig.controller().start(again));
    const QString second = rig.controller().state()->progress->jobId;
    // Checks the precondition: a single copied item would give the re-check something to do.
    for (const IngestItemRecord &item : rig.load(second).items)
        ASSERT_EQ(item.state, ItemState::skipped);
    QList<std::pair<int, int>> progress;
    const ReverifyResult r = reverify(second, plans, &progress);
    // Skipped copies appear in no count at all, not even as unchecked, and progress is not
    // reported for them.
    EXPECT_EQ(r, ReverifyResult{});
    EXPECT_TRUE(progress.isEmpty());
}

// Fixture for checking a folder against its list. SetUp leaves five files in two subfolders with a
// matching "checksums.b3"; a test then changes the files or the list and calls `check`.
class FolderCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        m_folder = m_tmp.filePath("shoot");
        // Files 0, 2 and 4 go to d0, files 1 and 3 to d1. Sizes run from 40000 to 43988 bytes, and
        // each file has its own seed.
        for (int i = 0; i < 5; ++i)
            test::writeRandomFile(m_folder + QStringLiteral("/d%1/IMG_%2.JPG").arg(i % 2).arg(i), 40'000 + i * 997,
                                  quint32(i + 7));
        // The list as b3sum writes it, from inside the folder.
        QStringList args;
        for (int i = 0; i < 5; ++i)
            args << QStringLiteral("d%1/IMG_%2.JPG").arg(i % 2).arg(i);
        // b3sum runs inside the folder, so the list holds relative paths such as "d0/IMG_0.JPG".
        m_list = test::toolOutput(QStringLiteral("b3sum"), args, {}, m_folder);
        // One line for each file. If the tool did not deliver them, the test stops here and not at
        // a confusing count later.
        ASSERT_EQ(m_list.count('\n'), 5);
        writeList(m_list);
    }
    void writeList(const QByteArray &text) { overwrite(m_folder + "/checksums.b3", text); }

    // Calls verifyFolder with a hasher that notes each path it is asked for. m_hashed and
    // m_progress are not cleared, so they add up over several calls in one test.
    FolderCheck check(std::shared_ptr<CancelToken> token = {}) {
        return runSync(verifyFolder(
            m_folder,
            [this, token](int done, int total) {
                // Cancelling from inside the progress callback fixes the moment exactly, after
                // `cancelAfter` files, with no timing involved.
                m_progress.append({done, total});
                if (token && done == cancelAfter)
                    token->cancel();
            },
            token, [this](QString path) -> QCoro::Task<QString> {
                // Noted before the hashing starts, so a path shows up even if reading it fails.
                // The path is taken by value because the coroutine may suspend, and a reference
                // could dangle by then.
                m_hashed.append(path);
                QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(path);
                const Blake3FileHash h = co_await std::move(hashing);
                co_return h.digest.hex();
            }));
    }

    QTemporaryDir m_tmp;
    QString m_folder;
    QByteArray m_list;
    QStringList m_hashed;
    QList<std::pair<int, int>> m_progress;
    // No count reported equals -1, so a token alone cancels nothing until a test sets this.
    int cancelAfter = -1;
};

TEST_F(FolderCheckTest, CleanChangedAndMissing) {
    FolderCheck c = check();
    EXPECT_TRUE(c.clean());
    EXPECT_EQ(c.ok, 5);
    EXPECT_EQ(m_progress.last(), std::make_pair(5, 5));

    flipByte(m_folder + "/d0/IMG_2.JPG");
    ASSERT_TRUE(QFile::remove(m_folder + "/d1/IMG_3.JPG"));
    c = check();
    // One file changed and one is gone, so three of five match. Both are reported by the path in
    // the list, not by their full path.
    EXPECT_FALSE(c.clean());
    EXPECT_EQ(c.ok, 3);
    EXPECT_EQ(c.changed, QStringList{"d0/IMG_2.JPG"});
    EXPECT_EQ(c.missing, QStringList{"d1/IMG_3.JPG"});
}

TEST_F(FolderCheckTest, ListedTwiceHashedOnceAndOutsidePathsNeverOpened) {
    const QByteArray first = m_list.left(m_list.indexOf('\n') + 1);
    const QByteArray digest = first.left(64);
    // Eight lines in all: the five good ones, the first repeated, and two paths that lead out of
    // the folder.
    writeList(m_list + first + digest + "  ../x.jpg\n" + digest + "  /etc/hostname\n");
    // The file really exists beside the folder. It is still reported as missing, which shows that
    // the path was refused and not just looked up in vain.
    test::writeIntruder(m_tmp.filePath("x.jpg"), "outside");
    const FolderCheck c = check();
    EXPECT_EQ(c.ok, 5);
    EXPECT_EQ(m_hashed.size(), 5) << "the repeated line is one entry";
    // The canonical path is needed because the temporary folder may be reached through a symbolic
    // link. The closing slash keeps a sibling whose name merely starts with "shoot" from passing.
    for (const QString &path : m_hashed)
        EXPECT_TRUE(path.startsWith(QDir(m_folder).canonicalPath() + "/")) << path.toStdString();
    QStringList missing = c.missing;
    missing.sort();
    EXPECT_EQ(missing, (QStringList{"../x.jpg", "/etc/hostname"}));
}

// Names b3sum lists as they are (control characters, blanks at either end) or escaped
// (a backslash, a line feed): every such file is found and checked, none "missing".
TEST_F(FolderCheckTest, OddNamesInAListTheB3sumToolWroteAreChecked) {
    const QStringList names{QStringLiteral("tab\there.JPG"), QStringLiteral("trailing blank.JPG "),
                            QStringLiteral(" leading blank.JPG"), QStringLiteral("carriage\rreturn.JPG"),
                            QStringLiteral("bell\a.JPG"), QStringLiteral("back\\slash.JPG"),
                            QStringLiteral("line\nfeed.JPG"), QStringLiteral("d0/IMG_0.JPG")};
    // The last name is left out because SetUp already wrote d0/IMG_0.JPG.
    for (int i = 0; i < names.size() - 1; ++i)
        test::writeRandomFile(m_folder + "/" + names[i], 1000 + i, quint32(70 + i));
    // "--" ends the options, so everything after it is taken as a file name.
    const test::ToolRun listed = test::runTool(QStringLiteral("b3sum"), QStringList{QStringLiteral("--")} + names, {}, m_folder);
    ASSERT_TRUE(listed.ok()) << listed.why(QStringLiteral("b3sum")).toStdString();
    // The new list replaces the one from SetUp. The other four files of SetUp are still on disk
    // but no longer listed, so only these eight names count.
    writeList(listed.out);

    FolderCheck c = check();
    EXPECT_TRUE(c.missing.isEmpty()) << c.missing.join(", ").toStdString();
    EXPECT_TRUE(c.changed.isEmpty()) << c.changed.join(", ").toStdString();
    EXPECT_EQ(c.ok, names.size());

    // This name ends in a blank, and it must be reported with the blank still there. The other
    // seven files still match.
    flipByte(m_folder + "/" + names[1]);
    c = check();
    EXPECT_EQ(c.changed, QStringList{names[1]});
    EXPECT_EQ(c.ok, names.size() - 1);
}

TEST_F(FolderCheckTest, CancelStopsBetweenFiles) {
    auto token = CancelToken::create();
    // The token is cancelled when the second file is reported, so the check must throw before it
    // hashes the third.
    cancelAfter = 2;
    EXPECT_THROW(check(token), CopyCancelled);
    EXPECT_EQ(m_hashed.size(), 2);
}

TEST_F(FolderCheckTest, AMissingListIsAnError) {
    ASSERT_TRUE(QFile::remove(m_folder + "/checksums.b3"));
    // A missing list has to throw: an empty result would count as clean and read as "Everything
    // matches".
    EXPECT_THROW(check(), FileSystemError);
}

} // namespace
