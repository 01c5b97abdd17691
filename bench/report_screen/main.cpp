// The ingest report page of a job of 20,000 files × 4 destinations in a temporary
// database (offscreen, 1100 × 800), each figure beside a reference measured in the
// same run:
//
// 1. Opening the page until its first frame is drawn (the job read from the store,
//    the report built, the rows laid out, the window painted) against the sqlite3
//    tool running the store's three SELECTs of that job to /dev/null. The store's
//    load alone is printed beside. Bar: a ratio of 3.
// 2. Scrolling the file list a page per frame: the 99th percentile of the time to
//    paint one frame, against a QListView with the stock delegate over the same
//    paths. Bar: a ratio of 2.
// 3. The UI thread's longest stall while the page opens, seen by a 1 ms timer: the
//    time the page held the loop (on a CPU or blocked in a call; loop_stalls.h), with
//    the raw gap (waiting for a CPU on a loaded machine included) beside it. Bar: 50 ms.
//
// Times are the median of the runs, after one run that warms the fonts, the page
// cache and the first use of each widget. The destinations are read before the
// clock starts, as the program reads them at start-up.

#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_store.h"
#include "app/services/platform/mac_system.h"
#include "app/state/common/app_providers.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/state/ingest/ingest_report_view.h"
#include "app/ui/ingest/ingest_report_screen.h"
#include "app/ui/widgets/app_theme.h"
#include "app/ui/widgets/headed_list.h"
#include "common/bench_util.h"
#include "common/ingest_card.h"
#include "common/loop_stalls.h"
#include "engine/messenger.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QProcess>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mv;
using namespace mv::ingest;

namespace {

constexpr int kFiles = 20'000;
constexpr int kRuns = 5;
constexpr int kFrames = 400;
const QSize kWindow(1100, 800);
const QStringList kDests = {QStringLiteral("dir:/media/me/Backup"), QStringLiteral("nas-1"), QStringLiteral("s3-2"),
                            QStringLiteral("dav-3")};
const QString kJob = QStringLiteral("bench-job");

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

void awaitVoid(QCoro::Task<> task) {
    bench::runSync([](QCoro::Task<> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

const char *kFinish = R"SQL(
UPDATE ingest_jobs SET status = 'finished', finished_at = created_at + 3600000 WHERE id = 'bench-job';
UPDATE ingest_files SET blake3 = printf('%064x', idx), hash_from_source = 1 WHERE job_id = 'bench-job';
UPDATE ingest_items SET state = CASE WHEN idx % 97 = 0 THEN 'failed' ELSE 'done' END,
    verification = 'blake3', written_path = 'Ingest/' || idx || '.JPG', found = printf('%064x', idx),
    verified_at = 1714554187000 + idx,
    error = CASE WHEN idx % 97 = 0 THEN 'Connection reset by peer' ELSE NULL END
    WHERE job_id = 'bench-job';
)SQL";

QString selects() {
    return QStringLiteral(
        "SELECT id, source_key, source_name, created_at, conflict, keep_structure, verify, layout, source_info, "
        "destinations, status, finished_at, reverify_days, reverified_at FROM ingest_jobs WHERE id = 'bench-job';"
        "SELECT idx, source_path, rel_dir, name, size, modified, landed_path, spooled, blake3, hash_from_source "
        "FROM ingest_files WHERE job_id = 'bench-job' ORDER BY idx;"
        "SELECT idx, dest_id, state, written_path, error, attempts, verification, found, verified_at, resume, remote "
        "FROM ingest_items WHERE job_id = 'bench-job';");
}

void overrideProviders(ProviderContainer &container, std::shared_ptr<IngestStore> store) {
    container.overrideWith(ingestStoreProvider, [store](ProviderContainer &) {
        return std::make_unique<StateProvider<std::shared_ptr<IngestStore>>>(store);
    });
    container.overrideWith(targetsProvider, [](ProviderContainer &) {
        TargetsController::Deps deps;
        deps.load = []() -> QCoro::Task<QList<TransferTarget>> { co_return QList<TransferTarget>(); };
        deps.save = [](QList<TransferTarget>) -> QCoro::Task<> { co_return; };
        deps.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
        deps.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
        return std::make_unique<TargetsController>(std::move(deps));
    });
}

// The time per frame of scrolling `list` a page at a time, down and back up.
std::vector<double> scrollFrames(QAbstractScrollArea *list) {
    std::vector<double> frames;
    QScrollBar *bar = list->verticalScrollBar();
    const int step = list->viewport()->height();
    int value = 0, direction = 1;
    for (int i = 0; i < kFrames; ++i) {
        value += direction * step;
        if (value >= bar->maximum() || value <= 0) {
            value = std::clamp(value, 0, bar->maximum());
            direction = -direction;
        }
        bar->setValue(value);
        QElapsedTimer t;
        t.start();
        list->viewport()->repaint();
        frames.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return frames;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!bench::toolsPresent({"sqlite3"}))
        return 2;
    QTemporaryDir dir;
    const QString dbPath = dir.filePath(QStringLiteral("murnavelle.db"));
    auto db = std::make_unique<AppDatabase>(dbPath);
    auto store = std::make_shared<SqliteIngestStore>(*db);
    bench::runSync(db->db());
    awaitVoid(store->createJob(bench::cameraJobRecord(kJob, kDests.mid(1)), bench::cameraJobFiles(kFiles), kDests));
    {
        QProcess sql;
        sql.start(QStringLiteral("sqlite3"), {dbPath});
        sql.write(kFinish);
        sql.closeWriteChannel();
        if (!sql.waitForFinished(600'000) || sql.exitCode() != 0) {
            std::fprintf(stderr, "sqlite3 failed: %s\n", sql.readAllStandardError().constData());
            return 2;
        }
    }
    Engine engine;
    MacSystem system(engine.appMessenger());

    std::vector<double> opens, loads, references, gaps, held;
    QString worstStall;
    std::vector<double> oursFrames, stockFrames;
    for (int run = -1; run < kRuns; ++run) {
        const bool counted = run >= 0;
        // The store's load alone.
        {
            QElapsedTimer t;
            t.start();
            const std::optional<SavedIngest> saved = bench::runSync(store->load(kJob));
            if (counted)
                loads.push_back(double(t.nsecsElapsed()) / 1e6);
            if (!saved || saved->files.size() != kFiles)
                return 2;
        }
        // The reference: the same three SELECTs by the sqlite3 tool.
        {
            QElapsedTimer t;
            t.start();
            QProcess sql;
            sql.setStandardOutputFile(QProcess::nullDevice());
            sql.start(QStringLiteral("sqlite3"), {dbPath, selects()});
            if (!sql.waitForFinished(600'000) || sql.exitCode() != 0)
                return 2;
            if (counted)
                references.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        // Ours: the page opened in a window until its first frame.
        ProviderContainer container;
        overrideProviders(container, store);
        bench::runSync(container.read(targetsProvider).load());
        QWidget window;
        window.resize(kWindow);
        auto *lay = new QVBoxLayout(&window);
        lay->setContentsMargins(0, 0, 0, 0);
        AppTheme::dark(AppLook::darkroom).apply(&window);
        window.show();
        QApplication::processEvents();

        QElapsedTimer probeClock;
        double longestGap = 0;
        qint64 last = 0;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(1);
        auto stalls = std::make_unique<bench::LoopStalls>();
        QObject::connect(&probe, &QTimer::timeout, [&] {
            stalls->tick();
            const qint64 now = probeClock.nsecsElapsed();
            longestGap = std::max(longestGap, (now - last) / 1e6 - 1.0);
            last = now;
        });
        probeClock.start();
        probe.start();
        QElapsedTimer t;
        t.start();
        auto *screen = new IngestReportScreen(kJob, container, {&system});
        lay->addWidget(screen);
        while (screen->body() != IngestReportScreen::Body::report) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (t.elapsed() > 120'000) {
                std::fprintf(stderr, "the report did not open\n");
                return 2;
            }
        }
        window.repaint();
        if (counted)
            opens.push_back(double(t.nsecsElapsed()) / 1e6);
        stalls->tick();
        const qint64 now = probeClock.nsecsElapsed();
        longestGap = std::max(longestGap, (now - last) / 1e6 - 1.0);
        probe.stop();
        if (counted) {
            gaps.push_back(longestGap);
            held.push_back(stalls->mostHeld().heldMs());
            if (held.back() >= *std::max_element(held.begin(), held.end()))
                worstStall = stalls->describe(12);
        }
        stalls.reset();

        // Scrolling every file.
        screen->setFilter(false);
        QApplication::processEvents();
        const std::vector<double> ours = scrollFrames(screen->list());
        if (counted)
            oursFrames.push_back(percentile(ours, 0.99));

        // The stock list over the same paths, in the same window.
        QStringList paths;
        paths.reserve(kFiles);
        for (const IngestFile &f : screen->rows()->report()->saved().files)
            paths << f.path;
        delete screen;
        QStringListModel model(paths);
        auto *stock = new QListView;
        stock->setUniformItemSizes(true);
        stock->setModel(&model);
        lay->addWidget(stock);
        window.repaint();
        QApplication::processEvents();
        const double stockP99 = percentile(scrollFrames(stock), 0.99);
        if (counted)
            stockFrames.push_back(stockP99);
        delete stock;
    }

    std::printf("report page: %d files x %d destinations, %d runs, %d frames a run\n", kFiles, int(kDests.size()),
                kRuns, kFrames);
    bool ok = bench::report("open to first frame vs sqlite3's three SELECTs", median(opens), median(references), 3.0,
                            "ms");
    std::printf("%-48s ours %10.3f ms\n", "  the store's load alone", median(loads));
    ok = bench::report("scroll: p99 paint per frame vs stock QListView", median(oursFrames), median(stockFrames), 2.0,
                       "ms") && ok;
    const double gap = *std::max_element(gaps.begin(), gaps.end());
    const double mostHeld = *std::max_element(held.begin(), held.end());
    const bool stallOk = mostHeld <= 50;
    std::printf("%-48s ours %10.3f ms held, %.3f ms raw gap  (bar 50.00) %s\n", "longest UI-thread stall while opening",
                mostHeld, gap, stallOk ? "ok" : "MISSED");
    if (!stallOk)
        std::printf("%s\n", qPrintable(worstStall));
    return ok && stallOk ? 0 : 1;
}
