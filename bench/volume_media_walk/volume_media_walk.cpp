// The volume backend's media walk over 20,000 empty JPEGs in 200 folders against
// `find <root> -type f -printf '%s %T@\n'` on the same tree, page cache warm, best of
// 3 each. Bar: find's time ÷ ours at least 0.5. Also prints the longest gap of the
// event loop while the walk runs; bar: under 50 ms. Exits 1 on a miss.
//
//   volume_media_walk [--dir <folder to build the tree in>]

#include "app/services/explorer/volume_backend.h"

#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace mv;

namespace {

constexpr int kRuns = 3;
constexpr int kFolders = 200;
constexpr int kFiles = 20000;
constexpr double kRatioBar = 0.5;
constexpr qint64 kGapBarMs = 50;

double reference(const QString &root)
{
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("find"), {root, "-type", "f", "-printf", "%s %T@\\n"});
    const bool ended = p.waitForFinished(30 * 60'000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    // A find that did not run cleanly is no yardstick.
    if (!ended || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        std::fprintf(stderr, "find failed: %s\n", p.readAllStandardError().constData());
        return -1;
    }
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString base = QDir::tempPath();
    const QStringList args = app.arguments();
    if (const qsizetype i = args.indexOf("--dir"); i >= 0 && i + 1 < args.size())
        base = args[i + 1];
    QTemporaryDir work(base + "/volume-walk-XXXXXX");
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = work.filePath(QStringLiteral("%1").arg(i % kFolders, 3, 10, QLatin1Char('0')));
        if (i < kFolders && !QDir().mkpath(folder))
            return 1;
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0')));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return 1;
        ::close(fd);
    }
    VolumeBackend backend(work.path());
    if (reference(work.path()) < 0) // warms the page cache
        return 2;
    double bestOurs = 1e9, bestFind = 1e9;
    qint64 longestGap = 0;
    for (int r = 0; r < kRuns; ++r) {
        const bench::LoopRun<QList<ExplorerEntry>> run = bench::runWatchingLoop(backend.media());
        const double find = reference(work.path());
        if (find < 0)
            return 1;
        const qsizetype found = run.value ? run.value->size() : 0;
        if (found != kFiles) {
            std::fprintf(stderr, "the walk found %lld entries, not %d\n", static_cast<long long>(found), kFiles);
            return 1;
        }
        std::printf("run %d: media() %.3f s (longest loop gap %lld ms), find %.3f s\n", r + 1, run.seconds,
                    static_cast<long long>(run.longestGapMs), find);
        bestOurs = std::min(bestOurs, run.seconds);
        bestFind = std::min(bestFind, find);
        longestGap = std::max(longestGap, run.longestGapMs);
    }
    const double ratio = bestFind / bestOurs;
    const bool pass = ratio >= kRatioBar && longestGap < kGapBarMs;
    std::printf("best of %d: media() %.3f s, find %.3f s, find ÷ ours %.2f (bar %.2f)\n", kRuns, bestOurs, bestFind,
                ratio, kRatioBar);
    std::printf("longest event-loop gap during media(): %lld ms (bar < %lld ms)\n", static_cast<long long>(longestGap),
                static_cast<long long>(kGapBarMs));
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
