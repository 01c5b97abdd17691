// The ingest controller on a real store and real runs: who may start when, what the
// state shows, resume, discard with what it leaves on disk, re-verification through
// the controller, the providers it refreshes and the start-up sweep.

#include "app/core/log.h"
#include "app/core/no_replace.h"
#include "app/services/ingest/ingest_leftovers.h"

#include "ingest_rig.h"
#include "mv_test/log_lines.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace mv;
using namespace mv::ingest;
using namespace std::chrono_literals;
using test::Latch;
using test::runSync;

namespace {

// Collects each launched task's end.
struct Running {
    // Set after success and after failure alike, so a test that waits for it never hangs on a task
    // that threw.
    bool done = false;
    // Stays null when the task returned normally. It is only stored, never rethrown, so a test
    // that cares has to look at it, as the re-check case in BusyRefusesEveryOtherRun does.
    std::exception_ptr error;
};

// Both parameters are taken by value: the coroutine frame then owns the task and a share of the
// record, and neither depends on go(), which returns while the task may still be suspended.
QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<Running> running) {
    try {
        co_await std::move(task);
    } catch (...) {
        // Catching here keeps the exception inside the wrapper, and control goes on to the line
        // that sets done.
        running->error = std::current_exception();
    }
    running->done = true;
}

// Starts a task without waiting for it, so that a test can act while it runs. The task runs up to
// its first suspension inside this call; after that it needs the event loop, which waitFor turns
// until done is set.
std::shared_ptr<Running> go(QCoro::Task<> task) {
    auto running = std::make_shared<Running>();
    launch(track(std::move(task), running));
    return running;
}

// Turns the value-returning reverify task into the plain Task<> that go() accepts. The result is
// written through a raw pointer, so the caller's variable has to live until the task has ended.
QCoro::Task<> ignoreResult(QCoro::Task<std::optional<ReverifyResult>> task, std::optional<ReverifyResult> *out) {
    *out = co_await std::move(task);
}

// Oldest first.
QList<LogEntry> warnings(const QString &tag) {
    // Prepending reverses the order in which the log hands out its entries, so last() on the
    // result is the latest warning; several tests rely on that.
    QList<LogEntry> out;
    for (const LogEntry &e : Log::instance().entries())
        if (e.level == LogLevel::warn && e.tag == tag)
            out.prepend(e);
    return out;
}

// Writes to the database behind the store's back, to set up states the store itself would not
// produce. The statement and its values are taken by value, as they have to survive the wait for
// the database to open.
QCoro::Task<> sqlExecute(AppDatabase *database, QString statement, sql::Values args) {
    QCoro::Task<std::shared_ptr<sql::Database>> opening = database->db();
    const std::shared_ptr<sql::Database> db = co_await std::move(opening);
    QCoro::Task<> running = db->execute(std::move(statement), std::move(args));
    co_await std::move(running);
}

// The 60 seconds are a ceiling, not a delay: the events are processed until the condition holds.
// Callers assert on the result, so a run that hangs fails the test instead of blocking it.
bool waitFor(const std::function<bool()> &condition) { return test::processEventsUntil(condition, 60s); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own rig and
// none sees the jobs or files of another.
class IngestControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its temporary folder.
        ASSERT_TRUE(rig.tmp.isValid());
        // The log is one instance for the whole process. Without this, warnings from an earlier
        // test would turn up in the results of warnings().
        Log::instance().clear();
    }
    IngestController &ctl() { return rig.controller(); }
    QString folder(const QString &name) { return rig.tmp.filePath(name); }

    test::IngestRig rig;
};

// Start fills the job from the source; "Starting…" shows until the first snapshot.
TEST_F(IngestControllerTest, StartRecordsTheSourceAndShowsStartingThenSnapshots) {
    const QList<IngestFile> files = rig.makeCard(3);
    // While the gate is closed the backend holds its reads, so the run cannot finish before the
    // checks on its first state are through.
    Latch gate;
    auto backend = rig.backend();
    backend->gate = &gate;
    IngestStartRequest request;
    request.destinations = {DestinationPlan::forFolder(folder("out"), QString())};
    request.files = files;
    request.keepStructure = true;
    request.source = rig.cardSource(backend);
    QList<IngestState> seen;
    // Connected before start, so the first entry is the "Starting…" state and the second is
    // whatever replaced it. The states are copied, as the controller's own one moves on.
    QObject::connect(&ctl(), &ProviderBase::changed, [&] {
        if (ctl().state())
            seen.append(*ctl().state());
    });
    // No event is processed between this call and the checks below: start has to set busy and its
    // first state before it suspends for the first time.
    auto run = go(ctl().start(request));
    ASSERT_TRUE(ctl().busy());
    ASSERT_TRUE(ctl().state().has_value());
    EXPECT_EQ(ctl().state()->message, QStringLiteral("Starting…"));
    EXPECT_EQ(ctl().state()->sourceId, request.source.id);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return run->done; }));
    EXPECT_FALSE(ctl().busy());
    // Two entries are the least that allow the look at seen[1] below.
    ASSERT_GE(seen.size(), 2);
    EXPECT_TRUE(seen[1].progress.has_value()) << "the first snapshot replaces the message";
    EXPECT_FALSE(seen[1].message.has_value());
    EXPECT_EQ(seen.last().sourceId, request.source.id);
    ASSERT_TRUE(ctl().state()->progress->finished);

    const QString jobId = ctl().state()->progress->jobId;
    // The pattern of a random (version 4) UUID: the third group opens with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(jobId)
                    .hasMatch())
        << jobId.toStdString();
    // Read back from the store rather than from the state, which shows that the source was
    // recorded and not merely displayed.
    const SavedIngest saved = rig.load(jobId);
    EXPECT_EQ(saved.record.sourceKey, request.source.ref->key());
    EXPECT_EQ(saved.record.sourceName, QStringLiteral("EOS_DIGITAL"));
    EXPECT_EQ(saved.record.sourceInfo.keys(), (QStringList{"camera", "card"}));
    EXPECT_EQ(saved.record.sourceInfo.value("camera"), QStringLiteral("Canon"));
    EXPECT_EQ(saved.record.sourceInfo.value("card"), QStringLiteral("EOS_DIGITAL"));

    // A source without a reference is keyed by its id; a camera gets no card.
    ExplorerSource camera = rig.cardSource(rig.backend());
    camera.ref.reset();
    camera.kind = SourceKind::camera;
    camera.id = QStringLiteral("cam:1");
    request.source = camera;
    request.destinations = {DestinationPlan::forFolder(folder("out2"), QString())};
    // runSync returns once the run has ended, so the progress read next belongs to this second job
    // and not to the first.
    runSync(ctl().start(request));
    const SavedIngest second = rig.load(ctl().state()->progress->jobId);
    EXPECT_EQ(second.record.sourceKey, QStringLiteral("cam:1"));
    EXPECT_EQ(second.record.sourceInfo.keys(), QStringList{"camera"});
}

// Who is refused while something runs, and in the window before a resume or a
// re-verification shows its own state.
TEST_F(IngestControllerTest, BusyRefusesEveryOtherRun) {
    const QList<IngestFile> files = rig.makeCard(2);
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas"))};
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(folder("out"), QString()),
                                       DestinationPlan::forTarget(rig.targets[0], QString(), false)};
    // A finished, stored job. The resume and reverify calls below name it, so when they are
    // refused the reason is the other run and not an unknown id.
    const QString done = rig.ingest(files, plans);
    ASSERT_FALSE(done.isEmpty());
    // The number of engines built is the measure used throughout this test: a refused call must
    // not raise it.
    ASSERT_EQ(ctl().enginesBuilt(), 1);

    {
        SCOPED_TRACE("cancel and dismiss with nothing running");
        // A rig of its own, because this test's controller already shows the state of the ingest
        // above and could not prove that the state stays empty.
        test::IngestRig fresh;
        fresh.controller().cancel();
        fresh.controller().dismiss();
        EXPECT_FALSE(fresh.controller().state().has_value());
    }
    {
        SCOPED_TRACE("a source without backend");
        IngestStartRequest request;
        request.destinations = plans;
        request.files = files;
        request.source = rig.cardSource(nullptr);
        // The snapshot is a handle to the state, so comparing handles is stricter than comparing
        // contents: even replacing the state by an equal one would fail.
        const auto before = ctl().snapshot();
        runSync(ctl().start(request));
        EXPECT_EQ(ctl().snapshot(), before) << "nothing changes";
        EXPECT_EQ(ctl().enginesBuilt(), 1);
    }

    // Captured by reference in refusedAll, so the source assigned to it later is the one the
    // refused start gets.
    IngestStartRequest other;
    other.destinations = {DestinationPlan::forFolder(folder("other"), QString())};
    other.files = files;
    other.source = rig.cardSource(rig.backend());
    // Calls start, resume, reverify and dismiss while something else runs and expects no new
    // engine and no change in what is shown. For the progress it compares only whether there is
    // one, which leaves the running job free to publish newer numbers.
    const auto refusedAll = [&](const char *during) {
        SCOPED_TRACE(during);
        const int engines = ctl().enginesBuilt();
        const auto before = ctl().snapshot();
        runSync(ctl().start(other));
        runSync(ctl().resume(done));
        // A refused re-verification answers with an empty optional; one that ran but reached
        // nothing answers with a result whose checked count is 0.
        EXPECT_FALSE(runSync(ctl().reverify(done)).has_value());
        ctl().dismiss();
        EXPECT_EQ(ctl().enginesBuilt(), engines);
        if (*before) {
            ASSERT_TRUE(ctl().state().has_value());
            EXPECT_EQ(ctl().state()->message, (*before)->message);
            EXPECT_EQ(ctl().state()->recheck, (*before)->recheck);
            EXPECT_EQ(bool(ctl().state()->progress), bool((*before)->progress));
        }
    };
    {
        Latch gate;
        auto backend = rig.backend();
        backend->gate = &gate;
        other.source = rig.cardSource(backend);
        auto run = go(ctl().start(other));
        // A waiter on the gate proves that the run has got as far as reading, and it stays there
        // until the gate opens. Without this wait the refusals could be tried too early.
        ASSERT_TRUE(waitFor([&] { return gate.waiting() > 0; }));
        refusedAll("during a run");
        gate.open();
        ASSERT_TRUE(waitFor([&] { return run->done; }));
        EXPECT_FALSE(ctl().busy());
    }
    {
        Latch gate;
        // Holds the re-check in the middle of verifying, as the read gate does for a run.
        rig.script.verifyGate = &gate;
        std::optional<ReverifyResult> result;
        // Nothing has been waited for yet when this returns; result is filled only once the task
        // has ended, and is read after done.
        auto check = go(ignoreResult(ctl().reverify(done), &result));
        ASSERT_TRUE(waitFor([&] { return gate.waiting() > 0; }));
        ASSERT_TRUE(ctl().state()->recheck.has_value());
        refusedAll("during a re-check");
        gate.open();
        ASSERT_TRUE(waitFor([&] { return check->done; }));
        EXPECT_FALSE(check->error);
        ASSERT_TRUE(result.has_value());
        // Two files at two destinations, the folder and the nas target, make four copies.
        EXPECT_EQ(result->ok, 4);
        // The script belongs to the rig and outlives this block, while the gate does not. Left in
        // place, the pointer would dangle for the re-verification further down.
        rig.script.verifyGate = nullptr;
    }
    {
        SCOPED_TRACE("two resumes in one turn");
        const int engines = ctl().enginesBuilt();
        // Both calls are made without an event in between, so the second one arrives before the
        // first has loaded its job or shown a state. The first has to claim the controller at
        // once.
        auto first = go(ctl().resume(done));
        auto second = go(ctl().resume(done));
        ASSERT_TRUE(waitFor([&] { return first->done && second->done; }));
        // One engine more, not two: the second resume was turned away and still ended normally.
        EXPECT_EQ(ctl().enginesBuilt(), engines + 1);
    }
    {
        SCOPED_TRACE("resume then reverify in one turn");
        auto first = go(ctl().resume(done));
        // Starts out holding a value, so that finding it empty afterwards proves reverify wrote an
        // empty answer. An optional that was empty from the start would pass even if nothing had
        // been written.
        std::optional<ReverifyResult> result{ReverifyResult{}};
        auto second = go(ignoreResult(ctl().reverify(done), &result));
        ASSERT_TRUE(waitFor([&] { return first->done && second->done; }));
        EXPECT_FALSE(result.has_value()) << "reverify answers nothing";
    }
}

// Resume: an unknown job does nothing; without a readable source the run goes on
// without backend; one destination is passed on unchanged.
TEST_F(IngestControllerTest, ResumeFindsItsSourceOrRunsWithout) {
    const QList<IngestFile> files = rig.makeCard(3);
    // The store holds no job at all at this point, and the controller has shown nothing yet, so
    // both counters can be compared with their untouched values.
    runSync(ctl().resume(QStringLiteral("no-such-job")));
    EXPECT_EQ(ctl().enginesBuilt(), 0);
    EXPECT_FALSE(ctl().state().has_value());

    // A run cancelled before any file was read leaves every file to do.
    Latch gate;
    auto held = rig.backend();
    held->gate = &gate;
    IngestStartRequest request;
    request.destinations = {DestinationPlan::forFolder(folder("a"), QString()),
                            DestinationPlan::forFolder(folder("b"), QString(), 1)};
    request.files = files;
    request.keepStructure = true;
    request.source = rig.cardSource(held);
    auto run = go(ctl().start(request));
    ASSERT_TRUE(waitFor([&] { return gate.waiting() > 0; }));
    // The order matters: cancelled while the reads are still held, the run has nothing copied when
    // the gate opens. Opened first, it might finish some files and leave fewer for the resumes
    // below.
    ctl().cancel();
    gate.open();
    ASSERT_TRUE(waitFor([&] { return run->done; }));
    const QString jobId = ctl().state()->progress->jobId;
    ASSERT_TRUE(ctl().state()->progress->cancelled);

    {
        SCOPED_TRACE("no live source with the key");
        // Readable, but under another key. Resume looks for the key stored with the job and must
        // not settle for whatever source is plugged in.
        ExplorerSource other = rig.cardSource(rig.backend(), QStringLiteral("vol:OTHER"));
        rig.setSources({other});
        runSync(ctl().resume(jobId));
        ASSERT_TRUE(ctl().state()->progress.has_value());
        // An empty source id shows that the run went on without any source.
        EXPECT_FALSE(ctl().state()->sourceId.has_value());
        // Nothing had been copied before, so without a source each of the three files fails in the
        // first lane.
        EXPECT_EQ(ctl().state()->progress->lanes[0].failed, files.size());
    }
    {
        SCOPED_TRACE("the source has a note");
        ExplorerSource locked = rig.cardSource(rig.backend());
        // The key matches and there is a backend, yet a note marks the source as not readable, so
        // resume treats it as if it were absent.
        locked.note = QStringLiteral("Locked");
        rig.setSources({locked});
        // The items that failed in the resume before are taken up again, which is why the count of
        // failures is once more the full number of files.
        runSync(ctl().resume(jobId));
        ASSERT_TRUE(ctl().state()->progress.has_value());
        EXPECT_FALSE(ctl().state()->sourceId.has_value());
        EXPECT_GT(ctl().state()->progress->failed(), 0) << "files still to read fail";
        EXPECT_EQ(ctl().state()->progress->lanes[0].failed, files.size());
    }
    {
        SCOPED_TRACE("the source is back; only the second folder");
        // A fresh backend, so its read counter starts at zero and counts this resume alone.
        auto backend = rig.backend();
        ExplorerSource card = rig.cardSource(backend);
        // Two sources share the key and the first has no backend. Resume has to pass over it and
        // find the readable one behind it.
        rig.setSources({rig.cardSource(nullptr), card});
        // Built without the third argument the job's plan had, and still the id of the same
        // destination: the id does not depend on that argument.
        const QString bId = DestinationPlan::forFolder(folder("b"), QString()).id();
        runSync(ctl().resume(jobId, bId));
        EXPECT_EQ(ctl().state()->sourceId, card.id);
        // One read for each of the three files; the first folder, which also lacks them, causes
        // none.
        EXPECT_EQ(backend->reads, files.size());
        const SavedIngest saved = rig.load(jobId);
        for (int i = 0; i < files.size(); ++i) {
            // Items are keyed by the file's index and the destination's id, so each file has one
            // record per destination.
            EXPECT_EQ(saved.items.value({i, bId}).state, ItemState::done);
            EXPECT_EQ(saved.items.value({i, request.destinations[0].id()}).state, ItemState::failed)
                << "the other destination was left alone";
        }
    }
}

// Discard: aborts each pending upload once, tolerates a failing abort, removes the
// job's spool and partials (a locked one stays), and refuses the running job.
TEST_F(IngestControllerTest, DiscardAbortsUploadsAndClearsWhatTheJobLeft) {
    const QList<IngestFile> files = rig.makeCard(3);
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas")),
                   test::namedTarget(TargetKind::webdav, QStringLiteral("dav"))};
    const QList<DestinationPlan> remotes{DestinationPlan::forTarget(rig.targets[0], QString(), false),
                                         DestinationPlan::forTarget(rig.targets[1], QString(), false)};
    const QString jobId = rig.ingest(files, remotes);
    ASSERT_FALSE(jobId.isEmpty());
    const QString spool = IngestEngine::spoolFolder(rig.spoolRoot, jobId);

    {
        SCOPED_TRACE("no resume tokens");
        // A second job that finished cleanly and holds no tokens, so its discard has nothing to
        // abort and needs no connection.
        const QString quiet = rig.ingest(files, {remotes[0]});
        // The counter also includes the transports made by the ingests before, so it is reset to
        // count the discard alone.
        rig.script.made = 0;
        runSync(ctl().discard(quiet));
        EXPECT_EQ(rig.script.made, 0) << "no transport made";
        EXPECT_FALSE(runSync(rig.store->load(quiet)).has_value());
    }

    // Tokens at both destinations, the spool folder refilled as a killed run leaves it.
    SavedIngest saved = rig.load(jobId);
    // Two of the three files at two destinations give four tokens: nas-token-0, nas-token-1,
    // dav-token-0 and dav-token-1.
    for (int i = 0; i < 2; ++i) {
        for (const DestinationPlan &plan : remotes) {
            IngestItemRecord item = saved.items.value({i, plan.id()});
            // The finished record is turned back into one in mid-write with a resume token, which
            // is how discard recognises an upload to abort.
            item.state = ItemState::writing;
            item.resume = QStringLiteral("%1-token-%2").arg(plan.target()->name()).arg(i);
            runSync(rig.store->saveItem(item));
        }
    }
    // The spool folder is made again by hand with a file in it, so its absence after the discard
    // is the discard's own work.
    QDir().mkpath(spool);
    test::writeIntruder(spool + "/0_IMG_0000.MOV", "spooled");
    rig.script.made = 0;
    rig.script.abandonThrows = QStringLiteral("session expired");
    // Only this token throws. It is the first of the two at dav, which leaves dav-token-1 to show
    // what happens to those after a failure.
    rig.script.throwingToken = QStringLiteral("dav-token-0");
    QObject::connect(&ctl(), &ProviderBase::changed, [] {});
    runSync(ctl().discard(jobId));
    // One transport for each destination, not for each token: four tokens, two transports.
    EXPECT_EQ(rig.script.made, 2);
    // The throwing token is listed because its abort was tried; dav-token-1 is missing because it
    // was not. The failure at dav does not touch the nas tokens.
    EXPECT_EQ(rig.script.abandoned, (QStringList{"nas-token-0", "nas-token-1", "dav-token-0"}))
        << "once per token; a throwing abort leaves the rest of that destination's tokens";
    // Picks out the abort warnings by their opening words, so that other warnings under the same
    // tag do not count.
    QStringList aborts;
    for (const LogEntry &e : warnings(QStringLiteral("ingest")))
        if (e.message.startsWith(QStringLiteral("couldn’t abort")))
            aborts << e.message;
    EXPECT_EQ(aborts, QStringList{"couldn’t abort unfinished uploads at dav: session expired"});
    EXPECT_FALSE(runSync(rig.store->load(jobId)).has_value()) << "deleted anyway";
    EXPECT_FALSE(QFileInfo::exists(spool));

    {
        SCOPED_TRACE("unknown id");
        int changes = 0;
        Watch<FutureProvider<QList<IngestJobRecord>>> jobs = rig.container.watch(ingestJobsProvider);
        // The first load is finished before the counter is connected, so that only a change caused
        // by the discard can raise it.
        runSync(jobs->future());
        QObject::connect(jobs.get(), &ProviderBase::changed, [&] { ++changes; });
        const int before = int(runSync(rig.store->jobs()).size());
        runSync(ctl().discard(QStringLiteral("nope")));
        EXPECT_GT(changes, 0) << "refreshed";
        EXPECT_EQ(runSync(rig.store->jobs()).size(), before);
    }
}

TEST_F(IngestControllerTest, DiscardRemovesLandingAndLanePartialsButNotLockedOnes) {
    const QList<IngestFile> files = rig.makeCard(3);
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(folder("land"), QString()),
                                       DestinationPlan::forFolder(folder("lane"), QString(), 1)};
    // A run cancelled at once: nothing finished, every item unfinished or failed.
    Latch gate;
    auto held = rig.backend();
    held->gate = &gate;
    IngestStartRequest request;
    request.destinations = plans;
    request.files = files;
    request.keepStructure = true;
    request.source = rig.cardSource(held);
    auto run = go(ctl().start(request));
    // A held read alone is not enough: the job id comes with the first snapshot, so the wait also
    // asks for progress.
    ASSERT_TRUE(waitFor([&] { return gate.waiting() > 0 && ctl().state()->progress.has_value(); }));
    const QString jobId = ctl().state()->progress->jobId;

    {
        SCOPED_TRACE("the running job is refused");
        ASSERT_FALSE(jobId.isEmpty());
        // Called while the reads are held, so the job is certainly still running. The refusal
        // shows in two ways: the job stays in the store and a warning is logged.
        runSync(ctl().discard(jobId));
        EXPECT_TRUE(runSync(rig.store->load(jobId)).has_value());
        ASSERT_FALSE(warnings("ingest").isEmpty());
        EXPECT_TRUE(warnings("ingest").last().message.startsWith("not discarding"));
    }
    gate.open();
    ASSERT_TRUE(waitFor([&] { return run->done; }));
    EXPECT_TRUE(ctl().state()->progress->finished) << "the run finished";

    // What a killed run leaves: items mid-way with partials beside their names.
    SavedIngest saved = rig.load(jobId);
    // Puts one stored item back into mid-write, with the path it was being written to, or with
    // none when the run had not recorded one. The run itself has ended by now, so nothing
    // overwrites these records.
    const auto unfinish = [&](int idx, const DestinationPlan &plan, std::optional<QString> written) {
        IngestItemRecord item = saved.items.value({idx, plan.id()});
        item.state = ItemState::writing;
        item.writtenPath = written;
        runSync(rig.store->saveItem(item));
    };
    // No written path is stored here, so discard has to work out for itself where the partial
    // lies.
    unfinish(0, plans[0], std::nullopt); // landing, where the run first puts it
    unfinish(1, plans[1], QStringLiteral("DCIM/100TEST/IMG_0001.JPG"));
    unfinish(2, plans[1], QStringLiteral("DCIM/100TEST/IMG_0002.JPG"));
    unfinish(1, plans[0], QStringLiteral("../../escape.JPG"));
    // A partial lies beside the final file under the same name plus the suffix, so each path is
    // the target's name with kPartialSuffix added.
    const QString landingPartial = folder("land/DCIM/100TEST/IMG_0000.MOV") + durable::kPartialSuffix;
    const QString lanePartial = folder("lane/DCIM/100TEST/IMG_0001.JPG") + durable::kPartialSuffix;
    const QString lockedPartial = folder("lane/DCIM/100TEST/IMG_0002.JPG") + durable::kPartialSuffix;
    const QString outside = rig.tmp.filePath("escape.JPG") + durable::kPartialSuffix;
    for (const QString &p : {landingPartial, lanePartial, lockedPartial, outside}) {
        QDir().mkpath(QFileInfo(p).absolutePath());
        test::writeIntruder(p, "part");
    }
    // The test plays the live writer itself. flock ties a lock to the open file description, so a
    // second open of the same file conflicts with it even within one process.
    const int fd = ::open(QFile::encodeName(lockedPartial).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With LOCK_NB a lock that cannot be had fails the assertion at once instead of blocking the
    // test.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const QString spool = IngestEngine::spoolFolder(rig.spoolRoot, jobId);
    QDir().mkpath(spool);

    // The descriptor stays open over the whole discard and is closed only afterwards, since
    // closing it gives up the lock.
    runSync(ctl().discard(jobId));
    ::close(fd);
    EXPECT_FALSE(QFileInfo::exists(landingPartial));
    EXPECT_FALSE(QFileInfo::exists(lanePartial));
    EXPECT_TRUE(QFileInfo::exists(lockedPartial)) << "a live writer holds it";
    EXPECT_TRUE(QFileInfo::exists(outside)) << "never outside its folder";
    EXPECT_FALSE(QFileInfo::exists(spool));
    EXPECT_FALSE(runSync(rig.store->load(jobId)).has_value());
    // The controller was still showing this job's finished progress, which would otherwise point
    // at a job the store no longer has.
    EXPECT_FALSE(ctl().state().has_value()) << "the discarded job's finished progress goes";
}

// Re-verification through the controller: the state shows (done, total) and goes
// back; the time is stamped unless nothing could be checked.
TEST_F(IngestControllerTest, ReverifyShowsProgressAndStampsOnlyWhatItChecked) {
    const QList<IngestFile> files = rig.makeCard(2);
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas"))};
    const QString jobId = rig.ingest(files, {DestinationPlan::forTarget(rig.targets[0], QString(), false)});
    // Kept to compare with afterwards: the re-check covers the shown state only for as long as it
    // runs.
    const auto before = ctl().snapshot();
    QList<std::pair<int, int>> rechecks;
    QObject::connect(&ctl(), &ProviderBase::changed, [&] {
        if (ctl().state() && ctl().state()->recheck)
            rechecks.append(*ctl().state()->recheck);
    });
    // Moves the clock away from the time of the ingest, so the stamp checked below can only come
    // from the re-verification.
    rig.clock.advance(1h);
    const std::optional<ReverifyResult> result = runSync(ctl().reverify(jobId));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok, 2);
    // The count opens with (0, 1) although two copies are to be checked; the total of 2 shows from
    // the first finished copy on.
    EXPECT_EQ(rechecks, (QList<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 2}}));
    ASSERT_TRUE(ctl().state() && ctl().state()->progress);
    EXPECT_EQ(ctl().state()->progress->jobId, (*before)->progress->jobId) << "the state from before";
    EXPECT_FALSE(ctl().state()->recheck);
    EXPECT_EQ(rig.load(jobId).record.reverifiedAt, rig.clock.now());

    // The stamp of the successful pass. The clock then moves on another hour, so a stamp renewed
    // by mistake would differ from it.
    const Timestamp stamped = rig.clock.now();
    rig.clock.advance(1h);
    // With every connection refused the call still answers with a result: 0 checked and both
    // copies counted as unchecked.
    rig.script.refuseConnect = true;
    const std::optional<ReverifyResult> offline = runSync(ctl().reverify(jobId));
    ASSERT_TRUE(offline.has_value());
    EXPECT_EQ(offline->checked, 0);
    EXPECT_EQ(offline->unchecked, 2);
    EXPECT_EQ(rig.load(jobId).record.reverifiedAt, stamped) << "tried again next pass";
}

// The providers: report names, a renamed destination, and the refresh order after
// every change (also a failing one).
TEST_F(IngestControllerTest, ProvidersAreNamedAndRefreshedInOrder) {
    const QList<IngestFile> files = rig.makeCard(1);
    rig.targets = {test::namedTarget(TargetKind::sftp, QStringLiteral("nas")),
                   test::namedTarget(TargetKind::webdav, QStringLiteral("gone"))};
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(folder("out"), QString()),
                                       DestinationPlan::forTarget(rig.targets[0], QString(), false),
                                       DestinationPlan::forTarget(rig.targets[1], QString(), false)};
    const QString jobId = rig.ingest(files, plans);
    // Removed after the ingest, so the job still refers to a destination whose name can no longer
    // be looked up.
    runSync(rig.container.read(targetsProvider).remove(rig.targets[1].id()));

    IngestReportFamily &reports = rig.container.read(ingestReportProvider);
    FutureProvider<std::shared_ptr<const IngestReport>> &report = reports.at(jobId);
    // The provider is held directly here and not through a Watch, so it is marked as watched by
    // hand; the rename below is expected to make it reload unasked.
    report.setWatched(true);
    std::shared_ptr<const IngestReport> r = runSync(report.future());
    ASSERT_TRUE(r);
    QStringList names;
    for (const auto &[id, name] : r->names())
        names << name;
    // The names follow the order of the job's plans, with a fixed text in the place of the removed
    // target.
    EXPECT_EQ(names, (QStringList{folder("out"), "nas", "Deleted connection"}));
    EXPECT_FALSE(runSync(reports.at(QStringLiteral("missing")).future())) << "no such job";

    TransferTarget renamed = rig.targets[0];
    TransferTarget::Changes changes;
    changes.name = QStringLiteral("attic");
    // Saved under the same id with a new name. The stored job is not touched, so the new name in
    // the report shows that names are looked up when the report is built.
    runSync(rig.container.read(targetsProvider).upsert(renamed.copyWith(changes)));
    ASSERT_TRUE(waitFor([&] { return !report.state().loading; }));
    EXPECT_EQ(report.state().value.value()->names()[1].second, QStringLiteral("attic"));

    QStringList order;
    Watch<FutureProvider<QList<IngestJobRecord>>> unfinished = rig.container.watch(unfinishedIngestsProvider);
    Watch<FutureProvider<QList<IngestJobRecord>>> jobs = rig.container.watch(ingestJobsProvider);
    // The first change of each tells when it was invalidated.
    const auto note = [&](const char *name) {
        // A provider changes more than once per refresh, for instance when loading starts and when
        // it ends. Keeping the first change of each leaves the order of the refreshes.
        if (!order.contains(QString::fromLatin1(name)))
            order << QString::fromLatin1(name);
    };
    QObject::connect(unfinished.get(), &ProviderBase::changed, [&] { note("unfinished"); });
    QObject::connect(jobs.get(), &ProviderBase::changed, [&] { note("jobs"); });
    QObject::connect(&reports, &ProviderBase::changed, [&] { note("reports"); });
    const QStringList once{"unfinished", "jobs", "reports"};
    // Runs one action and expects each of the three providers to change, in the given order. The
    // order has to be complete when the action returns, as nothing is waited for after it.
    const auto expectRefresh = [&](const char *after, const std::function<void()> &act) {
        SCOPED_TRACE(after);
        // Earlier reloads finish first, so that only this change's show here.
        ASSERT_TRUE(waitFor([&] { return !unfinished->state().loading && !jobs->state().loading; }));
        // Changes still queued from the action before are delivered now, ahead of the clear, and
        // cannot be counted for this one.
        test::drainEvents();
        order.clear();
        act();
        EXPECT_EQ(order, once);
    };
    expectRefresh("start", [&] { rig.ingest(files, {DestinationPlan::forFolder(folder("x"), QString())}); });
    expectRefresh("resume", [&] { runSync(ctl().resume(jobId)); });
    expectRefresh("reverify", [&] { runSync(ctl().reverify(jobId)); });
    expectRefresh("setRecheck", [&] { runSync(ctl().setRecheck(jobId, 30)); });
    EXPECT_EQ(rig.load(jobId).record.reverifyDays, 30);
    expectRefresh("setRecheck off", [&] { runSync(ctl().setRecheck(jobId, std::nullopt)); });
    EXPECT_FALSE(rig.load(jobId).record.reverifyDays.has_value());

    // Even a discard that finds no job refreshes all three.
    expectRefresh("discard", [&] { runSync(ctl().discard(QStringLiteral("unknown"))); });
}

// A run or a resume that throws keeps the progress shown, sets the error and logs.
TEST_F(IngestControllerTest, FailingRunsKeepProgressAndSetTheError) {
    const QList<IngestFile> files = rig.makeCard(1);
    const QString jobId = rig.ingest(files, {DestinationPlan::forFolder(folder("out"), QString())});
    // The finished ingest leaves its progress on show, which is what the failing resume must not
    // wipe out.
    const std::optional<IngestProgress> shown = ctl().state()->progress;
    ASSERT_TRUE(shown);

    // The job's destinations no longer parse: the store throws on load.
    const QString bad = jobId;
    runSync(sqlExecute(rig.db.get(), QStringLiteral("UPDATE ingest_jobs SET destinations = '{}' WHERE id = ?"), {bad}));
    QStringList order;
    Watch<FutureProvider<QList<IngestJobRecord>>> jobs = rig.container.watch(ingestJobsProvider);
    QObject::connect(jobs.get(), &ProviderBase::changed, [&] { order << "jobs"; });
    // runSync does not throw although loading the job does: the controller catches the failure and
    // puts it into the state.
    runSync(ctl().resume(bad));
    ASSERT_TRUE(ctl().state()->error);
    EXPECT_EQ(ctl().state()->progress->jobId, shown->jobId) << "the progress shown stays";
    // A failed run has to release the controller, or each later start would be refused as busy.
    EXPECT_FALSE(ctl().busy());
    EXPECT_FALSE(order.isEmpty()) << "refreshed";
    ASSERT_FALSE(warnings("ingest").isEmpty());
    EXPECT_TRUE(warnings("ingest").last().message.startsWith("resume failed: "));

    IngestStartRequest request;
    request.destinations = {DestinationPlan::forFolder(folder("out"), QString())};
    request.files = files;
    request.source = rig.cardSource(rig.backend());
    // A second job with the same file list: its id is new, but the database refuses
    // writes now.
    runSync(sqlExecute(rig.db.get(),
                       QStringLiteral("CREATE TRIGGER no_jobs BEFORE INSERT ON ingest_jobs BEGIN "
                                      "SELECT RAISE(ABORT, 'disk full'); END"),
                       {}));
    runSync(ctl().start(request));
    ASSERT_TRUE(ctl().state()->error);
    EXPECT_TRUE(ctl().state()->errorText().contains("disk full")) << ctl().state()->errorText().toStdString();
    EXPECT_TRUE(warnings("ingest").last().message.startsWith("job failed: "));
    // Unlike a failing resume, start puts up a state of its own first, so the progress of the
    // earlier job is already gone when the error arrives.
    EXPECT_FALSE(ctl().state()->progress) << "the start's own state had none yet";
    EXPECT_EQ(ctl().state()->sourceId, request.source.id);
}

// At start-up: spool folders of jobs that no longer exist go, an unfinished job's stays.
TEST_F(IngestControllerTest, StartupSweepRemovesOrphanSpools) {
    const QList<IngestFile> files = rig.makeCard(1);
    Latch gate;
    auto held = rig.backend();
    held->gate = &gate;
    IngestStartRequest request;
    request.destinations = {DestinationPlan::forFolder(folder("out"), QString())};
    request.files = files;
    request.source = rig.cardSource(held);
    auto run = go(ctl().start(request));
    ASSERT_TRUE(waitFor([&] { return gate.waiting() > 0; }));
    // Cancelling while the read is held leaves the job in the store with its file still to do, so
    // its spool folder has to be kept.
    ctl().cancel();
    gate.open();
    ASSERT_TRUE(waitFor([&] { return run->done; }));
    const QString kept = IngestEngine::spoolFolder(rig.spoolRoot, ctl().state()->progress->jobId);
    // An id that was never stored, so no job can claim this folder.
    const QString orphan = IngestEngine::spoolFolder(rig.spoolRoot, QStringLiteral("0b1c2d3e-dead-4bee-8eef-000000000000"));
    QDir().mkpath(kept);
    // A nested folder with a file in it, so removing the orphan has to work recursively.
    QDir().mkpath(orphan + "/deep");
    test::writeIntruder(orphan + "/deep/1_IMG.JPG", "x");

    // Besides starting the schedule this call sets off the sweep. The folder is not gone when it
    // returns, hence the wait.
    ctl().startRecheckSchedule();
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(orphan); }));
    // Looked at only once the orphan has gone, when the sweep has shown that it ran.
    EXPECT_TRUE(QFileInfo::exists(kept));
    ctl().dispose();
}

} // namespace
