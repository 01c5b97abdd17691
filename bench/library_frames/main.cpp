// Video frames through "murnavelle/library": "videoFrames" (three 160 px JPEGs at
// 0.2, 0.5 and 0.8 of the duration) for each of 20 generated 30 s 1080p H.264 videos
// with a 2 s GOP, one call after the other as the clean-up scan's queue runs them,
// against the ffmpeg CLI making the same three JPEGs, one input-seeking run per frame.
// Bar: ours at most 1.0 × the CLI's time. A 4K HEVC clip is measured the same way and
// printed, without a bar, with the peak memory of each side beside it: ours in a child
// that answers that one call, against the largest of the CLI's runs; bar: ours at most
// the CLI's. Best of two runs each. Needs about 400 MB in TMPDIR.
#include "bench_util.h"
#include "library_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

using namespace mv;

namespace {

constexpr int kVideos = 20;
constexpr int kRuns = 2;
const double kFractions[] = {0.2, 0.5, 0.8};

bool makeClip(const QString &path, const QString &source, const QStringList &codec) {
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-y", "-v", "error", "-f", "lavfi", "-i", source} + codec + QStringList{path});
    return p.waitForFinished(-1) && p.exitCode() == 0;
}

// Our time for `ids`, or a negative time when an answer was not three frames.
double ours(bench::LibraryChannelRig &rig, const QStringList &ids) {
    QElapsedTimer timer;
    timer.start();
    for (const QString &id : ids) {
        const MethodReply reply = rig.call(QStringLiteral("videoFrames"), ValueMap{{"id", id}});
        if (!reply.value.list() || reply.value.list()->size() != 3) {
            std::printf("!! %s gave no frames\n", qPrintable(id));
            return -1;
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

double reference(const QStringList &files, double duration, const QString &out, long *peakKb = nullptr) {
    QElapsedTimer timer;
    timer.start();
    for (const QString &file : files) {
        int k = 0;
        for (const double f : kFractions) {
            const bench::ChildRun run = bench::runChild(
                {"ffmpeg", "-y", "-v", "error", "-ss", std::to_string(duration * f), "-i", file.toStdString(),
                 "-frames:v", "1", "-vf", "scale=160:160:force_original_aspect_ratio=decrease", "-q:v", "4",
                 QStringLiteral("%1/frame%2.jpg").arg(out).arg(k++).toStdString()});
            if (run.status != 0)
                return -1;
            if (peakKb)
                *peakKb = std::max(*peakKb, run.peakRssKb);
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

struct Figures {
    double ours = 1e9;
    double reference = 1e9;
};

Figures measure(bench::LibraryChannelRig &rig, const QString &root, const QStringList &ids, double duration,
                const QString &out) {
    QStringList files;
    for (const QString &id : ids)
        files << root + u'/' + id;
    Figures best;
    for (int run = 0; run < kRuns; ++run) {
        best.reference = std::min(best.reference, reference(files, duration, out));
        best.ours = std::min(best.ours, ours(rig, ids));
    }
    return best;
}

// The child that measures our memory: one "videoFrames" call on `id`; exits 2 when
// the answer is not three frames.
int oursChild(const QString &root, const QString &cache, const QString &id) {
    bench::LibraryChannelRig rig(root, cache);
    const MethodReply reply = rig.call(QStringLiteral("videoFrames"), ValueMap{{"id", id}});
    return reply.value.list() && reply.value.list()->size() == 3 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return oursChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    }
    QCoreApplication app(argc, argv);
    if (!bench::toolsPresent({"ffmpeg"}))
        return 1;
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("library"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(root);
    QDir().mkpath(out);
    const QString base = dir.filePath(QStringLiteral("base.mp4"));
    std::printf("library_frames: making the clips\n");
    std::fflush(stdout);
    if (!makeClip(base, QStringLiteral("testsrc2=size=1920x1080:rate=30:duration=30"),
                  {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p"}) ||
        !makeClip(root + QStringLiteral("/uhd.mp4"), QStringLiteral("testsrc2=size=3840x2160:rate=30:duration=10"),
                  {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "keyint=60:log-level=error", "-tag:v",
                   "hvc1", "-pix_fmt", "yuv420p"})) {
        std::printf("!! ffmpeg could not make the clips\n");
        return 1;
    }
    QStringList ids;
    for (int i = 0; i < kVideos; ++i) {
        const QString id = QStringLiteral("clip%1.mp4").arg(i, 2, 10, QChar(u'0'));
        QFile::copy(base, root + u'/' + id);
        ids << id;
    }
    QFile::remove(base);
    bench::runShell(QStringLiteral("cat '%1'/* >/dev/null").arg(root));
    bench::LibraryChannelRig rig(root, dir.filePath(QStringLiteral("cache")));

    const Figures hd = measure(rig, root, ids, 30, out);
    if (hd.ours < 0 || hd.reference < 0)
        return 1;
    std::printf("%d videos of 30 s, 1080p H.264: %.1f ms per video ours, %.1f ms the CLI\n", kVideos,
                hd.ours * 1000 / kVideos, hd.reference * 1000 / kVideos);
    bool ok = bench::report("videoFrames, 20 x 1080p H.264", hd.ours, hd.reference, 1.0);

    const Figures uhd = measure(rig, root, {QStringLiteral("uhd.mp4")}, 10, out);
    if (uhd.ours < 0 || uhd.reference < 0)
        return 1;
    std::printf("%-48s ours %10.3f s  reference %10.3f s  ratio %6.2f (no bar)\n", "videoFrames, 4K HEVC", uhd.ours,
                uhd.reference, uhd.ours / uhd.reference);
    // Peak memory of the 4K case: the whole of a child of ours (the rig included)
    // against the largest one-frame CLI run.
    long cliPeakKb = 0;
    reference({root + QStringLiteral("/uhd.mp4")}, 10, out, &cliPeakKb);
    long oursPeakKb = 1L << 40;
    for (int run = 0; run < kRuns; ++run) {
        const bench::ChildRun child = bench::runChild({QCoreApplication::applicationFilePath().toStdString(), "--child",
                                                       root.toStdString(), dir.filePath(QStringLiteral("cache")).toStdString(),
                                                       "uhd.mp4"});
        if (child.status != 0) {
            std::printf("!! the child gave no frames of the 4K clip\n");
            return 1;
        }
        oursPeakKb = std::min(oursPeakKb, child.peakRssKb);
    }
    const bool lean = oursPeakKb <= cliPeakKb;
    std::printf("%-48s ours %8.1f MB  one CLI run %8.1f MB  (bar: at most the CLI's) %s\n",
                "videoFrames, 4K HEVC, peak RSS", oursPeakKb / 1024.0, cliPeakKb / 1024.0, lean ? "ok" : "MISSED");
    ok = ok && lean;
    std::printf("library_frames: %s\n", ok ? "all bars met" : "a bar was missed");
    return ok ? 0 : 1;
}
