// Thumbnails of 24 MP JPEGs through "file.thumbnail" at 320 px, all asked for at once,
// against vipsthumbnail -s 320 run in as many processes at once as the media pool has
// threads (each with one vips thread, as each of ours has):
//  1. JPEGs without an embedded thumbnail, decoded whole: files/s at least 0.9 × the
//     reference's.
//  2. The same JPEGs with a 160 px EXIF thumbnail, which serves at 320 px: files/s at
//     least 5 × ours on the first set.
//  3. Our peak RSS on the first set at most 1.5 × pool size × one vipsthumbnail's peak.
// Each side runs in a child of its own (its wall time and peak RSS are the figures),
// the best of two runs taken in turn. Needs about 1 GB of disk in TMPDIR.
#include "bench_images.h"
#include "bench_util.h"

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/system_bridge.h"
#include "host/volumes/volume_bridge.h"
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

// The child that measures us: every file asked for at once through the system
// channel, as App asks; exits 2 when any answer is not a thumbnail of `longer` px.
int oursMain(const QString &folder, int longer) {
    Engine engine;
    host::SystemBridges bridges;
    bridges.volume = std::make_shared<host::volumes::VolumeBridge>();
    auto system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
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

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--ours") == 0) {
        QCoreApplication app(argc, argv);
        return oursMain(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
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
    bench::ChildRun ours{1e9, 0, 0}, reference{1e9, 0, 0};
    for (int run = 0; run < kRuns; ++run) {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        // wait4 gives the largest peak among the processes the shell waited for: one
        // vipsthumbnail's.
        const bench::ChildRun r = bench::runShell(
            QStringLiteral("ls '%1'/*.jpg | VIPS_CONCURRENCY=1 xargs -P %2 -n %3 vipsthumbnail -s %4 -o '%5/%%s.jpg[Q=80]'")
                .arg(set).arg(pool).arg(perProcess).arg(kPx).arg(out));
        const bench::ChildRun o = bench::runChild({self, "--ours", set.toStdString(), std::to_string(kPx)});
        if (r.status != 0 || o.status != 0) {
            std::printf("!! whole decodes: ours exited %d, reference %d\n", o.status, r.status);
            return 1;
        }
        if (r.seconds < reference.seconds)
            reference = r;
        if (o.seconds < ours.seconds)
            ours = o;
    }
    const double ourRate = rate(count, ours.seconds), refRate = rate(count, reference.seconds);
    const bool fast = ourRate >= 0.9 * refRate;
    std::printf("%-44s ours %8.1f files/s  vipsthumbnail %8.1f files/s  ratio %5.2f (bar >= 0.90) %s\n",
                "whole decodes", ourRate, refRate, refRate > 0 ? ourRate / refRate : 0, fast ? "ok" : "MISSED");
    ok &= fast;
    const double memoryBar = 1.5 * pool * double(reference.peakRssKb);
    const bool lean = ours.peakRssKb <= memoryBar;
    std::printf("%-44s ours %8.1f MB  one vipsthumbnail %8.1f MB  bar %8.1f MB %s\n", "peak RSS", ours.peakRssKb / 1024.0,
                reference.peakRssKb / 1024.0, memoryBar / 1024.0, lean ? "ok" : "MISSED");
    ok &= lean;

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
        const bench::ChildRun o = bench::runChild({self, "--ours", set.toStdString(), "160"});
        if (o.status != 0) {
            std::printf("!! embedded thumbnails: ours exited %d\n", o.status);
            return 1;
        }
        if (o.seconds < embedded.seconds)
            embedded = o;
    }
    const double embeddedRate = rate(count, embedded.seconds);
    const bool quick = embeddedRate >= 5 * ourRate;
    std::printf("%-44s ours %8.1f files/s  whole decodes %8.1f files/s  ratio %5.2f (bar >= 5.00) %s\n",
                "embedded thumbnails", embeddedRate, ourRate, ourRate > 0 ? embeddedRate / ourRate : 0,
                quick ? "ok" : "MISSED");
    ok &= quick;
    std::printf("thumbnails: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
