// The folder photo library against the tools that do the same reads:
//  1. first index of 10,000 JPEGs vs `exiv2 -ps` over them, same parallelism (bar 1.5).
//     The reference only reads each file's metadata and prints a summary; our figure
//     also walks and stats the tree, checks each file can be read, groups companions
//     and writes the index (SQLite, with its listing orders).
//  2. an unchanged rerun (no metadata read) vs `find -printf '%s %T@'` (bar 4); find
//     leaves out reading the index back and comparing.
//  3. allAssetsIn over 100,000 index rows vs sqlite3 printing the same rows (bar 1.5),
//     and under 1 KB of memory per asset held; sqlite3 leaves out making the assets.
// Parallel figures swing with the machine and whatever else runs on it: each figure is
// the best of several runs, ours and the reference's taken in turn.
#include "bench_util.h"

#include "app/services/media/media_library.h"
#include "photolib/folder_photo_library.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace mv::photolib;
using mv::bench::report;

namespace {

QByteArray sampleJpeg() {
    QImage image(320, 240, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(40, 90, 160));
    p.fillRect(QRect(0, 0, 80, 60), Qt::red);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

double seconds(QElapsedTimer &t) { return t.nsecsElapsed() / 1e9; }

// Each bar's figures, printed as it is checked and again together as the last lines.
QStringList barLines;

bool check(const char *what, double ours, double reference, double bar) {
    const bool met = report(what, ours, reference, bar);
    barLines.append(QString::asprintf("%-48s ours %.3f s, reference %.3f s, ratio %.2f (bar %.2f) %s", what, ours,
                                      reference, reference > 0 ? ours / reference : 0, bar, met ? "ok" : "MISSED"));
    return met;
}

constexpr int kRuns = 3;

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int threads = std::min(8, QThread::idealThreadCount());
    bool ok = true;
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Pictures");

    // A JPEG with camera EXIF, written once and copied into 100 folders.
    const QString sample = dir.path() + QStringLiteral("/sample.jpg");
    if (!mv::bench::writeCameraJpeg(sample, sampleJpeg()))
        return 2;
    QFile in(sample);
    in.open(QIODevice::ReadOnly);
    const QByteArray bytes = in.readAll();
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/f%1").arg(i / 100, 3, 10, QChar(u'0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        QFile out(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QChar(u'0')));
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
    }
    std::printf("photo_library: %d JPEGs, %d metadata threads\n", files, threads);

    // 1. First index, each run into a new index.
    QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("sync; cat $(find \"$0\" -name '*.jpg' | head -1) >/dev/null"), root});
    FolderPhotoLibrary::Options o;
    o.root = root;
    o.watch = false;
    o.metadataThreads = threads;
    double first = 1e9, reference = 1e9;
    std::unique_ptr<FolderPhotoLibrary> library;
    for (int run = 0; run < kRuns; ++run) {
        const mv::bench::ChildRun exiv2 = mv::bench::runShell(
            QStringLiteral("find '%1' -name '*.jpg' -print0 | xargs -0 -P %2 -n 200 exiv2 -ps >/dev/null 2>&1").arg(root).arg(threads));
        // A failed reference is no yardstick: no figure, so the bar below is missed.
        reference = std::min(reference, mv::bench::ranClean(exiv2, "exiv2 -ps") ? exiv2.seconds : 0.0);
        library.reset();
        o.cacheDir = dir.path() + QStringLiteral("/cache%1").arg(run);
        library = std::make_unique<FolderPhotoLibrary>(o);
        QElapsedTimer t;
        t.start();
        mv::bench::runSync(library->reindex());
        first = std::min(first, seconds(t));
        if (library->metadataReads() != files) {
            std::printf("!! expected %d metadata reads, got %lld\n", files, static_cast<long long>(library->metadataReads()));
            ok = false;
        }
    }
    ok &= check("first index vs exiv2 -ps", first, reference, 1.5);

    // 2. Unchanged rerun: nothing read.
    const qint64 readsBefore = library->metadataReads();
    double rerun = 1e9, find = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        const mv::bench::ChildRun walk = mv::bench::runShell(QStringLiteral("find '%1' -printf '%%s %%T@\\n' >/dev/null").arg(root));
        find = std::min(find, mv::bench::ranClean(walk, "find -printf") ? walk.seconds : 0.0);
        QElapsedTimer t;
        t.start();
        const bool changed = mv::bench::runSync(library->reindex());
        rerun = std::min(rerun, seconds(t));
        if (changed || library->metadataReads() != readsBefore) {
            std::printf("!! the unchanged rerun read metadata\n");
            ok = false;
        }
    }
    ok &= check("unchanged rerun vs find -printf", rerun, find, 4.0);

    // 3. allAssetsIn over many index rows (empty files index fast and still make rows).
    const QString bigRoot = dir.path() + QStringLiteral("/Big");
    for (int i = 0; i < rows; ++i) {
        const QString folder = bigRoot + QStringLiteral("/d%1").arg(i / 1000, 3, 10, QChar(u'0'));
        if (i % 1000 == 0)
            QDir().mkpath(folder);
        QFile out(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QChar(u'0')));
        out.open(QIODevice::WriteOnly);
    }
    FolderPhotoLibrary::Options bo = o;
    bo.root = bigRoot;
    auto big = std::make_shared<FolderPhotoLibrary>(bo);
    mv::bench::runSync(big->reindex());
    mv::MediaLibrary media(big);
    const Album all{QStringLiteral("/"), QStringLiteral("Big"), true, MediaTypes::imagesAndVideos, mv::MediaLibrary::newestFirst()};
    const QString sqliteCommand =
        QStringLiteral("sqlite3 '%1' \"SELECT id, title, type, subtypes, width, height, orientation, favorite, duration_us, "
                       "created_us, modified_s, mime, lat, lon, size, ctime_ns FROM assets ORDER BY created_us DESC, id\" "
                       ">/dev/null")
            .arg(big->indexPath());
    double listing = 1e9, sqlite = 1e9;
    long rssBefore = 0, rssAfter = 0;
    AssetList assets;
    for (int run = 0; run < kRuns; ++run) {
        const mv::bench::ChildRun printed = mv::bench::runShell(sqliteCommand);
        sqlite = std::min(sqlite, mv::bench::ranClean(printed, "sqlite3") ? printed.seconds : 0.0);
        assets.clear();
        if (run == 0) // later runs reuse the memory the first one freed
            rssBefore = mv::bench::selfRssKb();
        QElapsedTimer t;
        t.start();
        assets = mv::bench::runSync(media.allAssetsIn(all));
        listing = std::min(listing, seconds(t));
        if (run == 0)
            rssAfter = mv::bench::selfRssKb();
    }
    ok &= check("allAssetsIn vs sqlite3 printing the rows", listing, sqlite, 1.5);
    const double perAsset = assets.isEmpty() ? 0 : double(rssAfter - rssBefore) * 1024 / assets.size();
    const bool lean = perAsset < 1024 && assets.size() == rows;
    barLines.append(QString::asprintf("%-48s %zd assets, %.0f bytes of RSS each (bar < 1024) %s", "allAssetsIn memory",
                                      static_cast<ssize_t>(assets.size()), perAsset, lean ? "ok" : "MISSED"));
    std::printf("%s\n", qPrintable(barLines.last()));
    ok &= lean;
    std::printf("\nphoto_library bars:\n");
    for (const QString &line : std::as_const(barLines))
        std::printf("  %s\n", qPrintable(line));
    std::printf("photo_library: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
