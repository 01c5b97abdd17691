// The copier's states and texts, its one-run-at-a-time rules, the progress throttle,
// the names it gives and AirDrop runs, over a scripted backend.

#include "app/core/platform_texts.h"
#include "app/services/explorer/explorer_copier.h"
#include "app/services/platform/mac_system.h"
#include "engine/messenger.h"
#include "host/airdrop/airdrop_bridge.h"
#include "host/system_bridge.h"

#include "copy_rig.h"
#include "mv_test/fake_clock.h"
#include "mv_test/log_lines.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::test;
using namespace std::chrono_literals;

namespace {

// Destination and path are the same full path: the headline shortens it to its last part,
// "Pictures", and the footnote shows it whole.
CopyState folderState() {
    CopyState s;
    s.source = QStringLiteral("Card");
    s.destination = QStringLiteral("/home/u/Pictures");
    s.path = QStringLiteral("/home/u/Pictures");
    return s;
}

// Has no path, so the peer's name serves both the headline and the footnote.
CopyState peerState() {
    CopyState s;
    s.source = QStringLiteral("Card");
    s.destination = QStringLiteral("Desk");
    return s;
}

// An AirDrop state has no footnote unless there is an error to show.
CopyState airDropState() {
    CopyState s;
    s.source = QStringLiteral("Card");
    s.destination = QStringLiteral("AirDrop");
    s.airDrop = true;
    return s;
}

} // namespace

TEST(CopyState, HeadlineFootnoteAndFractionPerSituation) {
    const std::optional<QString> none;
    const std::optional<double> noFraction;
    // One situation and the three values derived from it. An empty fraction means nothing can be
    // measured yet, which differs from 0.0, where the total is known and nothing is done.
    struct Row {
        const char *name;
        CopyState state;
        QString headline;
        std::optional<QString> footnote;
        std::optional<double> fraction;
    };
    // Takes the state by value and returns the changed copy, so each row sets just the fields that
    // matter and leaves the others at the base state's values.
    auto with = [](CopyState s, const std::function<void(CopyState &)> &set) {
        set(s);
        return s;
    };
    const QString dest = QStringLiteral("/home/u/Pictures");
    const Row rows[] = {
        {"preparing", with(folderState(), [](CopyState &s) { s.preparing = true; }),
         QStringLiteral("Finding files on Card\u2026"), dest, noFraction},
        {"preparing for AirDrop", with(airDropState(), [](CopyState &s) { s.preparing = true; }),
         QStringLiteral("Finding files on Card\u2026"), none, noFraction},
        {"handing off one", with(airDropState(), [](CopyState &s) { s.handoff = true, s.filesTotal = 1, s.bytesTotal = 9; }),
         QStringLiteral("Sending 1 file over AirDrop \u00b7 pick the iPhone in the AirDrop window"), none, noFraction},
        {"handing off two", with(airDropState(), [](CopyState &s) { s.handoff = true, s.filesTotal = 2; }),
         QStringLiteral("Sending 2 files over AirDrop \u00b7 pick the iPhone in the AirDrop window"), none, noFraction},
        {"running with current",
         with(folderState(), [](CopyState &s) {
             // The position is done plus failed plus the current one: 1 + 1 + 1 gives "3 of 4".
             // The fraction comes from bytes when their total is known, here 50 / 200 = 0.25.
             s.filesTotal = 4, s.filesDone = 1, s.failed = 1, s.current = QStringLiteral("IMG_3.JPG");
             s.bytesTotal = 200, s.bytesDone = 50;
         }),
         QStringLiteral("Copying 3 of 4 \u00b7 IMG_3.JPG"), dest, 0.25},
        {"running without sizes", with(peerState(), [](CopyState &s) { s.filesTotal = 4, s.filesDone = 2; }),
         QStringLiteral("Copying 3 of 4"), QStringLiteral("Desk"), 0.5},
        {"staging for AirDrop", with(airDropState(), [](CopyState &s) {
             // Without a byte total the fraction falls back to files: 1 of 3 done gives 1/3, while
             // the headline already counts the file in progress as the second.
             s.filesTotal = 3, s.filesDone = 1, s.current = QStringLiteral("a.mov");
         }),
         QStringLiteral("Preparing 2 of 3 \u00b7 a.mov"), none, 1.0 / 3},
        {"cancelled", with(folderState(), [](CopyState &s) {
             // Finished and cancelled together: the cancelled wording wins over the plain success
             // text, and the fraction stays at 2/5 instead of jumping to the end.
             s.finished = true, s.cancelled = true, s.filesTotal = 5, s.filesDone = 2;
         }),
         QStringLiteral("Cancelled \u00b7 2 of 5 copied"), dest, 0.4},
        {"cancelled AirDrop", with(airDropState(), [](CopyState &s) {
             // The file total is known, so the fraction is 0.0 rather than empty.
             s.finished = true, s.cancelled = true, s.filesTotal = 2;
         }),
         QStringLiteral("Cancelled \u00b7 nothing sent"), none, 0.0},
        {"some failed", with(folderState(), [](CopyState &s) {
             // The first error replaces the destination in the footnote. Failed files don't count
             // as progress: 3 of 5 gives 0.6, even though the run is over.
             s.finished = true, s.filesTotal = 5, s.filesDone = 3, s.failed = 2;
             s.errors = {QStringLiteral("a.jpg: boom"), QStringLiteral("b.jpg: bang")};
         }),
         QStringLiteral("3 copied \u00b7 2 failed"), QStringLiteral("a.jpg: boom"), 0.6},
        {"AirDrop failed", with(airDropState(), [](CopyState &s) {
             s.finished = true, s.filesTotal = 2, s.failed = 2, s.errors = {QStringLiteral("AirDrop didn\u2019t finish")};
         }),
         QStringLiteral("Not sent \u00b7 2 of 2"), QStringLiteral("AirDrop didn\u2019t finish"), 0.0},
        {"one copied", with(folderState(), [](CopyState &s) {
             s.finished = true, s.filesTotal = 1, s.filesDone = 1, s.bytesTotal = 10, s.bytesDone = 10;
         }),
         QStringLiteral("1 file copied from Card to Pictures"), dest, 1.0},
        {"two copied to a peer", with(peerState(), [](CopyState &s) { s.finished = true, s.filesTotal = 2, s.filesDone = 2; }),
         QStringLiteral("2 files copied from Card to Desk"), QStringLiteral("Desk"), 1.0},
        {"one sent", with(airDropState(), [](CopyState &s) { s.finished = true, s.filesTotal = 1, s.filesDone = 1; }),
         QStringLiteral("1 file sent over AirDrop"), none, 1.0},
        {"two sent", with(airDropState(), [](CopyState &s) { s.finished = true, s.filesTotal = 2, s.filesDone = 2; }),
         QStringLiteral("2 files sent over AirDrop"), none, 1.0},
        {"unknown sizes at the end", with(folderState(), [](CopyState &s) {
             // 500 bytes were copied but bytesTotal was left at its default, so bytes can't be
             // used as a measure and 3 of 3 files gives 1.0.
             s.finished = true, s.filesTotal = 3, s.filesDone = 3, s.bytesDone = 500;
         }),
         QStringLiteral("3 files copied from Card to Pictures"), dest, 1.0},
        {"more bytes than known", with(folderState(), [](CopyState &s) {
             // A source can deliver more than it announced: 180 of 100 bytes would be 1.8, and the
             // fraction is capped at 1.0.
             s.filesTotal = 3, s.filesDone = 2, s.bytesTotal = 100, s.bytesDone = 180;
         }),
         QStringLiteral("Copying 3 of 3"), dest, 1.0},
        {"a listing failed", with(folderState(), [](CopyState &s) {
             // No file was found, so there is nothing to divide by and no fraction. The error
             // still reaches the footnote although failed is zero.
             s.finished = true, s.errors = {QStringLiteral("Could not read the folder: gone")};
         }),
         QStringLiteral("0 files copied from Card to Pictures"), QStringLiteral("Could not read the folder: gone"),
         noFraction},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.state.headline(), row.headline);
        EXPECT_EQ(row.state.footnote(), row.footnote);
        // Has to be fatal: the comparison below dereferences both values after testing only the
        // row's.
        ASSERT_EQ(row.state.fraction().has_value(), row.fraction.has_value());
        if (row.fraction) {
            // Values such as 1/3 are not exact in binary, hence the tolerance.
            EXPECT_NEAR(*row.state.fraction(), *row.fraction, 1e-9);
        }
    }
}

// Only fields set in the Change are replaced; counters, texts and the error list that it leaves
// unset carry over.
TEST(CopyState, CopyWithKeepsWhatIsNotGiven) {
    CopyState s = folderState();
    s.filesTotal = 4;
    s.current = QStringLiteral("a.jpg");
    s.errors = {QStringLiteral("x")};
    CopyState::Change change;
    change.filesDone = 2;
    change.bytesDone = 7;
    const CopyState next = s.copyWith(change);
    EXPECT_EQ(next.filesDone, 2);
    EXPECT_EQ(next.bytesDone, 7);
    EXPECT_EQ(next.filesTotal, 4);
    EXPECT_EQ(next.current, QStringLiteral("a.jpg"));
    EXPECT_EQ(next.errors, QStringList{QStringLiteral("x")});
    EXPECT_EQ(next.path, s.path);
    EXPECT_EQ(s.filesDone, 0); // the original is untouched
}

// Copies from a scripted backend into real folders under tmp, so names and contents can be checked
// on disk while the test controls when and how each file arrives.
class CopierTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        dest = tmp.path() + QStringLiteral("/dest");
        staging = tmp.path() + QStringLiteral("/cache");
        QDir().mkpath(dest);
        // The log is one object shared by the whole process; without this, lines of an earlier
        // test could satisfy a check here.
        Log::instance().clear();
    }
    // Checked after each test of this fixture, so no run, failed or cancelled ones included, may
    // leave temporary files under tmp.
    void TearDown() override { EXPECT_EQ(leftovers(tmp.path()), QStringList()); }

    // Only the throttle test passes a clock; the others leave it null because they don't depend on
    // timing.
    ExplorerCopier::Options options(Clock *clock = nullptr) {
        ExplorerCopier::Options o;
        o.clock = clock;
        o.stagingParent = staging;
        return o;
    }
    // Files at the top of the source, `bytes` each.
    QList<ExplorerEntry> files(const QStringList &names, const QByteArray &bytes = "photo-bytes") {
        // Each name is registered twice, as an entry to copy and as a key for its contents in the
        // backend. The entry's size matches those contents.
        QList<ExplorerEntry> entries;
        for (const QString &name : names) {
            entries << fileEntry(name, bytes.size());
            backend->bytes.insert(name, bytes);
        }
        return entries;
    }

    QTemporaryDir tmp;
    QString dest;
    QString staging;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

TEST_F(CopierTest, OneRunAtATimeAndDismissOnlyAfterIt) {
    ExplorerCopier copier(options());
    StateLog log(copier);

    // A source can be known without being reachable. Starting from it has to return without
    // publishing a state or creating a token.
    ExplorerSource saved = sourceWith(nullptr);
    runSync(copier.start(files({"a.jpg"}), saved, FolderDestination{dest}));
    EXPECT_FALSE(copier.state().has_value()) << "a source without a backend starts nothing";
    EXPECT_EQ(copier.token(), nullptr);

    Latch hold;
    // Runs before each file's copy and suspends it. The latch stays open once opened, so the first
    // file is held and b.jpg then passes straight through.
    backend->beforeCopy = [&hold](const ExplorerEntry &) -> QCoro::Task<> {
        Latch::Awaiter waiting = hold.wait();
        co_await waiting;
    };
    // Not awaited here: the task runs up to the latch and is kept in a variable, so that the test
    // can act while the copy is in progress.
    QCoro::Task<> running = copier.start(files({"a.jpg", "b.jpg"}), sourceWith(backend), FolderDestination{dest});
    // Proves the copy of a.jpg is really suspended before the busy rules are tested.
    ASSERT_TRUE(processEventsUntil([&] { return hold.waiting() == 1; }));
    EXPECT_TRUE(copier.busy());
    const auto firstToken = copier.token();
    // A rejected call must not publish anything, not even an identical state, so the number of
    // publications is compared and not just the last one.
    const qsizetype published = log.states.size();

    // Returns at once although the first run is still held. The list of names in dest further down
    // shows that c.jpg was refused and not queued.
    runSync(copier.start(files({"c.jpg"}), sourceWith(backend), FolderDestination{dest}));
    copier.dismiss();
    EXPECT_EQ(log.states.size(), published) << "neither a second start nor a dismiss changes a busy run";
    EXPECT_EQ(copier.token(), firstToken);
    ASSERT_TRUE(copier.state().has_value());

    hold.open();
    // A task can only be moved; this waits for the run that was started before the latch was
    // opened.
    runSync(std::move(running));
    ASSERT_TRUE(copier.state()->finished);
    EXPECT_EQ(copier.state()->filesDone, 2);
    EXPECT_EQ(namesIn(dest), (QStringList{"a.jpg", "b.jpg"}));

    // A full snapshot, so that a late cancel altering any compared field of the ended run would
    // show.
    const CopyState ended = *copier.state();
    copier.cancel();
    EXPECT_EQ(*copier.state(), ended) << "cancel after the end changes nothing";
    copier.dismiss();
    EXPECT_FALSE(copier.state().has_value());

    // After the end a new run starts at once.
    runSync(copier.start(files({"c.jpg"}), sourceWith(backend), FolderDestination{dest}));
    EXPECT_EQ(copier.state()->filesDone, 1);
    // Each run gets its own token, so the one taken from the first run no longer stands for the
    // current run.
    EXPECT_NE(copier.token(), firstToken);
    EXPECT_EQ(logMessages("explorer").last(), QStringLiteral("copy from Card: 1 done, 0 failed"));
}

TEST_F(CopierTest, ProgressIsThrottledAndCompletionsAreNot) {
    FakeClock clock;
    ExplorerCopier copier(options(&clock));
    StateLog log(copier);
    QList<int> progressPublications;
    // Called once per file with the copier's progress callback, in place of a real transfer. The
    // fake clock moves only here, which makes the throttle's decisions exact.
    backend->onProgress = [&](const CopyProgress &progress) {
        const qsizetype before = log.states.size();
        for (int i = 0; i < 50; ++i) {
            progress(i, 1000);
            clock.advance(1ms);
        }
        progressPublications << int(log.states.size() - before);
        // True only during the first file: the list then holds one count, and it holds two before
        // the second file begins. As before is not taken again, the second count includes the
        // first: 1 + 1 = 2.
        if (progressPublications.size() == 1) {
            clock.advance(100ms);
            progress(60, 1000);
            progressPublications << int(log.states.size() - before);
        }
    };
    runSync(copier.start(files({"a.jpg", "b.jpg"}, QByteArray(1000, 'x')), sourceWith(backend),
                         FolderDestination{dest}));
    // 50 calls in 50 ms: the first passes; 100 ms later one more; the second file's
    // flood comes within 100 ms of that one.
    EXPECT_EQ(progressPublications, (QList<int>{1, 2, 0}));
    // Collapses the published states to the changes of filesDone. Both completions come within 100
    // ms of the last progress report, at 0 and 50 ms, so they would be missing if the throttle
    // applied to them.
    QList<int> done;
    for (const CopyState &s : log.states)
        if (done.isEmpty() || done.last() != s.filesDone)
            done << s.filesDone;
    EXPECT_EQ(done, (QList<int>{0, 1, 2})) << "every completion is published";
    // Progress never reported more than 60 of 1000 bytes, so the total of 2 x 1000 shows that a
    // completed file counts with its full size.
    EXPECT_EQ(log.last().bytesDone, 2000);
}

TEST_F(CopierTest, OutsideNamesBecomeSafeNames) {
    // A NUL would cut the name the system sees: "a" holds someone's file.
    writeFile(dest + QStringLiteral("/a"), "keep me");
    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b.jpg");
    // Names as a device or peer might send them, each with its own content, so the checks below
    // can tell which source file ended up under which name.
    const struct {
        QString name;
        QByteArray bytes;
    } named[] = {{QStringLiteral("a/b:c"), "1"}, {QStringLiteral(".."), "2"}, {withNul, "3"},
                 {QStringLiteral("x\ny.jpg"), "4"}, {QStringLiteral(" \\ "), "5"}};
    QList<ExplorerEntry> entries;
    int i = 0;
    for (const auto &n : named) {
        // The path is a harmless key, "f1" to "f5", for looking up the contents; only the display
        // name is hostile, and the copier must derive the target name from that.
        const QString path = QStringLiteral("f%1").arg(++i);
        entries << fileEntry(path, n.bytes.size(), n.name);
        backend->bytes.insert(path, n.bytes);
    }
    ExplorerCopier copier(options());
    runSync(copier.start(entries, sourceWith(backend), FolderDestination{dest}));
    EXPECT_EQ(copier.state()->filesDone, 5);
    // Five copies plus the existing "a". Slash, colon, backslash, NUL and line break each become
    // "_", outer blanks are trimmed, and "..", which can't be a file name, becomes "item".
    EXPECT_EQ(namesIn(dest), (QStringList{"_", "a", "a_b.jpg", "a_b_c", "item", "x_y.jpg"}));
    // Had the name been cut at the NUL, this file would have been the target.
    EXPECT_EQ(readAll(dest + "/a"), "keep me");
    EXPECT_EQ(readAll(dest + "/a_b_c"), "1");
    EXPECT_EQ(readAll(dest + "/item"), "2");
    EXPECT_EQ(readAll(dest + "/a_b.jpg"), "3");
    EXPECT_EQ(readAll(dest + "/x_y.jpg"), "4");
}

namespace {

// A test stand-in for the AirDrop window: checks the staged files, then answers.
struct AirDropScript {
    enum class Answer { ok, cancelled, errorWithoutText, throws };
    Answer answer = Answer::ok;
    // Paths and contents are recorded during the call because the staged files are gone once the
    // run is over.
    QStringList paths;
    QList<QByteArray> contents;
    int calls = 0;
};

// The script is passed as a pointer and has to outlive the run. The paths are taken by value, so
// they live in the coroutine's own frame.
QCoro::Task<AirDropResult> answerAirDrop(AirDropScript *script, QStringList paths) {
    ++script->calls;
    script->paths = paths;
    for (const QString &path : paths)
        script->contents << readAll(path);
    AirDropResult result;
    switch (script->answer) {
    case AirDropScript::Answer::ok:
        result.ok = true;
        break;
    case AirDropScript::Answer::cancelled:
        result.cancelled = true;
        break;
    // Neither ok, cancelled nor a message: the copier has to supply its own text for the failure.
    case AirDropScript::Answer::errorWithoutText:
        break;
    case AirDropScript::Answer::throws:
        // Thrown inside a coroutine, so the exception is stored in the task and reaches the copier
        // when it awaits the result.
        throw std::runtime_error("The window closed");
    }
    co_return result;
}

AirDropDestination scripted(AirDropScript &script) {
    // The lambda is a plain function that calls the coroutine, so the coroutine depends on its
    // arguments and not on the lambda's captures staying alive.
    return AirDropDestination{[&script](QStringList paths) { return answerAirDrop(&script, std::move(paths)); }};
}

} // namespace

TEST_F(CopierTest, AirDropOutcomes) {
    using Answer = AirDropScript::Answer;
    // Each outcome is checked in three places: the headline, the footnote and the log, where a
    // cancel is logged as INFO and a failure as WARN.
    const struct {
        const char *name;
        Answer answer;
        QString headline;
        std::optional<QString> footnote;
        bool cancelled;
        QString logLine;
    } rows[] = {
        {"ok", Answer::ok, QStringLiteral("2 files sent over AirDrop"), std::nullopt, false,
         QStringLiteral("INFO AirDrop: sent 2 file(s)")},
        {"cancelled", Answer::cancelled, QStringLiteral("Cancelled \u00b7 nothing sent"), std::nullopt, true,
         QStringLiteral("INFO AirDrop: cancelled in the AirDrop window")},
        {"error without text", Answer::errorWithoutText, QStringLiteral("Not sent \u00b7 2 of 2"),
         QStringLiteral("AirDrop didn\u2019t finish"), false, QStringLiteral("WARN AirDrop failed: AirDrop didn\u2019t finish")},
        {"throws", Answer::throws, QStringLiteral("Not sent \u00b7 2 of 2"), QStringLiteral("The window closed"), false,
         QStringLiteral("WARN AirDrop failed: The window closed")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one log and the checks only look for a line in it, so an earlier row's
        // lines must not remain.
        Log::instance().clear();
        AirDropScript script;
        script.answer = row.answer;
        ExplorerCopier copier(options());
        StateLog log(copier);
        // Two calls because files() gives the same contents to all names in one call, and the
        // contents check needs them to differ to prove the order.
        QList<ExplorerEntry> entries = files({"IMG_1.JPG"}, "one");
        entries += files({"clip.mov"}, "two");
        runSync(copier.start(entries, sourceWith(backend), scripted(script)));

        ASSERT_EQ(script.calls, 1);
        // Fatal, as the lines below index both paths.
        ASSERT_EQ(script.paths.size(), 2);
        EXPECT_EQ(script.paths[0].section('/', -1), QStringLiteral("IMG_1.JPG"));
        EXPECT_EQ(script.paths[1].section('/', -1), QStringLiteral("clip.mov"));
        EXPECT_TRUE(script.paths[0].startsWith(staging + QStringLiteral("/murnavelle-send-")));
        EXPECT_EQ(script.contents, (QList<QByteArray>{"one", "two"}));
        // The hand-off is a passing state, cleared again at the end, so it has to be looked for
        // among the published states.
        EXPECT_TRUE(std::any_of(log.states.begin(), log.states.end(), [](const CopyState &s) { return s.handoff; }));

        const CopyState &end = *copier.state();
        EXPECT_TRUE(end.finished);
        EXPECT_FALSE(end.handoff);
        EXPECT_EQ(end.headline(), row.headline);
        EXPECT_EQ(end.footnote(), row.footnote);
        EXPECT_EQ(end.cancelled, row.cancelled);
        const QStringList lines = logLines("explorer");
        EXPECT_TRUE(lines.contains(QStringLiteral("INFO AirDrop: handing off 2 file(s)"))) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.contains(row.logLine)) << lines.join('\n').toStdString();
        // TearDown checks this as well, but here a leftover is reported with the name of the row
        // that caused it.
        EXPECT_EQ(leftovers(tmp.path()), QStringList()) << "the staging folder goes after the hand-off";
    }
}

TEST_F(CopierTest, AirDropTakesPhotosAndVideosOnly) {
    AirDropScript script;
    ExplorerCopier copier(options());
    // With no photo or video in the selection the run ends as a single error, before anything is
    // copied from the source or AirDrop is asked.
    runSync(copier.start(files({"notes.txt", "report.pdf"}), sourceWith(backend), scripted(script)));
    EXPECT_EQ(copier.state()->errors, QStringList{QStringLiteral("Only photos and videos can be sent to an iPhone")});
    EXPECT_TRUE(copier.state()->finished);
    EXPECT_EQ(script.calls, 0);
    EXPECT_EQ(backend->copied, QStringList());
    // The staging parent may be absent or present but empty; either is fine as long as nothing was
    // put in it.
    EXPECT_FALSE(QFileInfo::exists(staging) && !namesIn(staging).isEmpty()) << "nothing staged";

    Log::instance().clear();
    // A finished run needs no dismiss before the next one. Mixed selections go ahead with the
    // media files alone, and the totals count just those.
    runSync(copier.start(files({"IMG_2.HEIC", "notes.txt"}), sourceWith(backend), scripted(script)));
    EXPECT_TRUE(logMessages("explorer").contains(QStringLiteral("AirDrop: leaving out 1 non-media file(s)")));
    EXPECT_EQ(copier.state()->filesTotal, 1);
    // The first run never called the script, so this one content belongs to the second run.
    EXPECT_EQ(script.contents.size(), 1);
    EXPECT_EQ(copier.state()->headline(), QStringLiteral("1 file sent over AirDrop"));
}

TEST_F(CopierTest, AirDropThroughThisSystemsBridgeIsUnavailable) {
    Engine engine;
    host::SystemBridges bridges;
    bridges.airdrop = std::make_shared<host::AirDropBridge>();
    // The registration is kept in a variable so that it stays in place while the copier's request
    // travels from the app's messenger to the bridge.
    auto host = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
    MacSystem system(engine.appMessenger());
    // Uses the real call into the system bridge instead of a script, so the refusal takes the same
    // route as it does in the app.
    AirDropDestination destination{[&system](QStringList paths) { return system.airDropSend(std::move(paths)); }};

    ExplorerCopier copier(options());
    runSync(copier.start(files({"IMG_1.JPG", "IMG_2.JPG"}), sourceWith(backend), destination));
    const CopyState &end = *copier.state();
    EXPECT_EQ(end.headline(), QStringLiteral("Not sent \u00b7 2 of 2"));
    // The bridge's own reason becomes the footnote, while the headline counts both files as not
    // sent.
    EXPECT_EQ(end.footnote(), platform_texts::kAirDropUnavailable.toString());
    EXPECT_EQ(backend->copied.size(), 2) << "staged, then refused";
}
