// The declutter scan over a generated library of 12 MP JPEGs (about 10 % in groups of
// exact copies; made once per seed and count and kept), indexed before timing, with
// the host's analysis channel in process, against the reference tools:
//  1. First scan against `vipsthumbnail -s 256x256` over the same files in min(8, cores)
//     processes at once: photos/s of each; time ratio at most 1.2 for the photo step
//     and 1.5 for the whole scan.
//  2. Rescan with nothing changed: no photo analysed; time at most 8 × a plain walk
//     of the library (`find -printf '%s %T@'`) run just before it.
//  3. Cancel at the 20th photo batch: until the scan ends, at most 1.5 × the first
//     run's mean batch time.
//  4. Peak RSS above the pre-scan value at most 1.5 × min(8, cores) × one
//     vipsthumbnail's peak, and at most 2 KB more per photo from photo 2,000 to the
//     end of the photo step.
//  5. Longest event-loop stall (a 10 ms timer) at most 50 ms: the time the scan held
//     the loop (loop_stalls.h: the gap less the time its thread waited for a CPU, which
//     on a loaded machine measures the machine); the raw gap is printed beside it.
// Both sides run with the same VIPS_CONCURRENCY (1 unless set).
// Usage: declutter_scan [--count N] [--seed S] [--dir FOLDER]
#include "library_rig.h"
#include "loop_stalls.h"

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/declutter/declutter_scanner.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/media/media_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace mv;
using namespace mv::bench;
using declutter::DeclutterProgress;
using declutter::DeclutterResult;
using declutter::DeclutterScanner;

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

constexpr int kCellsX = 10;
constexpr int kCellsY = 8;

// One 12 MP picture of its own: gradients, a block placed by the seed, light noise,
// and a coarse grid of brighter and darker cells drawn by the seed, so that two
// pictures differ in their layout of light and dark as two shots of different scenes
// do (without it every picture is the same gradient to a perceptual hash, and all
// would count as similar).
QImage picture(quint32 seed) {
    QRandomGenerator random(seed);
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    const int bx = int(random.bounded(kWidth - 800)), by = int(random.bounded(kHeight - 600));
    const QRgb block = qRgb(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256)));
    const int shift = int(random.bounded(256));
    int light[kCellsY][kCellsX];
    for (auto &row : light) {
        for (int &cell : row)
            cell = int(random.bounded(161)) - 80;
    }
    const auto channel = [](int v) { return std::clamp(v, 0, 255); };
    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const int *lightRow = light[y * kCellsY / kHeight];
        for (int x = 0; x < kWidth; ++x) {
            if (x >= bx && x < bx + 800 && y >= by && y < by + 600) {
                line[x] = block;
                continue;
            }
            const int n = int(random.bounded(6));
            const int l = lightRow[x * kCellsX / kWidth];
            line[x] = qRgb(channel(((x / 16 + shift + n) & 127) + 64 + l), channel(((y / 12 + n) & 127) + 64 + l),
                           channel((((x + y) / 28 + shift / 2 + n) & 127) + 64 + l));
        }
    }
    return image;
}

// The library: `count` files, every tenth an exact copy of the one before.
bool makeLibrary(const QString &root, int count, quint32 seed) {
    const QString stamp = root + QStringLiteral("/.complete");
    if (QFile::exists(stamp))
        return true;
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    std::printf("making %d photos in %s (once)\n", count, qPrintable(root));
    std::fflush(stdout);
    std::atomic<bool> ok{true};
    QList<int> originals;
    for (int i = 0; i < count; ++i) {
        if (i % 10 != 9)
            originals.append(i);
    }
    auto nameOf = [&root](int i) { return root + QStringLiteral("/%1/IMG_%2.jpg").arg(i / 1000).arg(i, 6, 10, QChar(u'0')); };
    for (int i = 0; i < count; i += 1000)
        QDir().mkpath(root + QStringLiteral("/%1").arg(i / 1000));
    QtConcurrent::blockingMap(originals, [&](int i) {
        if (!picture(seed * 1'000'003u + quint32(i)).save(nameOf(i), "JPEG", 85))
            ok = false;
    });
    for (int i = 9; i < count; i += 10) {
        if (!QFile::copy(nameOf(i - 1), nameOf(i)))
            ok = false;
    }
    if (!ok)
        return false;
    QFile f(stamp);
    return f.open(QIODevice::WriteOnly);
}

long peakRssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

QCoro::Task<bool> clearThumbnails(std::shared_ptr<photolib::FolderPhotoLibrary> library) {
    QCoro::Task<> clearing = library->clearCache();
    co_await std::move(clearing);
    co_return true;
}

void resetPeakRss() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// One scan watched: its figures from the progress reports and a 10 ms timer.
struct ScanRun {
    double seconds = 0;
    double cpuSeconds = 0;
    double photoSeconds = 0;
    int photos = 0;
    int batches = 0;
    qint64 longestStallMs = 0;
    double mostHeldMs = 0; // the longest the scan itself held the loop
    QString stalls;        // where the loop's time went in its longest stalls
    QString stallStep;     // the step under way when it came
    struct Step {
        QString name;
        double seconds = 0;
        double cpuSeconds = 0; // this process's, every thread counted
        int total = 0;         // the items the step reported
    };
    QList<Step> steps; // in order
    double stallAtS = 0;   // seconds into the scan when it ended
    long rssAt2000Kb = 0;
    long rssAtPhotoEndKb = 0;
    double cancelToEndMs = -1;
    bool cancelled = false;
    bool failed = false;
};

ScanRun watchScan(DeclutterScanner &scanner, int cancelAtBatch = -1) {
    ScanRun run;
    auto token = CancelToken::create();
    QElapsedTimer clock, photoClock, cancelClock;
    bool photoStarted = false;
    QString step;
    double stepStart = 0, stepCpu = 0;
    int stepTotal = 0;
    auto progress = [&](const DeclutterProgress &p) {
        if (p.step != step) {
            const double now = clock.nsecsElapsed() / 1e9, cpu = cpuSeconds(RUSAGE_SELF);
            if (!step.isEmpty())
                run.steps.append({step, now - stepStart, cpu - stepCpu, stepTotal});
            step = p.step;
            stepStart = now;
            stepCpu = cpu;
        }
        stepTotal = p.total;
        if (p.step != u"Looking at your photos")
            return;
        if (!photoStarted) {
            photoStarted = true;
            photoClock.start();
        }
        if (p.done == p.total) { // the closing report
            run.photoSeconds = photoClock.nsecsElapsed() / 1e9;
            run.photos = p.total;
            run.rssAtPhotoEndKb = selfRssKb();
            return;
        }
        ++run.batches;
        if (p.done >= 2000 && run.rssAt2000Kb == 0)
            run.rssAt2000Kb = selfRssKb();
        if (cancelAtBatch >= 0 && run.batches == cancelAtBatch + 1) {
            token->cancel();
            cancelClock.start();
        }
    };
    bool done = false;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    LoopStalls held;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        held.tick();
        const qint64 stall = sinceTick.restart() - 10;
        if (stall > run.longestStallMs) {
            run.longestStallMs = stall;
            run.stallStep = step;
            run.stallAtS = clock.nsecsElapsed() / 1e9;
        }
        if (done)
            loop.quit();
    });
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            QCoro::Task<DeclutterResult> scanning = scanner.scan(token, progress);
            co_await std::move(scanning);
        } catch (const DeclutterScanner::Cancelled &) {
            run.cancelled = true;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "scan failed: %s\n", e.what());
            run.failed = true;
        }
        if (cancelClock.isValid())
            run.cancelToEndMs = cancelClock.nsecsElapsed() / 1e6;
        done = true;
    };
    const double cpuAtStart = cpuSeconds(RUSAGE_SELF);
    clock.start();
    sinceTick.start();
    ticker.start(10);
    auto running = wrapper();
    loop.exec();
    run.seconds = clock.nsecsElapsed() / 1e9;
    run.cpuSeconds = cpuSeconds(RUSAGE_SELF) - cpuAtStart;
    run.mostHeldMs = held.mostHeld().heldMs();
    run.stalls = held.describe(8);
    if (!step.isEmpty())
        run.steps.append({step, run.seconds - stepStart, cpuSeconds(RUSAGE_SELF) - stepCpu, stepTotal});
    return run;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("VIPS_CONCURRENCY"))
        qputenv("VIPS_CONCURRENCY", "1");
    QCoreApplication app(argc, argv);
    int count = 10000;
    quint32 seed = 1;
    QString dir;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--count")
            count = args[i + 1].toInt();
        else if (args[i] == u"--seed")
            seed = args[i + 1].toUInt();
        else if (args[i] == u"--dir")
            dir = args[i + 1];
    }
    if (count < 100) {
        std::fprintf(stderr, "--count must be at least 100\n");
        return 2;
    }
    if (!toolsPresent({"vipsthumbnail", "find", "xargs"}))
        return 2;
    if (dir.isEmpty())
        dir = QDir::tempPath() + QStringLiteral("/murnavelle-declutter-bench");
    // "v2": libraries made before the pictures had cells of their own are not reused.
    const QString root = dir + QStringLiteral("/library-v2-%1-%2").arg(seed).arg(count);
    if (!makeLibrary(root, count, seed)) {
        std::fprintf(stderr, "could not make the library in %s\n", qPrintable(root));
        return 2;
    }
    const int lanes = std::min(8, QThread::idealThreadCount());
    QTemporaryDir work(dir + QStringLiteral("/run-XXXXXX"));
    const QString cache = dir + QStringLiteral("/cache-v2-%1-%2").arg(seed).arg(count);
    const QString out = work.filePath(QStringLiteral("thumbs"));
    QDir().mkpath(out);
    std::printf("VIPS_CONCURRENCY=%s, %d lanes for the reference, %d photos\n", qgetenv("VIPS_CONCURRENCY").constData(),
                lanes, count);

    // Indexed before timing: the rig's App pass fills the index the host reads.
    LibraryChannelRig rig(root, cache);
    photolib::FolderPhotoLibrary::Options options;
    options.root = root;
    options.cacheDir = cache;
    options.watch = false;
    auto library = std::make_shared<photolib::FolderPhotoLibrary>(options);
    runSync(library->reindex());
    MediaLibrary media(library);

    // The reference: thumbnails of every file in `lanes` processes at once.
    const ChildRun one = runShell(QStringLiteral("vipsthumbnail -s 256x256 -o '%1/%s.jpg[Q=85,strip]' '%2/0/IMG_000000.jpg'")
                                      .arg(out, root));
    const double childCpu = cpuSeconds(RUSAGE_CHILDREN);
    const ChildRun reference = runShell(
        QStringLiteral("find '%1' -name '*.jpg' -print0 | xargs -0 -P %2 -n 64 vipsthumbnail -s 256x256 -o '%3/%s.jpg[Q=85,strip]'")
            .arg(root)
            .arg(lanes)
            .arg(out));
    const double referenceCpu = cpuSeconds(RUSAGE_CHILDREN) - childCpu;
    if (!ranClean(one, "vipsthumbnail of one photo (the memory yardstick)") || !ranClean(reference, "vipsthumbnail"))
        return 2;

    bool ok = true;
    {
        // No thumbnail kept from an earlier run: the first scan makes every one.
        runSync(clearThumbnails(library));
        AppDatabase database(work.filePath(QStringLiteral("first.db")));
        DeclutterScanner scanner(media, database, rig.engine.appMessenger());
        const long before = selfRssKb();
        resetPeakRss();
        const ScanRun first = watchScan(scanner);
        const long peakAbove = peakRssKb() - before;
        if (first.failed || first.photos != count) {
            std::fprintf(stderr, "the first scan analysed %d of %d photos\n", first.photos, count);
            return 1;
        }
        std::printf("first scan: %.2f s, photo step %.2f s (%.1f photos/s); reference %.2f s (%.1f photos/s)\n",
                    first.seconds, first.photoSeconds, count / first.photoSeconds, reference.seconds,
                    count / reference.seconds);
        ok &= report("first scan, photo step", first.photoSeconds, reference.seconds, 1.2);
        ok &= report("first scan, whole", first.seconds, reference.seconds, 1.5);
        ok &= report("peak RSS above the pre-scan value", double(peakAbove), double(lanes) * double(one.peakRssKb), 1.5,
                     "KB");
        if (count > 2000 && first.rssAt2000Kb > 0) {
            const double perPhoto = double(first.rssAtPhotoEndKb - first.rssAt2000Kb) * 1024.0 / double(count - 2000);
            ok &= report("RSS growth per photo after photo 2,000", perPhoto, 2048.0, 1.0, "B");
        }
        std::printf("CPU time: first scan %.2f s, reference %.2f s (ratio %.2f)\n", first.cpuSeconds, referenceCpu,
                    referenceCpu > 0 ? first.cpuSeconds / referenceCpu : 0.0);
        for (const ScanRun::Step &s : first.steps)
            std::printf("  \"%s\" (%d items) until the next step: %.2f s, CPU %.2f s\n", qPrintable(s.name), s.total,
                        s.seconds, s.cpuSeconds);
        std::printf("longest stall of the first scan ended %.2f s in, during \"%s\"\n", first.stallAtS,
                    qPrintable(first.stallStep));
        std::printf("longest event-loop gap (first scan): %lld ms\n%s", static_cast<long long>(first.longestStallMs),
                    qPrintable(first.stalls));
        ok &= report("longest the scan held the event loop (first scan)", first.mostHeldMs, 50.0, 1.0, "ms");

        // Nothing changed: nothing analysed, against a plain walk run just before.
        const ChildRun walk = runShell(QStringLiteral("find '%1' -type f -printf '%%s %%T@\\n' > /dev/null").arg(root));
        Log::instance().clear();
        const ScanRun again = watchScan(scanner);
        // One copy of the log: each call of entries() answers a list of its own.
        const QList<LogEntry> entries = Log::instance().entries();
        const bool analysed = std::any_of(entries.cbegin(), entries.cend(),
                                          [](const LogEntry &e) { return e.message.startsWith(u"analysed "); });
        std::printf("rescan: %s photos analysed\n", analysed ? "some" : "no");
        ok &= !analysed;
        ok &= report("rescan with nothing changed", again.seconds, ranClean(walk, "find -printf") ? walk.seconds : 0.0, 8.0);
        std::printf("longest event-loop gap (rescan): %lld ms\n", static_cast<long long>(again.longestStallMs));
        ok &= report("longest the scan held the event loop (rescan)", again.mostHeldMs, 50.0, 1.0, "ms");

        // Cancel at the 20th photo batch of a scan from an empty cache.
        runSync(clearThumbnails(library));
        AppDatabase fresh(work.filePath(QStringLiteral("cancel.db")));
        DeclutterScanner cancelling(media, fresh, rig.engine.appMessenger());
        const ScanRun cancelled = watchScan(cancelling, 19);
        const double meanBatchMs = first.photoSeconds * 1000.0 / std::max(1, first.batches);
        if (cancelled.cancelToEndMs < 0) {
            std::printf("cancel at the 20th batch: not measured, the library has fewer than 20 batches\n");
        } else {
            ok &= cancelled.cancelled;
            ok &= report("cancel at the 20th batch, until the end", cancelled.cancelToEndMs, meanBatchMs, 1.5, "ms");
        }
    }
    std::printf("%s\n", ok ? "all bars met" : "a bar was MISSED");
    return ok ? 0 : 1;
}
