// Checking copies again: a generated card (photos, videos and sidecars, 4 GiB, in
// /dev/shm; smaller when it lacks room, as printed) is ingested once into a folder;
// then, page cache warm, best of 3 each:
//   - reverifyJob of that job against `b3sum --check checksums.b3` in the folder,
//     ratio of times at most 1.5;
//   - verifyFolder of the folder against the same, at most 1.3.
// Prints every time, the longest event-loop gap during ours and the longest time ours
// held the loop (bar under 50 ms; loop_stalls.h tells held time from waiting for a CPU).
// Exits 1 on a miss.
//
//   ingest_reverify [--dir <folder, default /dev/shm>] [--mib <card size>]

#include "app/data/db/app_database.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_reverify.h"
#include "app/services/ingest/ingest_store.h"

#include "bench_util.h"
#include "ingest_card.h"
#include "loop_stalls.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>


using namespace mv;
using namespace mv::ingest;

namespace {

constexpr int kRuns = 3;
constexpr double kJobBar = 1.5;
constexpr double kFolderBar = 1.3;
constexpr qint64 kGapBarMs = 50;
constexpr qint64 kMiB = 1024 * 1024;

QCoro::Task<int> ingestCard(IngestEngine *engine, std::shared_ptr<ExplorerBackend> backend, IngestStartOptions options) {
    QCoro::Task<IngestProgress> running = engine->start(std::move(backend), CancelToken::create(), std::move(options));
    const IngestProgress p = co_await std::move(running);
    co_return p.finished ? p.failed() : 1;
}

QCoro::Task<int> reverifyOnce(IngestStore *store, QList<DestinationPlan> plans) {
    QCoro::Task<std::optional<SavedIngest>> loading = store->load(QStringLiteral("bench"));
    std::optional<SavedIngest> saved = co_await std::move(loading);
    if (!saved)
        co_return -1;
    QCoro::Task<ReverifyResult> checking = reverifyJob(std::move(*saved), std::move(plans), *store, {});
    const ReverifyResult r = co_await std::move(checking);
    co_return r.problems.isEmpty() && r.unchecked == 0 ? r.ok : -1;
}

QCoro::Task<int> checkFolder(QString folder) {
    QCoro::Task<FolderCheck> checking = verifyFolder(std::move(folder), {});
    const FolderCheck c = co_await std::move(checking);
    co_return c.clean() ? c.ok : -1;
}

std::optional<double> runReference(const QString &folder, qint64 *gap) {
    const bench::ScriptRun run =
        bench::runScriptWatchingLoop(QStringLiteral("cd \"$1\" && b3sum --check --quiet checksums.b3"), {folder});
    *gap = run.longestGapMs;
    return run.seconds;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bench::CardPlace place = bench::cardPlace(args);
    const QString base = place.base;
    qint64 cardBytes = place.bytes;
    if (!bench::toolsPresent({"b3sum", "sh"}))
        return 1;
    // The card and its copy.
    const qint64 room = bench::freeBytes(base) - 512 * kMiB;
    if (cardBytes * 2 > room) {
        cardBytes = std::max<qint64>(room / 2, 256 * kMiB);
        std::printf("%s lacks room for a 4 GiB card: using %lld MiB\n", qPrintable(base),
                    static_cast<long long>(cardBytes / kMiB));
    }
    QTemporaryDir work(base + QStringLiteral("/ingest-reverify-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString card = work.filePath(QStringLiteral("card"));
    const QString out = work.filePath(QStringLiteral("out"));
    std::printf("writing a %lld MiB card in %s\n", static_cast<long long>(cardBytes / kMiB), qPrintable(work.path()));
    std::fflush(stdout);
    if (!bench::writeCard(card, cardBytes, 11)) {
        std::fprintf(stderr, "cannot write the card\n");
        return 1;
    }

    AppDatabase database(work.filePath(QStringLiteral("murnavelle.db")));
    SqliteIngestStore store(database);
    IngestEngine engine(store, {}, [&work] { return work.filePath(QStringLiteral("spool")); });
    IngestStartOptions o;
    o.conflict = ConflictRule::rename;
    const QList<DestinationPlan> plans{DestinationPlan::forFolder(out, QString())};
    o.destinations = plans;
    o.files = bench::cardFiles(card);
    o.jobId = QStringLiteral("bench");
    o.keepStructure = true;
    o.sourceName = QStringLiteral("BENCH");
    o.sourceKey = QStringLiteral("vol:bench");
    o.verify = true;
    if (bench::runSync(ingestCard(&engine, std::make_shared<VolumeBackend>(card), std::move(o))) != 0) {
        std::fprintf(stderr, "the ingest failed\n");
        return 1;
    }
    QDir(card).removeRecursively(); // only the copies are read from here on

    // Warm the page cache with one untimed pass of each.
    qint64 ignored = 0;
    if (!runReference(out, &ignored) || bench::runSync(checkFolder(out)) < 0) {
        std::fprintf(stderr, "the warm-up check failed\n");
        return 1;
    }
    double bestJob = 1e30, bestFolder = 1e30, bestRef = 1e30;
    qint64 longestGap = 0;
    double longestHeld = 0;
    for (int run = 1; run <= kRuns; ++run) {
        // The loop's gaps split by the scheduler's account of its thread: the bar is on
        // the time ours held it, not on the time it waited for a CPU.
        bench::LoopStalls jobStalls;
        const bench::LoopRun<int> job =
            bench::runWatchingLoop(reverifyOnce(&store, plans), [&] { jobStalls.tick(); });
        bench::LoopStalls folderStalls;
        const bench::LoopRun<int> folder = bench::runWatchingLoop(checkFolder(out), [&] { folderStalls.tick(); });
        qint64 refGap = 0;
        const std::optional<double> ref = runReference(out, &refGap);
        if (!job.value || *job.value < 0 || !folder.value || *folder.value < 0 || !ref) {
            std::fprintf(stderr, "a check failed\n");
            return 1;
        }
        const double jobHeld = jobStalls.mostHeld().heldMs();
        const double folderHeld = folderStalls.mostHeld().heldMs();
        std::printf("run %d: reverifyJob %.3f s (gap %lld ms, held %.1f ms), verifyFolder %.3f s (gap %lld ms, "
                    "held %.1f ms), b3sum --check %.3f s (an idle loop's gap meanwhile %lld ms)\n",
                    run, job.seconds, static_cast<long long>(job.longestGapMs), jobHeld, folder.seconds,
                    static_cast<long long>(folder.longestGapMs), folderHeld, *ref, static_cast<long long>(refGap));
        std::fflush(stdout);
        bestJob = std::min(bestJob, job.seconds);
        bestFolder = std::min(bestFolder, folder.seconds);
        bestRef = std::min(bestRef, *ref);
        longestGap = std::max({longestGap, job.longestGapMs, folder.longestGapMs});
        longestHeld = std::max({longestHeld, jobHeld, folderHeld});
    }
    bool pass = bench::report("reverifyJob of the job vs b3sum --check", bestJob, bestRef, kJobBar);
    pass = bench::report("verifyFolder of the folder vs b3sum --check", bestFolder, bestRef, kFolderBar) && pass;
    std::printf("longest event-loop gap during ours: %lld ms\n", static_cast<long long>(longestGap));
    std::printf("longest ours held the event loop (the gap less the wait for a CPU): %.1f ms (bar < %lld ms)\n",
                longestHeld, static_cast<long long>(kGapBarMs));
    pass = pass && longestHeld < double(kGapBarMs);
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
