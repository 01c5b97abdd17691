// The report page of one ingest in the program's window, over jobs of real ingests
// into temporary folders through the real controller and store; the host's folder
// picker and file viewer answered by the test. Pictures of a safe job, one with
// failures and one not verified, light and dark.

#include "app/ui/ingest/ingest_report_list.h"
#include "app/ui/ingest/ingest_report_screen.h"
#include "app/state/ingest/ingest_report_view.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"

#include "ingest_pages_rig.h"
#include "peer/fake_receiver.h"
#include "mv_test/b3sum.h"
#include "mv_test/host_rig.h"
#include "mv_test/log_lines.h"
#include "mv_test/screen_checks.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>

using namespace mv;
using namespace mv::ingest;
using namespace mv::test;

namespace {

Timestamp localTime(int y, int mo, int d, int h, int mi) {
    return Timestamp::fromMs(QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch());
}

class ReportScreenTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        rig.clock.setNow(localTime(2025, 6, 1, 10, 5));
    }
    void TearDown() override {
        shown.reset();
        UiTest::TearDown();
    }

    QString folder(const QString &name) { return rig.tmp.filePath(name); }

    QString ingest(int count, const QList<DestinationPlan> &plans, bool verify = true) {
        return ingestCard(rig, count, 48 * 1024, plans, verify, QStringLiteral("Card 1/2"));
    }
    TransferTarget remote(const QString &name) {
        rig.targets << namedTarget(TargetKind::sftp, name);
        return rig.targets.last();
    }

    IngestReportScreen *open(const QString &jobId, Brightness brightness = Brightness::dark) {
        AppWindow::Options o;
        o.size = {960, 820};
        o.brightness = brightness;
        shown = std::make_unique<AppWindow>(rig.container, o);
        screen = new IngestReportScreen(jobId, rig.container, {host.system.get()});
        shown->push(screen, QStringLiteral("Ingest report"));
        waitFor([&] { return screen->body() != IngestReportScreen::Body::loading; });
        shown->settle();
        return screen;
    }
    // Waits for a report read again after the controller's change.
    void waitForReport(const std::function<bool()> &done) {
        waitFor([&] { return done(); });
        shown->settle();
    }
    SnackBarHost *snack() { return SnackBarHost::of(&shown->window()); }
    void shootBoth(const QString &name) { test::shootBoth(*shown, QStringLiteral("report"), name, 4); }
    QStringList lines() {
        QStringList out;
        for (ReportLine *l : screen->destinationLines())
            out << l->subtitle();
        return out;
    }

    IngestRig rig;
    // What the host's folder picker answers: a path, null (cancelled), or nothing
    // (no handler).
    std::optional<Value> pickAnswer;
    QStringList revealed;
    HostRig host{[this](const MethodCall &call, const MethodResult &r) {
        if (call.method == QLatin1String("file.pickFolder")) {
            if (!pickAnswer)
                return false;
            r.success(*pickAnswer);
            return true;
        }
        if (call.method == QLatin1String("file.reveal")) {
            revealed << *call.arguments.map()->at(0).second.string();
            r.success();
            return true;
        }
        return false;
    }};
    std::unique_ptr<AppWindow> shown;
    QPointer<IngestReportScreen> screen;
};

// A safe job opens with the filter off and every file; switching it on leaves the one
// line. A verified job offers the re-check interval and stores the choice.
TEST_F(ReportScreenTest, SafeJobFilterRecheckAndPictures) {
    const QString jobId = ingest(4, {DestinationPlan::forFolder(folder("a"), QString()),
                                     DestinationPlan::forFolder(folder("b"), QString())});
    open(jobId, Brightness::light);
    ASSERT_EQ(screen->body(), IngestReportScreen::Body::report);
    EXPECT_EQ(screen->bar()->title(), QStringLiteral("Card 1/2"));
    EXPECT_EQ(screen->titleLabel()->text(), QStringLiteral("Safe to format Card 1/2"));
    EXPECT_FALSE(screen->filterOn());
    EXPECT_EQ(screen->rows()->shownFiles().size(), 4);
    ASSERT_EQ(lines().size(), 2);
    EXPECT_TRUE(lines()[0].startsWith(QStringLiteral("4 verified \u00b7 "))) << lines()[0].toStdString();
    EXPECT_TRUE(lines()[0].endsWith(QStringLiteral(" written")));
    EXPECT_FALSE(screen->retryButton()->isVisible()) << "no failures";
    EXPECT_TRUE(screen->statusText().startsWith(QStringLiteral("Last checked 1 Jun 2025, "))) << screen->statusText().toStdString();
    shootBoth(QStringLiteral("safe"));

    // The keyboard reaches the drop-down, the chip, the list and the buttons in order.
    const TabWalk walk = walkTab(screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(walk.reached.contains(screen->filterChip()));
    EXPECT_TRUE(walk.reached.contains(screen->recheckBox()));

    AppWindow::click(screen->filterChip());
    shown->settle();
    EXPECT_TRUE(screen->filterOn());
    const int noFiles = screen->rows()->filesHeaderRow() + 1;
    EXPECT_EQ(screen->rows()->row(noFiles).kind, IngestReportRows::Kind::noFiles);
    EXPECT_EQ(screen->rows()->index(noFiles).data().toString(),
              QStringLiteral("Every file is verified at every destination."));

    QComboBox *box = screen->recheckBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->currentText(), QStringLiteral("Only when I ask"));
    box->setCurrentIndex(2);
    Q_EMIT box->activated(2);
    waitFor([&] { return rig.load(jobId).record.reverifyDays == 91; });
    EXPECT_EQ(rig.load(jobId).record.reverifyDays, 91);
    waitForReport([&] { return screen->recheckBox() && screen->recheckBox()->currentText() == QStringLiteral("Every 3 months"); });
    EXPECT_TRUE(screen->filterOn()) << "the user's filter outlives a new report";
}

// A job that did not verify: the filter is on, no interval, its sentence, "never"
// checked until Verify again checks it; the status counts while it runs.
TEST_F(ReportScreenTest, UnverifiedJobAndVerifyAgain) {
    const QString jobId = ingest(3, {DestinationPlan::forFolder(folder("a"), QString()),
                                     DestinationPlan::forTarget(remote(QStringLiteral("nas")), QString(), false)},
                                 false);
    open(jobId, Brightness::light);
    EXPECT_TRUE(screen->filterOn());
    EXPECT_EQ(screen->rows()->shownFiles().size(), 3);
    EXPECT_FALSE(screen->recheckBox());
    EXPECT_EQ(screen->explanationLabel()->text(),
              QStringLiteral("Copied without verification. Nothing here proves the copies match."));
    EXPECT_EQ(screen->statusText(), QStringLiteral("Last checked never"));
    shootBoth(QStringLiteral("unverified"));

    Latch gate;
    rig.script.verifyGate = &gate;
    rig.clock.setNow(localTime(2025, 6, 3, 18, 30));
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return gate.waiting() > 0; });
    shown->settle();
    EXPECT_EQ(screen->statusText(), QStringLiteral("Checking copies \u00b7 3 of 6"));
    EXPECT_FALSE(screen->verifyButton()->isEnabled()) << "busy";
    gate.open();
    // The message shows for 4 s of the UI clock, which the waits move on: read it first.
    waitFor([&] { return snack()->showing(); });
    EXPECT_EQ(snack()->message(), QStringLiteral("All 6 copies still match"));
    waitForReport([&] { return screen->statusText().startsWith(QStringLiteral("Last checked 3 Jun")); });
    EXPECT_EQ(screen->statusText(), QStringLiteral("Last checked 3 Jun 2025, 18:30"));
    EXPECT_TRUE(screen->verifyButton()->isEnabled());
}

// One copy changed: Verify again says so, the failure shows, Retry failed rewrites
// it; a destination that cannot read copies back counts them apart; a re-verification
// that throws shows its error and leaves the page working.
TEST_F(ReportScreenTest, ChangedCopyRetryUncheckedAndThrowing) {
    const DestinationPlan local = DestinationPlan::forFolder(folder("a"), QString());
    const QString jobId =
        ingest(3, {local, DestinationPlan::forTarget(remote(QStringLiteral("nas")), QString(), false)});
    open(jobId);
    const SavedIngest saved = rig.load(jobId);
    // The folder destination's copy of file 2 is changed behind the app's back.
    const QString changed = folder("a") + QLatin1Char('/') + *saved.items.value({2, local.id()}).writtenPath;
    ASSERT_TRUE(QFile::exists(changed)) << changed.toStdString();
    {
        QFile f(changed);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("x");
    }
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return snack()->showing(); });
    EXPECT_EQ(snack()->message(), QStringLiteral("1 copy has changed or gone \u2014 Retry failed rewrites them"));
    waitForReport([&] { return screen->retryButton()->isVisible(); });
    EXPECT_EQ(screen->titleLabel()->text(), QStringLiteral("1 failed"));
    EXPECT_TRUE(screen->filterOn());
    EXPECT_EQ(screen->rows()->shownFiles(), QList<int>{2});
    ASSERT_EQ(screen->destinationLines().size(), 2);
    ASSERT_TRUE(screen->destinationLines()[0]->trailing()) << "the destination with the failure has its retry";
    EXPECT_FALSE(screen->destinationLines()[1]->trailing());
    shootBoth(QStringLiteral("failures"));

    // While a check runs, no retry can start.
    Latch gate;
    rig.script.verifyGate = &gate;
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return gate.waiting() > 0; });
    shown->settle();
    EXPECT_FALSE(screen->retryButton()->isEnabled());
    EXPECT_FALSE(screen->destinationLines()[0]->trailing()->isEnabled());
    gate.open();
    rig.script.verifyGate = nullptr;
    waitForReport([&] { return !rig.controller().busy() && screen->retryButton()->isEnabled(); });
    ASSERT_TRUE(screen->retryButton()->isVisible());
    shown->settle(int(SnackBarHost::kDuration.count()) + 200);

    AppWindow::click(screen->retryButton());
    waitForReport([&] { return !screen->retryButton()->isVisible() && !rig.controller().busy(); });
    EXPECT_EQ(screen->titleLabel()->text(), QStringLiteral("Safe to format Card 1/2"));
    EXPECT_EQ(b3sum(changed), b3sum(rig.tmp.filePath("card/") + saved.files[2].path)) << "rewritten";

    // The remote cannot compare copies: they are counted as unchecked.
    rig.script.check = RemoteScript::Check::none;
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return snack()->message().startsWith(QStringLiteral("All ")); });
    EXPECT_EQ(snack()->message(), QStringLiteral("All 3 copies still match \u00b7 3 can\u2019t be read back"));
    waitFor([&] { return !rig.controller().busy(); });

    rig.script.check = RemoteScript::Check::real;
    rig.script.connectThrows = QStringLiteral("the remote fell over");
    shown->settle(int(SnackBarHost::kDuration.count()) + 200);
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return snack()->showing(); });
    EXPECT_TRUE(snack()->message().contains(QStringLiteral("the remote fell over"))) << snack()->message().toStdString();
    EXPECT_TRUE(logMessages(QStringLiteral("ingest"), LogLevel::warn).join(QLatin1Char('\n')).contains(QStringLiteral("the remote fell over")));
    waitFor([&] { return screen->verifyButton()->isEnabled(); });
    EXPECT_TRUE(screen->verifyButton()->isEnabled()) << "the page still works";
}

// Copies at another device whose receiver answers an empty 404 to /api/hash (it
// cannot read them back): they count apart from those that still match.
TEST_F(ReportScreenTest, CopiesAPeerCannotReadBack) {
    FakeReceiver receiver;
    rig.script.realPeers = true;
    rig.targets << TransferTarget::blank(TargetKind::peer)
                       .copyWith({.name = QStringLiteral("Studio"), .host = QStringLiteral("127.0.0.1"),
                                  .port = receiver.port()});
    const QString jobId = ingest(2, {DestinationPlan::forFolder(folder("a"), QString()),
                                     DestinationPlan::forTarget(rig.targets.last(), QString(), false)});
    ASSERT_EQ(receiver.seen("POST", "/api/upload").size(), 2u) << "both files went to the peer";
    receiver.setHook([](const httplib::Request &q) -> std::optional<FakeReceiver::Answer> {
        if (q.path == "/api/hash")
            return FakeReceiver::Answer{404, ""};
        return std::nullopt;
    });
    open(jobId);
    AppWindow::click(screen->verifyButton());
    waitFor([&] { return snack()->showing(); });
    EXPECT_EQ(snack()->message(), QStringLiteral("All 2 copies still match \u00b7 2 can\u2019t be read back"));
}

// Export: the two files by the source's name and start, the viewer shown the JSON; a
// folder that is a file leaves nothing; a cancelled or missing picker does nothing.
TEST_F(ReportScreenTest, Export) {
    const QString jobId = ingest(2, {DestinationPlan::forFolder(folder("a"), QString())});
    open(jobId);
    const QString out = folder("exports");
    ASSERT_TRUE(QDir().mkpath(out));
    pickAnswer = Value(out);
    AppWindow::click(screen->exportButton());
    waitFor([&] { return snack()->showing(); });
    const QString base = QStringLiteral("Card 1_2 2025-06-01 1005 report");
    EXPECT_EQ(snack()->message(), QStringLiteral("Saved ") + base + QStringLiteral(".json and .html"));
    EXPECT_EQ(QDir(out).entryList(QDir::Files), (QStringList{base + ".html", base + ".json"}));
    QFile json(out + QLatin1Char('/') + base + QStringLiteral(".json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(json.readAll()).object().value("format").toString(),
              QStringLiteral("murnavelle-ingest-report/1"));
    EXPECT_EQ(revealed, QStringList{json.fileName()});

    // The chosen folder is a regular file now.
    const QString notAFolder = folder("not-a-folder");
    {
        QFile f(notAFolder);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    pickAnswer = Value(notAFolder);
    shown->settle(int(SnackBarHost::kDuration.count()) + 200);
    AppWindow::click(screen->exportButton());
    waitFor([&] { return snack()->showing(); });
    EXPECT_TRUE(snack()->message().startsWith(QStringLiteral("Couldn\u2019t save the report: "))) << snack()->message().toStdString();
    EXPECT_EQ(QFileInfo(notAFolder).size(), 0);
    EXPECT_EQ(QDir(rig.tmp.path()).entryList(QStringList{QStringLiteral("*report*")}), QStringList());

    // Cancelled, then no picker at all: nothing happens.
    for (const std::optional<Value> &answer : {std::optional<Value>(Value()), std::optional<Value>()}) {
        pickAnswer = answer;
        shown->settle(int(SnackBarHost::kDuration.count()) + 200);
        const int asked = host.count(QStringLiteral("file.pickFolder"));
        AppWindow::click(screen->exportButton());
        waitFor([&] { return host.count(QStringLiteral("file.pickFolder")) > asked; });
        shown->settle();
        EXPECT_FALSE(snack()->showing());
    }
    EXPECT_EQ(revealed.size(), 1);
}

// A job discarded while its page shows; an id the store never had.
TEST_F(ReportScreenTest, DiscardedJob) {
    const QString jobId = ingest(1, {DestinationPlan::forFolder(folder("a"), QString())});
    open(jobId);
    ASSERT_EQ(screen->body(), IngestReportScreen::Body::report);
    runSync(rig.controller().discard(jobId));
    waitForReport([&] { return screen->body() == IngestReportScreen::Body::missing; });
    EXPECT_EQ(screen->message(), QStringLiteral("This job no longer exists."));
    EXPECT_FALSE(screen->exportButton()->isVisible());
    EXPECT_FALSE(screen->bottomBar()->isVisible());
    EXPECT_EQ(screen->bar()->title(), QStringLiteral("Report"));

    open(QStringLiteral("no-such-job"));
    EXPECT_EQ(screen->message(), QStringLiteral("This job no longer exists."));
}

// The file rows' marks: one per destination, each with its tooltip.
TEST_F(ReportScreenTest, MarksHaveTooltips) {
    const QString jobId = ingest(2, {DestinationPlan::forFolder(folder("a"), QString())});
    open(jobId);
    const int row = screen->rows()->filesHeaderRow() + 2;
    ASSERT_EQ(screen->rows()->row(row).kind, IngestReportRows::Kind::file);
    auto *delegate = qobject_cast<ReportRowDelegate *>(screen->list()->itemDelegate());
    ASSERT_TRUE(delegate);
    const QModelIndex index = screen->rows()->index(row);
    const QRect mark = delegate->markRect(screen->list()->visualRect(index), 0);
    const QString tip = delegate->tooltipAt(index, mark.center());
    EXPECT_TRUE(tip.startsWith(folder("a") + QStringLiteral("\nVerified\n"))) << tip.toStdString();
    EXPECT_TRUE(delegate->tooltipAt(index, QPoint(30, mark.center().y())).isEmpty());
}

} // namespace
