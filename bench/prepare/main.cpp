// Asset preparation against vips' own thumbnailer on the same 100 × 12 MP JPEGs, six
// at a time, each side in its own child: time (bar 1.1) and peak memory (bar: 3 × one
// `vips thumbnail`), for large/medium/small with metadata kept (vs [Q=92]) and dropped
// (vs [Q=92,strip]). Quality original must write nothing.
#include "bench_images.h"
#include "bench_util.h"

#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "photolib/folder_photo_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace mv;
using namespace mv::photolib;

namespace {

// Measures asset preparation by running this same program again as a child for each setting, so
// that time and peak memory belong to one setting alone. The parent makes the JPEGs, takes a
// memory yardstick from vips, then starts one child and one vipsthumbnail batch per quality and
// metadata choice. A child opens the library over the shared index, lists the assets and lets a
// few coroutine workers drain them through MediaProcessor. It reports back through its exit code.
// The child for quality original has to run first, because the timed ones rely on the index it
// leaves behind.
constexpr int kParallel = 6;

// Several workers share one queue and one cursor. The cursor moves on before the co_await, so two
// workers do not take the same asset; there is no lock, so they must all run on one thread. A
// failed asset sets the flag and the worker carries on with the next.
QCoro::Task<> worker(MediaProcessor *processor, AssetList *queue, qsizetype *next, TransferQuality quality, bool keep,
                     QList<PreparedFile> *out, bool *failed) {
    while (*next < queue->size()) {
        AssetPtr asset = (*queue)[(*next)++];
        auto prepared = co_await processor->prepare(asset, false, keep, quality);
        if (!prepared)
            *failed = true;
        else
            out->append(*prepared);
    }
}

// The queue, cursor and failure flag live in this coroutine's frame and the workers hold pointers
// to them, so every worker has to be awaited before it returns.
QCoro::Task<bool> prepareAll(MediaProcessor *processor, AssetList assets, TransferQuality quality, bool keep,
                             QList<PreparedFile> *out) {
    qsizetype next = 0;
    bool failed = false;
    std::vector<QCoro::Task<>> workers;
    // MV_BENCH_PARALLEL sets the worker count of our child. A value that is not a number reads as
    // 0: no worker starts and childMain then exits with 2 because files are lacking.
    const int parallel = qEnvironmentVariableIsSet("MV_BENCH_PARALLEL") ? qEnvironmentVariableIntValue("MV_BENCH_PARALLEL") : kParallel;
    // Tasks start when they are created, so the workers are already under way together before the
    // first one is awaited below.
    for (int i = 0; i < parallel; ++i)
        workers.push_back(worker(processor, &assets, &next, quality, keep, out, &failed));
    for (auto &w : workers)
        co_await std::move(w);
    co_return !failed;
}

// Exits 0 on success, 2 when an asset could not be prepared or the counts differ, and 3 when
// quality original wrote a file.
int childMain(const QString &dir, TransferQuality quality, bool keep) {
    FolderPhotoLibrary::Options o;
    o.root = dir + QStringLiteral("/src");
    // One index for every child: the first (quality original) builds it, so the timed
    // runs measure preparation and not the library's first pass (bench/photo_library).
    o.cacheDir = dir + QStringLiteral("/cache");
    o.watch = false;
    auto library = std::make_shared<FolderPhotoLibrary>(o);
    MediaLibrary media(library);
    // The process id in the name gives each child a temporary folder of its own, while source and
    // cache are shared.
    MediaProcessor processor(library, dir + QStringLiteral("/tmp-") + QString::number(QCoreApplication::applicationPid()));
    const Album all{QStringLiteral("/"), QStringLiteral("src"), true, MediaTypes::imagesAndVideos, MediaLibrary::newestFirst()};
    const AssetList assets = bench::runSync(media.allAssetsIn(all));
    QList<PreparedFile> prepared;
    const bool ok = bench::runSync(prepareAll(&processor, assets, quality, keep, &prepared));
    int written = 0;
    for (const PreparedFile &p : prepared)
        written += p.temporary ? 1 : 0;
    // Disposed before the checks below, so the early returns leave no prepared files behind.
    for (const PreparedFile &p : prepared)
        p.dispose();
    if (!ok || prepared.size() != assets.size())
        return 2;
    if (quality == TransferQuality::original && written != 0)
        return 3;
    return 0;
}

const char *qualityName(TransferQuality q) {
    switch (q) {
    case TransferQuality::original:
        return "original";
    case TransferQuality::large:
        return "large";
    case TransferQuality::medium:
        return "medium";
    case TransferQuality::small:
        return "small";
    }
    return "?";
}

} // namespace

int main(int argc, char **argv) {
    // The arguments are the work folder, the quality as its enum number and 1 or 0 for keeping
    // metadata. They must stay in step with the runChild calls further down.
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return childMain(QString::fromLocal8Bit(argv[2]), static_cast<TransferQuality>(std::atoi(argv[3])),
                         std::atoi(argv[4]) != 0);
    }
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    QTemporaryDir dir;
    const QString src = dir.path() + QStringLiteral("/src");
    QDir().mkpath(src);
    const QString sample = dir.path() + QStringLiteral("/sample.jpg");
    if (!bench::writeCameraJpeg(sample, bench::noisyJpeg(4000, 3000, 24)))
        return 2;
    // Numbered from IMG_0000.jpg, the name the memory yardstick below opens.
    for (int i = 0; i < count; ++i)
        QFile::copy(sample, src + QStringLiteral("/IMG_%1.jpg").arg(i, 4, 10, QChar(u'0')));
    std::printf("prepare: %d JPEGs of 4000 x 3000, %d at a time\n", count, kParallel);

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const QString out = dir.path() + QStringLiteral("/out");
    QDir().mkpath(out);
    // One vips thumbnail: the memory yardstick. Its peak moves by a fifth from run to
    // run with how its eight threads are scheduled, so the median of three.
    std::vector<long> peaks;
    for (int i = 0; i < 3; ++i) {
        const bench::ChildRun run = bench::runChild({"vips", "thumbnail", (src + QStringLiteral("/IMG_0000.jpg")).toStdString(),
                                                     (out + QStringLiteral("/one.jpg[Q=92]")).toStdString(), "2048"});
        if (!bench::ranClean(run, "vips thumbnail (the memory yardstick)"))
            return 2;
        peaks.push_back(run.peakRssKb);
    }
    // Sorted, the middle entry is the median: peaks of 110, 90 and 100 MB give 100 MB. Only the
    // peak of `one` is filled in; its time is not used.
    std::sort(peaks.begin(), peaks.end());
    bench::ChildRun one;
    one.peakRssKb = peaks[1];
    std::printf("one vips thumbnail: peak RSS %ld KB (median of %ld, %ld, %ld)\n", one.peakRssKb, peaks[0], peaks[1],
                peaks[2]);
    bool ok = true;

    // Untimed: builds the shared index; quality original must write nothing.
    const auto original = bench::runChild({self, "--child", dir.path().toStdString(), std::to_string(int(TransferQuality::original)), "1"});
    std::printf("%-48s %s\n", "original: nothing written", original.status == 0 ? "ok" : "MISSED");
    ok &= original.status == 0;

    // Warm the page cache for both sides alike.
    bench::runShell(QStringLiteral("cat '%1'/*.jpg >/dev/null").arg(src));
    for (TransferQuality q : {TransferQuality::large, TransferQuality::medium, TransferQuality::small}) {
        for (bool keep : {true, false}) {
            const int size = maxPixels(q);
            const auto ours = bench::runChild({self, "--child", dir.path().toStdString(), std::to_string(int(q)), keep ? "1" : "0"});
            const QString options = keep ? QStringLiteral("[Q=92]") : QStringLiteral("[Q=92,strip]");
            // The batch size rounds up so that xargs starts no more batches than there are slots:
            // 100 files give (100 + 5) / 6 = 17, which makes five batches of 17 and one of 15.
            const auto ref = bench::runShell(
                QStringLiteral("ls '%1'/*.jpg | xargs -P %2 -n %3 vipsthumbnail -s %4 -o '%5/%%s.jpg%6'")
                    .arg(src).arg(kParallel).arg((count + kParallel - 1) / kParallel).arg(size).arg(out, options));
            // Emptied after each reference run, so the next one writes new files instead of
            // replacing old ones and the disk does not fill up.
            QDir(out).removeRecursively();
            QDir().mkpath(out);
            const QString what = QStringLiteral("%1, metadata %2").arg(QLatin1String(qualityName(q)), keep ? QStringLiteral("kept") : QStringLiteral("dropped"));
            // A failed side has no meaningful figures, so both bars are skipped and the whole
            // bench counts as missed, but the remaining settings still run.
            if (ours.status != 0 || ref.status != 0) {
                std::printf("!! %s: ours exited %d, reference %d\n", qPrintable(what), ours.status, ref.status);
                ok = false;
                continue;
            }
            ok &= bench::report(qPrintable(what + QStringLiteral(": time")), ours.seconds, ref.seconds, 1.1);
            // Our peak covers the whole child, library and index included, against a single
            // thumbnail: a yardstick of 100 MB allows 300 MB.
            ok &= bench::report(qPrintable(what + QStringLiteral(": peak RSS vs one vips thumbnail")), ours.peakRssKb / 1024.0,
                                one.peakRssKb / 1024.0, 3.0, "MB");
        }
    }
    std::printf("prepare: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
