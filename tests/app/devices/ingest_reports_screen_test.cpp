// The list of past ingests and the folder check in the program's window: jobs of real
// ingests through the real controller, folders whose checksums.b3 Debian's b3sum
// wrote, the host's folder picker answered by the test and the hashing seam watched.
// Pictures of the list, the empty list, a check running and its result.

#include "app/state/ingest/ingest_history_view.h"
#include "app/ui/declutter/scan_progress_bar.h"
#include "app/ui/ingest/ingest_report_screen.h"
#include "app/ui/ingest/ingest_reports_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/stock.h"

#include "ingest_pages_rig.h"
#include "mv_test/b3sum.h"
#include "mv_test/host_rig.h"
#include "mv_test/latch.h"
#include "mv_test/screen_checks.h"
#include "mv_test/tool_output.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using namespace mv;
using namespace mv::ingest;
using namespace mv::test;

namespace {

Timestamp localTime(int y, int mo, int d, int h, int mi) {
    return Timestamp::fromMs(QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch());
}

void write(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// "checksums.b3" of `names` in `folder`, as b3sum writes it from inside the folder.
void b3sumList(const QString &folder, const QStringList &names) {
    write(folder + QStringLiteral("/checksums.b3"), toolOutput(QStringLiteral("b3sum"), names, {}, folder));
}

class ReportsScreenTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        rig.clock.setNow(localTime(2025, 6, 1, 10, 5));
    }
    void TearDown() override {
        shown.reset();
        UiTest::TearDown();
    }

    IngestReportsScreen *open(Brightness brightness = Brightness::dark) {
        AppWindow::Options o;
        o.size = {900, 700};
        o.brightness = brightness;
        shown = std::make_unique<AppWindow>(rig.container, o);
        IngestReportsScreen::Deps deps;
        deps.check.system = host.system.get();
        deps.check.hasher = [this](QString path) { return hash(std::move(path)); };
        screen = new IngestReportsScreen(rig.container, deps);
        shown->push(screen, QStringLiteral("Ingest reports"));
        waitFor([&] { return !rig.container.read(ingestJobsProvider).state().loading; });
        shown->settle();
        return screen;
    }

    // The hashing seam: records each path, may wait for a gate, may throw or act.
    QCoro::Task<QString> hash(QString path) {
        hashed << path;
        if (onHash)
            onHash(path);
        if (gate && !gate->isOpen()) {
            Latch::Awaiter held = gate->wait();
            co_await held;
        }
        if (path.endsWith(throwOn) && !throwOn.isEmpty())
            throw std::runtime_error("the disk went away");
        QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(path);
        const Blake3FileHash h = co_await std::move(hashing);
        co_return h.digest.hex();
    }

    // Runs "Verify a folder…" on `folder` and waits until the flow has nothing more to show.
    void check(const QString &folder) {
        pickAnswer = folder;
        AppWindow::click(screen->verifyFolderButton());
    }
    Dialog *resultDialog() {
        for (Dialog *d : shown->window().findChildren<Dialog *>(QStringLiteral("folderCheckResult")))
            if (!d->finished())
                return d;
        return nullptr;
    }
    Dialog *progressDialog() {
        for (Dialog *d : shown->window().findChildren<Dialog *>(QStringLiteral("folderCheckProgress")))
            if (!d->finished())
                return d;
        return nullptr;
    }
    QString waitForResult() {
        waitFor([&] { return resultDialog() != nullptr; });
        Dialog *d = resultDialog();
        if (!d)
            return {};
        const QString body = d->findChild<TextLabel *>(QStringLiteral("folderCheckBody"))->text();
        const QString title = d->findChildren<TextLabel *>().first()->text();
        return title + QStringLiteral("\n--\n") + body;
    }
    void closeResult() {
        if (Dialog *d = resultDialog())
            d->action(0)->click();
        shown->settle();
    }
    SnackBarHost *snack() { return SnackBarHost::of(&shown->window()); }
    void shootBoth(const QString &name) { test::shootBoth(*shown, QStringLiteral("history"), name, 3); }
    QString folder(const QString &name) { return rig.tmp.filePath(name); }

    QString ingest(int count, const QList<DestinationPlan> &plans, bool verify, const QString &name) {
        return ingestCard(rig, count, 8 * 1024, plans, verify, name);
    }

    IngestRig rig;
    std::optional<QString> pickAnswer;
    HostRig host{[this](const MethodCall &call, const MethodResult &r) {
        if (call.method != QLatin1String("file.pickFolder"))
            return false;
        r.success(pickAnswer ? Value(*pickAnswer) : Value());
        return true;
    }};
    QStringList hashed;
    std::function<void(const QString &)> onHash;
    Latch *gate = nullptr;
    QString throwOn;
    std::unique_ptr<AppWindow> shown;
    QPointer<IngestReportsScreen> screen;
};

TEST_F(ReportsScreenTest, JobsListedNewestFirstAndOpened) {
    open(Brightness::light);
    ASSERT_TRUE(screen->emptyState());
    EXPECT_EQ(screen->model()->rowCount(), 0);
    shootBoth(QStringLiteral("empty"));

    ingest(1, {DestinationPlan::forFolder(folder("a"), QString())}, true, QStringLiteral("EOS_DIGITAL"));
    rig.clock.setNow(localTime(2025, 6, 2, 8, 15));
    ingest(1, {DestinationPlan::forFolder(folder("b"), QString()), DestinationPlan::forFolder(folder("c"), QString())},
           false, QStringLiteral("Pocket"));
    waitFor([&] { return screen->model()->rowCount() == 2; });
    shown->settle();
    ASSERT_EQ(screen->model()->rowCount(), 2);
    EXPECT_FALSE(screen->emptyState());
    QStringList rows;
    for (int i = 0; i < 2; ++i)
        rows << screen->model()->index(i).data().toString() + QStringLiteral(" | ") +
                    screen->model()->index(i).data(IngestHistoryModel::SubtitleRole).toString();
    EXPECT_EQ(rows, (QStringList{"Pocket | 2 Jun 2025, 08:15 \u00b7 2 destinations \u00b7 not verified",
                                 "EOS_DIGITAL | 1 Jun 2025, 10:05 \u00b7 1 destination"}));
    shootBoth(QStringLiteral("list"));

    // Tab reaches back, "Verify a folder…" and the list, in order; Enter on the
    // keyboard's row opens its report.
    const TabWalk walk = walkTab(screen);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(walk.reached.contains(screen->verifyFolderButton()));
    EXPECT_TRUE(walk.reached.contains(screen->list()));
    screen->list()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(screen->list(), Qt::Key_Down);
    QTest::keyClick(screen->list(), Qt::Key_Return);
    shown->settle();
    auto *report = qobject_cast<IngestReportScreen *>(shown->navigator().top());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->jobId(), screen->model()->jobs()[1].id) << "the second row, EOS_DIGITAL";
}

TEST_F(ReportsScreenTest, GermanLocaleStillReadsJun) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ingest(1, {DestinationPlan::forFolder(folder("a"), QString())}, true, QStringLiteral("Card"));
    open();
    ASSERT_EQ(screen->model()->rowCount(), 1);
    EXPECT_TRUE(screen->model()->index(0).data(IngestHistoryModel::SubtitleRole).toString().startsWith("1 Jun 2025"));
    QLocale::setDefault(before);
}

// Files listed by b3sum, names with a space and a backslash: all match; then 120
// changed; an empty list; none; a pipe or a folder of that name; a throwing hash.
TEST_F(ReportsScreenTest, FolderCheckOutcomes) {
    open(Brightness::light);
    const QString disk = folder("Backup disk");
    QStringList names{QStringLiteral("a b.jpg"), QStringLiteral("back\\slash.jpg")};
    for (int i = 0; i < 120; ++i)
        names << QStringLiteral("DCIM/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
    for (int i = 0; i < names.size(); ++i)
        write(disk + QLatin1Char('/') + names[i], QByteArray::number(i).repeated(50));
    b3sumList(disk, names);

    // Escape and a click on the scrim leave the running check open.
    Latch held;
    gate = &held;
    check(disk);
    waitFor([&] { return held.waiting() > 0; });
    shown->settle();
    Dialog *progress = progressDialog();
    ASSERT_TRUE(progress);
    QTest::keyClick(progress, Qt::Key_Escape);
    QTest::mouseClick(progress, Qt::LeftButton, {}, QPoint(4, 4));
    shown->settle();
    EXPECT_EQ(progressDialog(), progress) << "not dismissed";
    EXPECT_EQ(progress->findChild<TextLabel *>(QStringLiteral("folderCheckCount"))->text(), QStringLiteral("Reading\u2026"));
    shootBoth(QStringLiteral("checking"));
    gate = nullptr;
    held.open();
    QString result = waitForResult();
    EXPECT_EQ(result, QStringLiteral("Everything matches\n--\n122 of 122 files match their checksums."));
    EXPECT_FALSE(progressDialog());
    shootBoth(QStringLiteral("result"));
    closeResult();

    for (int i = 0; i < 120; ++i)
        write(disk + QLatin1Char('/') + names[i + 2], "changed");
    check(disk);
    result = waitForResult();
    const QStringList parts = result.split(QStringLiteral("\n\n"));
    ASSERT_EQ(parts.size(), 2) << result.toStdString();
    EXPECT_EQ(parts[0], QStringLiteral("Check finished\n--\n2 of 122 files match their checksums."));
    EXPECT_EQ(parts[1].split(QLatin1Char('\n')).size(), 51) << "50 of the 120 changed under Changed:";
    closeResult();

    const QString empty = folder("Empty");
    write(empty + QStringLiteral("/checksums.b3"), {});
    check(empty);
    EXPECT_EQ(waitForResult(), QStringLiteral("Everything matches\n--\n0 of 0 files match their checksums."));
    closeResult();

    // No list, a pipe named like it, a folder named like it: refused at once, nothing read.
    const QString none = folder("Nothing here");
    QDir().mkpath(none);
    const QString piped = folder("Piped");
    QDir().mkpath(piped);
    ASSERT_EQ(::mkfifo(QFile::encodeName(piped + QStringLiteral("/checksums.b3")).constData(), 0600), 0);
    const QString foldered = folder("Foldered");
    QDir().mkpath(foldered + QStringLiteral("/checksums.b3"));
    hashed.clear();
    for (const QString &f : {none, piped, foldered}) {
        shown->settle(int(SnackBarHost::kDuration.count()) + 200);
        check(f);
        // A list that could not be refused at once would hold the check for good (a
        // pipe's open waits for a writer): no answer ever comes.
        ASSERT_TRUE(waitFor([&] { return snack()->showing(); })) << "the check held on " << f.toStdString();
        EXPECT_EQ(snack()->message(),
                  QStringLiteral("There\u2019s no checksums.b3 in ") + QFileInfo(f).fileName() + QLatin1Char('.'));
        EXPECT_FALSE(progressDialog());
    }
    EXPECT_TRUE(hashed.isEmpty());

    throwOn = QStringLiteral("IMG_0003.JPG");
    check(disk);
    EXPECT_EQ(waitForResult(), QStringLiteral("Check finished\n--\nCouldn\u2019t check it: the disk went away"));
    closeResult();
}

// Paths that lead out of the folder or to something not a file count as missing,
// and nothing of them is hashed.
TEST_F(ReportsScreenTest, EscapingPathsAreMissingAndNeverRead) {
    open();
    const QString disk = folder("disk");
    write(disk + QStringLiteral("/in.jpg"), "inside");
    write(folder("out.jpg"), "outside, beside the folder");
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder("pipe")).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(disk + QStringLiteral("/fifo")).constData(), 0600), 0);
    QDir().mkpath(disk + QStringLiteral("/sub"));
    ASSERT_TRUE(QFile::link(folder("out.jpg"), disk + QStringLiteral("/link.jpg")));
    const QByteArray outDigest = b3sum(folder("out.jpg")).toLatin1();
    QByteArray list;
    for (const char *name : {"../out.jpg", "/dev/zero", "a/../../pipe", "link.jpg", "fifo", "sub"})
        list += outDigest + "  " + name + "\n";
    write(disk + QStringLiteral("/checksums.b3"), list);
    check(disk);
    // A path opened or read would hold the check for good (a pipe waits for a writer,
    // /dev/zero never ends): no result would come.
    const QString result = waitForResult();
    EXPECT_TRUE(result.startsWith(QStringLiteral("Check finished\n--\n0 of 6 files match their checksums.\n\nMissing:")))
        << result.toStdString();
    EXPECT_TRUE(hashed.isEmpty()) << hashed.join(QLatin1Char(' ')).toStdString();
    closeResult();
}

// Cancel after 10 of 2,000: the dialog closes, "Check cancelled", nothing hashed
// after; the next check runs.
TEST_F(ReportsScreenTest, CancelStopsTheCheck) {
    open();
    const QString disk = folder("many");
    QByteArray list;
    for (int i = 0; i < 2000; ++i) {
        const QString name = QStringLiteral("f%1.jpg").arg(i);
        write(disk + QLatin1Char('/') + name, QByteArray::number(i));
        list += QByteArray(64, 'a') + "  " + name.toUtf8() + "\n";
    }
    write(disk + QStringLiteral("/checksums.b3"), list);
    onHash = [this](const QString &) {
        if (hashed.size() == 10)
            progressDialog()->action(0)->click();
    };
    check(disk);
    waitFor([&] { return snack()->showing(); });
    EXPECT_EQ(snack()->message(), QStringLiteral("Check cancelled"));
    shown->settle();
    EXPECT_FALSE(progressDialog());
    shown->settle(500);
    EXPECT_EQ(hashed.size(), 10);
    EXPECT_FALSE(resultDialog());

    onHash = nullptr;
    const QString small = folder("small");
    write(small + QStringLiteral("/one.jpg"), "one");
    b3sumList(small, {QStringLiteral("one.jpg")});
    check(small);
    EXPECT_EQ(waitForResult(), QStringLiteral("Everything matches\n--\n1 of 1 files match their checksums."));
    closeResult();
}

} // namespace
