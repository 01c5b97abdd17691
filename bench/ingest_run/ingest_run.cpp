// A verifying ingest of a generated card (photos, videos and sidecars, 4 GiB, in
// /dev/shm; smaller when it lacks room, as printed) from a volume backend into two
// new folders, against `cp -r` of the card into one folder followed by `b3sum` of
// every source file and every copy: the same reads, writes and hashes a verified
// copy needs. Best of 3 each. Bars: ours ÷ reference at most 1.3; the ingest runs in
// a child whose peak RSS for the full card stays within 32 MiB of its peak for a
// 256 MiB card; the event loop held by the ingest for under 50 ms at a time. Exits 1
// on a miss.
//
// A gap between two ticks of the loop is the time the ingest held the thread plus
// the time the thread waited for a CPU; on a busy machine the second alone passes
// 50 ms (an idle loop in this process shows it during the reference runs). The
// scheduler's account of the loop's thread tells them apart (loop_stalls.h): the
// bar is on the time held, and the longest gap, its split and the idle loop's gap are
// printed beside it, with stacks sampled during the longest stalls.
//
//   ingest_run [--dir <folder, default /dev/shm>] [--mib <card size>]

#include "app/data/db/app_database.h"
#include "app/services/explorer/volume_backend.h"
#include "app/services/ingest/ingest_engine.h"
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

#include <unistd.h>

using namespace mv;
using namespace mv::ingest;

namespace {

constexpr int kRuns = 3;
constexpr double kRatioBar = 1.3;
constexpr qint64 kGapBarMs = 50;
constexpr long kRssBarKb = 32 * 1024;
constexpr qint64 kMiB = 1024 * 1024;

// A card of about `bytes`: per shot a photo of 6–14 MiB and its 4 KiB sidecar, and
// every tenth shot a video of 60–160 MiB.
QCoro::Task<int> ingest(IngestEngine *engine, std::shared_ptr<ExplorerBackend> backend, IngestStartOptions options) {
    QCoro::Task<IngestProgress> running = engine->start(std::move(backend), CancelToken::create(), std::move(options));
    const IngestProgress p = co_await std::move(running);
    int failed = p.failed();
    if (!p.finished || !p.safeToFormat)
        failed = std::max(failed, 1);
    co_return failed;
}

// The child: one ingest of `card` into "<out>/a" and "<out>/b"; writes the longest
// event-loop gap into `result`. Exit 0 when every copy was verified.
int child(const QString &card, const QString &out, const QString &result) {
    AppDatabase database(out + QStringLiteral("/murnavelle.db"));
    SqliteIngestStore store(database);
    IngestEngine engine(store, {}, [out] { return out + QStringLiteral("/spool"); });
    IngestStartOptions o;
    o.conflict = ConflictRule::rename;
    o.destinations = {DestinationPlan::forFolder(out + QStringLiteral("/a"), QString()),
                      DestinationPlan::forFolder(out + QStringLiteral("/b"), QString(), 1)};
    o.files = bench::cardFiles(card);
    o.jobId = QStringLiteral("bench");
    o.keepStructure = true;
    o.sourceName = QStringLiteral("BENCH");
    o.sourceKey = QStringLiteral("volume:bench");
    o.verify = true;
    // MV_BENCH_STALL_MS: sample stalls from this length on (20 ms by default).
    const int sampleFrom = qEnvironmentVariableIntValue("MV_BENCH_STALL_MS");
    bench::LoopStalls stalls(std::chrono::milliseconds(sampleFrom > 0 ? sampleFrom : 20));
    const bench::LoopRun<int> run = bench::runWatchingLoop(
        ingest(&engine, std::make_shared<VolumeBackend>(card), std::move(o)), [&] { stalls.tick(); });
    QFile f(result);
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray::number(run.longestGapMs) + ' ' + QByteArray::number(stalls.mostHeld().heldMs(), 'f', 1));
    QFile why(result + QStringLiteral(".why"));
    if (why.open(QIODevice::WriteOnly))
        why.write(stalls.describe().toUtf8());
    if (!run.value || *run.value != 0) {
        std::fprintf(stderr, "the ingest failed\n");
        return 1;
    }
    return 0;
}

struct Ours {
    double seconds = 0;
    long rssKb = 0;
    qint64 gapMs = 0;
    double heldMs = 0; // the longest the ingest itself held the loop (not waiting for a CPU)
    QString stall; // what held the loop longest
    bool ok = false;
};

Ours runOurs(const QString &self, const QString &card, const QString &out) {
    QDir().mkpath(out);
    const QString result = out + QStringLiteral(".gap");
    ::sync();
    const bench::ChildRun run =
        bench::runChild({self.toStdString(), "--child", card.toStdString(), out.toStdString(), result.toStdString()});
    Ours o;
    o.seconds = run.seconds;
    o.rssKb = run.peakRssKb;
    QFile f(result);
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readAll().split(' ');
        o.gapMs = parts.value(0).toLongLong();
        o.heldMs = parts.value(1).toDouble();
    }
    QFile why(result + QStringLiteral(".why"));
    if (why.open(QIODevice::ReadOnly))
        o.stall = QString::fromUtf8(why.readAll());
    o.ok = run.status == 0;
    QDir(out).removeRecursively();
    QFile::remove(result);
    QFile::remove(result + QStringLiteral(".why"));
    return o;
}

bench::ScriptRun runReference(const QString &card, const QString &out) {
    ::sync();
    const bench::ScriptRun run = bench::runScriptWatchingLoop(
        QStringLiteral("cp -r \"$1\" \"$2\" && find \"$1\" \"$2\" -type f -print0 | xargs -0 b3sum >/dev/null"),
        {card, out});
    QDir(out).removeRecursively();
    return run;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--child"))
        return child(args[2], args[3], args[4]);
    const bench::CardPlace place = bench::cardPlace(args);
    const QString base = place.base;
    qint64 cardBytes = place.bytes;
    if (!bench::toolsPresent({"cp", "b3sum", "find", "xargs"}))
        return 1;
    // The card, the small card and two copies at once.
    const qint64 room = bench::freeBytes(base) - 512 * kMiB;
    if (cardBytes * 3 + 256 * kMiB > room) {
        cardBytes = std::max<qint64>((room - 256 * kMiB) / 3, 512 * kMiB);
        std::printf("%s lacks room for a 4 GiB card: using %lld MiB\n", qPrintable(base),
                    static_cast<long long>(cardBytes / kMiB));
    }
    QTemporaryDir work(base + QStringLiteral("/ingest-run-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString card = work.filePath(QStringLiteral("card"));
    const QString small = work.filePath(QStringLiteral("small"));
    std::printf("writing a %lld MiB card and a 256 MiB card in %s\n", static_cast<long long>(cardBytes / kMiB),
                qPrintable(work.path()));
    std::fflush(stdout);
    if (!bench::writeCard(card, cardBytes, 7) || !bench::writeCard(small, 256 * kMiB, 7)) {
        std::fprintf(stderr, "cannot write the cards\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();

    const Ours smallRun = runOurs(self, small, work.filePath(QStringLiteral("small-out")));
    if (!smallRun.ok)
        return 1;
    double bestOurs = 1e30, bestRef = 1e30;
    long peakRss = 0;
    qint64 longestGap = 0;
    qint64 idleGap = 0;
    double longestHeld = 0;
    for (int run = 1; run <= kRuns; ++run) {
        const Ours o = runOurs(self, card, work.filePath(QStringLiteral("ours")));
        if (!o.ok)
            return 1;
        const bench::ScriptRun ref = runReference(card, work.filePath(QStringLiteral("cp")));
        if (!ref.seconds)
            return 1;
        const double r = *ref.seconds;
        std::printf("run %d: ours %.3f s (peak RSS %ld KiB, longest loop gap %lld ms, held at most %.1f ms),"
                    " cp -r + b3sum %.3f s (an idle loop's longest gap meanwhile %lld ms)\n",
                    run, o.seconds, o.rssKb, static_cast<long long>(o.gapMs), o.heldMs, r,
                    static_cast<long long>(ref.longestGapMs));
        std::printf("%s", qPrintable(o.stall));
        std::fflush(stdout);
        bestOurs = std::min(bestOurs, o.seconds);
        bestRef = std::min(bestRef, r);
        peakRss = std::max(peakRss, o.rssKb);
        longestGap = std::max(longestGap, o.gapMs);
        idleGap = std::max(idleGap, ref.longestGapMs);
        longestHeld = std::max(longestHeld, o.heldMs);
    }
    bool pass = bench::report("verifying ingest to two folders vs cp + b3sum", bestOurs, bestRef, kRatioBar);
    const long growth = peakRss - smallRun.rssKb;
    std::printf("peak RSS: full card %ld KiB, 256 MiB card %ld KiB, growth %ld KiB (bar %ld KiB)\n", peakRss,
                smallRun.rssKb, growth, kRssBarKb);
    std::printf("longest event-loop gap during the ingest: %lld ms; an idle loop's meanwhile: %lld ms\n",
                static_cast<long long>(longestGap), static_cast<long long>(idleGap));
    std::printf("longest the ingest held the event loop (the gap less the wait for a CPU): %.1f ms (bar < %lld ms)\n",
                longestHeld, static_cast<long long>(kGapBarMs));
    pass = pass && growth <= kRssBarKb && longestHeld < double(kGapBarMs);
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
