// Thumbnails of 24 MP JPEGs through "file.thumbnail" at 320 px, all asked for at once,
// against vipsthumbnail -s 320 run in as many processes at once as the media pool has
// threads (each with one vips thread, as each of ours has):
//  1. JPEGs without an embedded thumbnail, decoded whole: files/s at least 0.9 × the
//     reference's.
//  2. The same JPEGs with a 160 px EXIF thumbnail, which serves at 320 px: files/s at
//     least 5 × ours on the first set.
//  3. Our peak RSS on the first set at most 1.5 × pool size × one vipsthumbnail's peak.
//  4. Videos: twice as many 2 s 4K HEVC clips as the pool has threads, each giving its
//     frame at 0.5 s, against ffmpeg (one decoder thread, as ours) in as many processes
//     at once as the pool has threads. Time is printed without a bar; our peak RSS at
//     most the decode budget plus what the first set's whole decodes took, and below
//     what the pool's ffmpegs at once take (pool size × one ffmpeg's peak).
// Each side runs in a child of its own (its wall time and peak RSS are the figures),
// the best of two runs taken in turn. Needs about 1 GB of disk in TMPDIR.
#include "bench_images.h"
#include "bench_util.h"

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/system_bridge.h"
#include "host/volumes/volume_bridge.h"
#include "mediakit/decode_budget.h"
#include "mediakit/media_pool.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

using namespace mv;

namespace {

constexpr int kPx = 320;
constexpr int kRuns = 2;

QByteArray thumbnailOf(const QByteArray &jpeg) {
    QImage small = QImage::fromData(jpeg, "JPEG").scaled(160, 107, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    small.save(&buffer, "JPEG", 85);
    return bytes;
}

QStringList writeSet(const QString &folder, const QString &sample, int count) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 4, 10, QChar(u'0'));
        QFile::copy(sample, path);
        files << path;
    }
    return files;
}

// The child that measures us: every file (by `pattern`) asked for at once through the
// system channel, as App asks; exits 2 when any answer is not a thumbnail of `longer` px.
int oursMain(const QString &folder, int longer, const QString &pattern) {
    Engine engine;
    host::SystemBridges bridges;
    bridges.volume = std::make_shared<host::volumes::VolumeBridge>();
    auto system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    const QStringList files = QDir(folder).entryList({pattern}, QDir::Files, QDir::Name);
    int done = 0, good = 0;
    QEventLoop loop;
    auto one = [&](QString path) -> QCoro::Task<> {
        QCoro::Task<MethodReply> asking =
            macos.invokeMethod(QStringLiteral("file.thumbnail"), ValueMap{{"path", path}, {"px", kPx}});
        const MethodReply reply = co_await std::move(asking);
        if (const QByteArray *bytes = reply.value.bytes()) {
            QBuffer buffer(const_cast<QByteArray *>(bytes));
            QImageReader reader(&buffer, "JPEG");
            const QSize size = reader.size();
            good += std::max(size.width(), size.height()) == longer ? 1 : 0;
        }
        if (++done == files.size())
            loop.quit();
    };
    std::vector<QCoro::Task<>> running;
    for (const QString &name : files)
        running.push_back(one(folder + u'/' + name));
    if (done < files.size())
        loop.exec();
    return good == files.size() ? 0 : 2;
}

double rate(int files, double seconds) { return seconds > 0 ? files / seconds : 0; }

// Each bar's figures, printed as it is checked and again together as the last lines.
QStringList barLines;

bool bar(const QString &line, bool met) {
    barLines.append(line + (met ? QStringLiteral(" ok") : QStringLiteral(" MISSED")));
    std::printf("%s\n", qPrintable(barLines.last()));
    std::fflush(stdout);
    return met;
}

// Both sides, in turn, kRuns times into a fresh `out`; the quickest run of each. False
// (after a line naming `what`) when a side failed.
bool bestOf(const char *what, const QString &out, const std::function<bench::ChildRun()> &runReference,
            const std::function<bench::ChildRun()> &runOurs, bench::ChildRun &reference, bench::ChildRun &ours) {
    reference = ours = bench::ChildRun{1e9, 0, 0};
    for (int run = 0; run < kRuns; ++run) {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        const bench::ChildRun r = runReference();
        const bench::ChildRun o = runOurs();
        if (r.status != 0 || o.status != 0) {
            std::printf("!! %s: ours exited %d, reference %d\n", what, o.status, r.status);
            return false;
        }
        if (r.seconds < reference.seconds)
            reference = r;
        if (o.seconds < ours.seconds)
            ours = o;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--ours") == 0) {
        QCoreApplication app(argc, argv);
        return oursMain(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]), QString::fromLocal8Bit(argv[4]));
    }
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int pool = mediakit::MediaPool::shared().localThreads();
    QTemporaryDir dir;
    const QString sample = dir.path() + QStringLiteral("/sample.jpg");
    const QByteArray jpeg = bench::noisyJpeg(6000, 4000, 8);
    {
        QFile f(sample);
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
    }
    const QString set = dir.path() + QStringLiteral("/set");
    const QString out = dir.path() + QStringLiteral("/out");
    std::printf("thumbnails: %d JPEGs of 6000 x 4000 (%.1f MB each) at %d px, pool of %d threads\n", count,
                jpeg.size() / 1e6, kPx, pool);
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    bool ok = true;

    // 1. Whole decodes, against vipsthumbnail.
    writeSet(set, sample, count);
    bench::runShell(QStringLiteral("cat '%1'/*.jpg >/dev/null").arg(set));
    const int perProcess = (count + pool - 1) / pool;
    bench::ChildRun ours, reference;
    // wait4 gives the largest peak among the processes the shell waited for: one
    // vipsthumbnail's.
    if (!bestOf(
            "whole decodes", out,
            [&] {
                return bench::runShell(QStringLiteral("ls '%1'/*.jpg | VIPS_CONCURRENCY=1 xargs -P %2 -n %3 vipsthumbnail "
                                                      "-s %4 -o '%5/%%s.jpg[Q=80]'")
                                           .arg(set).arg(pool).arg(perProcess).arg(kPx).arg(out));
            },
            [&] { return bench::runChild({self, "--ours", set.toStdString(), std::to_string(kPx), "*.jpg"}); },
            reference, ours))
        return 1;
    const double ourRate = rate(count, ours.seconds), refRate = rate(count, reference.seconds);
    ok &= bar(QString::asprintf("%-44s ours %8.1f files/s  vipsthumbnail %8.1f files/s  ratio %5.2f (bar >= 0.90)",
                                "whole decodes", ourRate, refRate, refRate > 0 ? ourRate / refRate : 0),
              ourRate >= 0.9 * refRate);
    const double memoryBar = 1.5 * pool * double(reference.peakRssKb);
    ok &= bar(QString::asprintf("%-44s ours %8.1f MB  one vipsthumbnail %8.1f MB  bar %8.1f MB", "peak RSS",
                                ours.peakRssKb / 1024.0, reference.peakRssKb / 1024.0, memoryBar / 1024.0),
              ours.peakRssKb <= memoryBar);

    // 2. The same pictures with a 160 px EXIF thumbnail, which serves at 320 px.
    QDir(set).removeRecursively();
    const QString thumb = dir.path() + QStringLiteral("/sample-thumb.jpg");
    {
        QFile f(thumb);
        f.open(QIODevice::WriteOnly);
        f.write(thumbnailOf(jpeg));
    }
    if (QProcess::execute(QStringLiteral("exiv2"), {QStringLiteral("-it"), sample}) != 0) {
        std::printf("!! exiv2 could not embed the thumbnail\n");
        return 1;
    }
    writeSet(set, sample, count);
    bench::runShell(QStringLiteral("cat '%1'/*.jpg >/dev/null").arg(set));
    bench::ChildRun embedded{1e9, 0, 0};
    for (int run = 0; run < kRuns; ++run) {
        const bench::ChildRun o = bench::runChild({self, "--ours", set.toStdString(), "160", "*.jpg"});
        if (o.status != 0) {
            std::printf("!! embedded thumbnails: ours exited %d\n", o.status);
            return 1;
        }
        if (o.seconds < embedded.seconds)
            embedded = o;
    }
    const double embeddedRate = rate(count, embedded.seconds);
    ok &= bar(QString::asprintf("%-44s ours %8.1f files/s  whole decodes %8.1f files/s  ratio %5.2f (bar >= 5.00)",
                                "embedded thumbnails", embeddedRate, ourRate, ourRate > 0 ? embeddedRate / ourRate : 0),
              embeddedRate >= 5 * ourRate);

    // 4. Videos: 4K HEVC clips, their frame at 0.5 s.
    QDir(set).removeRecursively();
    QDir().mkpath(set);
    const QString clip = dir.path() + QStringLiteral("/clip.mp4");
    if (QProcess::execute(QStringLiteral("ffmpeg"),
                          {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=2",
                           "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "keyint=30:log-level=error",
                           "-tag:v", "hvc1", "-pix_fmt", "yuv420p", clip}) != 0) {
        std::printf("!! ffmpeg could not make the clip\n");
        return 1;
    }
    const int clips = 2 * pool;
    for (int i = 0; i < clips; ++i)
        QFile::copy(clip, set + QStringLiteral("/CLIP_%1.mp4").arg(i, 4, 10, QChar(u'0')));
    bench::runShell(QStringLiteral("cat '%1'/*.mp4 >/dev/null").arg(set));
    bench::ChildRun videoOurs, videoReference;
    if (!bestOf(
            "videos", out,
            [&] {
                return bench::runShell(
                    QStringLiteral("ls '%1'/*.mp4 | xargs -P %2 -I{} sh -c 'ffmpeg -v error -threads 1 -ss 0.5 -i \"$1\" "
                                   "-frames:v 1 -vf scale=%3:-2 -q:v 4 -y \"%4/$(basename \"$1\").jpg\"' sh {}")
                        .arg(set).arg(pool).arg(kPx).arg(out));
            },
            [&] { return bench::runChild({self, "--ours", set.toStdString(), std::to_string(kPx), "*.mp4"}); },
            videoReference, videoOurs))
        return 1;
    const double videoRate = rate(clips, videoOurs.seconds), videoRefRate = rate(clips, videoReference.seconds);
    std::printf("%-44s ours %8.2f files/s  ffmpeg         %8.2f files/s  ratio %5.2f (no bar)\n",
                "4K HEVC video frames", videoRate, videoRefRate, videoRefRate > 0 ? videoRate / videoRefRate : 0);
    const double budgetKb = double(mediakit::DecodeBudget::kVideoBytes) / 1024.0;
    const double videoBar = std::min(budgetKb + double(ours.peakRssKb), pool * double(videoReference.peakRssKb));
    ok &= bar(QString::asprintf("%-44s ours %8.1f MB  one ffmpeg        %8.1f MB  bar %8.1f MB", "4K HEVC video peak RSS",
                                videoOurs.peakRssKb / 1024.0, videoReference.peakRssKb / 1024.0, videoBar / 1024.0),
              videoOurs.peakRssKb <= videoBar);
    std::printf("\nthumbnails bars:\n");
    for (const QString &line : std::as_const(barLines))
        std::printf("  %s\n", qPrintable(line));
    std::printf("thumbnails: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
