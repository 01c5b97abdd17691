// The ingest panel in the program's window over real runs of the real controller:
// Stop and Resume, a destination failing after its check and its own retry, and the
// banner of unfinished jobs with Discard and Resume; pictures in light and dark.

#include "ingest_screens_rig.h"

#include "app/services/ingest/ingest_preflight.h"
#include "app/ui/widgets/icon_button.h"

#include <QFileInfo>

// Drives whole ingest runs of three small card files through the panel's own buttons, then checks
// the headline, icon, lanes and files on disk. Runs are asynchronous, so a test waits on
// finished() or a headline before it asserts. Where a run must be stopped midway, the gate is hung
// on the card's backend before startRun() and opened only after Stop is pressed. Passes for light
// and dark share one fixture, so folder and server names carry the brightness as a suffix and each
// pass ends by dismissing the strip.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace mv;
using namespace mv::test;

namespace {

class IngestPanelTest : public IngestScreensTest {
protected:
    void SetUp() override {
        IngestScreensTest::SetUp();
        // The count of three is fixed by the tests: headlines expect "All 3 files" and "3 failed",
        // and paths name IMG_0 to IMG_2.
        for (int i = 0; i < 3; ++i)
            writeRandomFile(cardPath() + QStringLiteral("/DCIM/100TEST/IMG_%1.JPG").arg(i), 3000 + i, quint32(i + 5));
        live = {cardSource()};
        uploads.open();
    }
    QString folder(const QString &name) {
        const QString path = dir.filePath(QStringLiteral("dest/") + name);
        QDir().mkpath(path);
        return path;
    }
    // Starts a run of the card's DCIM to `plans` as the dialog would.
    void startRun(QList<ingest::DestinationPlan> plans) {
        // Returns once the strip shows a headline, with the run possibly still going, so callers
        // must wait for finished() themselves.
        IngestStartRequest request;
        request.conflict = ingest::ConflictRule::rename;
        request.destinations = std::move(plans);
        request.files = runSync(ingest::collectFiles(*cardBackend, dcim()));
        // With the structure kept, a plan named "Card" puts a file at
        // <dest>/Card/DCIM/100TEST/IMG_0.JPG, the path the tests look for.
        request.keepStructure = true;
        request.source = cardSource();
        launch(controller().start(std::move(request)));
        waitFor([this] { return panel()->stripShown() && !panel()->headline().isEmpty(); });
    }
    // False before the first run, when there is no state or progress yet. The busy check also
    // holds a test back until the controller can take the next action. A stopped run counts as
    // finished too.
    bool finished() {
        const auto &s = controller().state();
        return s && s->progress && s->progress->finished && !controller().busy();
    }
    // The button goes to press() unchecked, so it has to be on the panel at that moment.
    void pressKind(IngestPanelButton::Kind kind) { press(panel()->button(kind)); }
};

TEST_F(IngestPanelTest, StopThenResumeFinishes) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString suffix = brightness == Brightness::light ? "-light" : "-dark";
        openTab({1100, 760}, brightness, tabDeps());
        // Must be in place before the run starts, or three such small files could be read before
        // Stop is pressed.
        cardBackend->gate = &gate;
        const QString dest = folder("Stop" + suffix);
        startRun({ingest::DestinationPlan::forFolder(dest, "Card")});
        waitFor([this] { return panel()->headline().startsWith("Reading Card"); });
        pressKind(IngestPanelButton::Kind::stop);
        // The held read has to be let go, or the stopped run could not wind down and the wait
        // below would time out.
        gate.open();
        waitFor([this] { return finished(); }, 60000);
        EXPECT_EQ(panel()->headline(), "Stopped \u00B7 Resume carries on where it left off");
        EXPECT_EQ(panel()->icon(), IngestPanelIcon::failed);
        ASSERT_NE(panel()->button(IngestPanelButton::Kind::resume), nullptr);
        EXPECT_NE(panel()->button(IngestPanelButton::Kind::report), nullptr);
        settle(200);
        app->shoot("ingest", "stopped" + suffix);
        const TabWalk walk = walkTab(panel());
        EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join("\n").toStdString();
        EXPECT_TRUE(walk.reached.contains(panel()->button(IngestPanelButton::Kind::resume)));

        pressKind(IngestPanelButton::Kind::resume);
        // finished() may still be true from the stopped run just after the press, so the headline
        // is what proves that the resumed run ended.
        waitFor([this] { return finished() && panel()->headline().startsWith("All"); }, 60000);
        EXPECT_EQ(panel()->headline(), "All 3 files verified everywhere \u00B7 safe to format Card");
        EXPECT_EQ(panel()->icon(), IngestPanelIcon::verified);
        EXPECT_TRUE(QFileInfo::exists(dest + "/Card/DCIM/100TEST/IMG_2.JPG"));
        pressKind(IngestPanelButton::Kind::dismiss);
        EXPECT_FALSE(panel()->stripShown());
        cardBackend->gate = nullptr;
        // An opened latch would let the dark pass read straight through, so it gets a fresh closed
        // one.
        gate = Latch();
    }
}

// The remote's base folder became a file after the check: every file fails there,
// only that lane offers its retry, and once fixed the retry finishes the run while
// the folder's copies stay as they were.
TEST_F(IngestPanelTest, FailedLaneRetriesOnlyItsDestination) {
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString suffix = brightness == Brightness::light ? "-light" : "-dark";
        openTab({1100, 760}, brightness, tabDeps());
        const QString dest = folder("Kept" + suffix);
        TransferTarget server = namedTarget(TargetKind::sftp, "Server" + suffix);
        addTarget(server);
        const QString base = remoteRoot() + "/" + server.name();
        // Any directory at this path has to go first, since a file cannot be created over it; the
        // parent is then made sure of.
        QDir(base).removeRecursively();
        QDir().mkpath(remoteRoot());
        QFile blocker(base);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The order of the plans decides the lanes below: 0 is the folder, 1 the server.
        startRun({ingest::DestinationPlan::forFolder(dest, "Card"), ingest::DestinationPlan::forTarget(server, "Card", false)});
        waitFor([this] { return finished(); }, 60000);
        EXPECT_EQ(panel()->headline(), "Finished with 3 failed");
        EXPECT_EQ(panel()->tone(), IngestPanelTone::danger);
        EXPECT_NE(panel()->button(IngestPanelButton::Kind::retryFailed), nullptr);
        const QList<IngestLaneRow *> lanes = panel()->laneRows();
        ASSERT_EQ(lanes.size(), 2);
        EXPECT_FALSE(lanes[0]->retryButton()->isVisible());
        EXPECT_TRUE(lanes[1]->retryButton()->isVisible());
        EXPECT_TRUE(lanes[1]->lineText().endsWith("3 failed")) << lanes[1]->lineText().toStdString();
        // Two line breaks make three lines, one for each failed file.
        EXPECT_EQ(lanes[1]->tooltipText().count('\n'), 2) << "one line per failure";
        settle(200);
        app->shoot("ingest", "failed" + suffix);

        const QString kept = dest + "/Card/DCIM/100TEST/IMG_0.JPG";
        // Taken before the retry, together with the count below: an unchanged time shows the copy
        // was not rewritten, an unchanged count that nothing was made for the folder again.
        const QDateTime before = QFileInfo(kept).lastModified();
        const int madeForFolders = script.madeForFolders;
        // The blocking file goes first, because mkpath cannot make a directory where a file
        // stands.
        QFile::remove(base);
        QDir().mkpath(base);
        press(lanes[1]->retryButton());
        waitFor([this] { return finished() && panel()->headline().startsWith("All"); }, 60000);
        EXPECT_EQ(panel()->headline(), "All 3 files verified everywhere \u00B7 safe to format Card");
        EXPECT_EQ(QFileInfo(kept).lastModified(), before) << "the folder's copies are left alone";
        EXPECT_EQ(script.madeForFolders, madeForFolders);
        EXPECT_TRUE(QFileInfo::exists(base + "/Card/DCIM/100TEST/IMG_1.JPG"));
        pressKind(IngestPanelButton::Kind::dismiss);
    }
}

// Two stopped jobs, dismissed: the banner names the newest, with the sentence for a
// card that is gone; Discard shows the other; Resume finishes it.
TEST_F(IngestPanelTest, BannerOffersTheNewestUnfinishedJob) {
    openTab({1100, 760}, Brightness::light, tabDeps());
    const QString dest = folder("Banner");
    for (int i = 0; i < 2; ++i) {
        // Each run needs its own closed latch, as the previous round left this one open.
        gate = Latch();
        cardBackend->gate = &gate;
        // "Run 0" and "Run 1" keep the two jobs' copies apart inside the one destination folder.
        startRun({ingest::DestinationPlan::forFolder(dest, QStringLiteral("Run %1").arg(i))});
        pressKind(IngestPanelButton::Kind::stop);
        gate.open();
        waitFor([this] { return finished(); }, 60000);
        pressKind(IngestPanelButton::Kind::dismiss);
        // Makes the list of unfinished jobs be read again, now including the one just stopped.
        container.read(unfinishedIngestsProvider).invalidate();
        settle(50);
    }
    cardBackend->gate = nullptr;
    const QList<ingest::IngestJobRecord> jobs = runSync(storePtr->jobs(true));
    ASSERT_EQ(jobs.size(), 2);
    // With no source present the banner adds that the rest need the card; publishing the card
    // again below shortens the sentence.
    publish({});
    IngestResumeBanner *banner = panel()->banner();
    waitFor([banner] { return banner->isVisible(); });
    EXPECT_EQ(banner->text(), "An ingest from Card didn\u2019t finish. Files already copied can finish now; the rest "
                              "need Card plugged in.");
    for (Brightness brightness : {Brightness::light, Brightness::dark}) {
        app->setBrightness(brightness);
        settle(200);
        app->shoot("ingest", brightness == Brightness::light ? "banner-light" : "banner-dark");
    }
    press(banner->discardButton());
    // The store is asked first, because the banner may still be showing the discarded job.
    waitFor([this] { return runSync(storePtr->jobs(true)).size() == 1; });
    waitFor([banner] { return banner->isVisible(); });
    publish({cardSource()});
    EXPECT_EQ(banner->text(), "An ingest from Card didn\u2019t finish.");
    // value(0) gives a default record if the list is empty, so the test fails here instead of
    // crashing. The last of the two earlier records being left means the banner had offered the
    // first.
    EXPECT_EQ(runSync(storePtr->jobs(true)).value(0).id, jobs.last().id) << "the other job is left";
    press(banner->resumeButton());
    waitFor([this] { return finished() && panel()->headline().startsWith("All"); }, 60000);
    EXPECT_EQ(panel()->headline(), "All 3 files verified everywhere \u00B7 safe to format Card");
    EXPECT_TRUE(runSync(storePtr->jobs(true)).isEmpty());
}

} // namespace
