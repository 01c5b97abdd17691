// A 2 GiB file copied by the local folder transport's `upload` against `cp` followed
// by `sync --data` of the copy (the same durability: our copy is fdatasync'ed,
// renamed and its folder synced), on the same disk, best of 3 runs each.
// Bar: our MB/s at least 0.8 of the reference. Also prints the longest gap of the
// event loop while our copy runs; bar: under 50 ms. Exits 1 on a miss.
//
//   local_copy_bench [--dir <folder on the disk to measure>] [--size-mib <n>]

#include "app/services/transport/local_folder_transport.h"

#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <unistd.h>

using namespace mv;

namespace {

// Times one upload through LocalFolderTransport against a shell copy in alternating rounds, and
// turns the best time of each side into a pass or miss. main writes a random source file, connects
// the transport to a destination folder beside it, then calls ours() and reference() in turn,
// clearing earlier copies in between. Both go through bench helpers that return the elapsed time
// together with the longest event-loop gap. The transport has to be connected before the first
// round, and a failed step ends the program with exit code 1.
constexpr int kRuns = 3;
constexpr double kRatioBar = 0.8;
constexpr qint64 kGapBarMs = 50;

// The times count only when ok is true; main stops at the first run that is not ok.
struct OurRun {
    double seconds = 0;
    qint64 longestGapMs = 0;
    bool ok = false;
};

// Runs one upload to its end while the event loop is watched. The target name is fixed, so the
// caller removes the previous ours.bin first.
OurRun ours(LocalFolderTransport &transport, const QString &source) {
    UploadRequest request;
    request.file = source;
    request.path = QStringLiteral("ours.bin");
    const bench::LoopRun<Result<QString>> timed = bench::runWatchingLoop(transport.upload(request, {}));
    OurRun run;
    run.seconds = timed.seconds;
    run.longestGapMs = timed.longestGapMs;
    // An empty value means the upload threw, a value that is not ok means it reported an error;
    // testing for the value first keeps the dereference valid.
    run.ok = timed.value && timed.value->isOk();
    if (!run.ok)
        std::fprintf(stderr, "upload failed: %s\n",
                     timed.value ? qPrintable(timed.value->message()) : "the upload threw");
    return run;
}

bench::ScriptRun reference(const QString &source, const QString &target) {
    // The paths travel as "$1" and "$2" rather than inside the script text, so spaces or quotes in
    // them do no harm. The && ends the script with cp's failure instead of syncing a partial copy.
    return bench::runScriptWatchingLoop(QStringLiteral("cp \"$1\" \"$2\" && sync --data \"$2\""), {source, target});
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QString base = QDir::currentPath();
    qint64 sizeMiB = 2048;
    const QStringList args = app.arguments();
    // Stops one short of the end so that a flag always has a value after it; a flag given last is
    // ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--dir"))
            base = args[++i];
        else if (args[i] == QLatin1String("--size-mib"))
            sizeMiB = args[++i].toLongLong();
    }
    const qint64 size = sizeMiB * 1024 * 1024;
    // Source and copies share this folder, which keeps both sides on the disk under test, and it
    // is deleted with everything in it when main returns.
    QTemporaryDir work(base + QStringLiteral("/local-copy-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString source = work.filePath(QStringLiteral("source.bin"));
    const QString destination = work.filePath(QStringLiteral("dest"));
    QDir().mkpath(destination);
    std::printf("writing a %lld MiB source in %s\n", sizeMiB, qPrintable(work.path()));
    if (!bench::writeRandomFile(source, size, 7))
        return 1;
    ::sync();

    TransferTarget::Changes changes;
    changes.basePath = destination;
    const TransferTarget target = TransferTarget::blank(TargetKind::localFolder).copyWith(changes);
    // The folder lookup ignores the target it is handed and always answers with the bench's own
    // destination.
    LocalFolderTransport transport(target, [destination](TransferTarget) -> QCoro::Task<std::optional<QString>> {
        co_return destination;
    });
    std::optional<Result<void>> connected;
    {
        QEventLoop loop;
        // The lambda needs a name that outlives the task: after a suspension the coroutine still
        // reaches its captures through the closure object.
        auto connecting = [&]() -> QCoro::Task<> {
            QCoro::Task<Result<void>> c = transport.connect();
            connected.emplace(co_await c);
            loop.quit();
        };
        QCoro::Task<> t = connecting();
        // The task starts at once and may finish without suspending. Its quit() then came before
        // exec(), and entering the loop would wait forever.
        if (!connected)
            loop.exec();
    }
    if (!connected->isOk()) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(connected->message()));
        return 1;
    }

    double bestOurs = 1e30, bestRef = 1e30;
    qint64 longestGap = 0;
    qint64 idleGap = 0;
    for (int run = 1; run <= kRuns; ++run) {
        // Each side starts with nothing dirty and no earlier copy.
        QFile::remove(destination + QStringLiteral("/ours.bin"));
        QFile::remove(destination + QStringLiteral("/cp.bin"));
        ::sync();
        const OurRun o = ours(transport, source);
        if (!o.ok)
            return 1;
        QFile::remove(destination + QStringLiteral("/ours.bin"));
        ::sync();
        const bench::ScriptRun ref = reference(source, destination + QStringLiteral("/cp.bin"));
        // No time means the script gave no usable figure, so there is nothing to compare with.
        if (!ref.seconds)
            return 1;
        const double r = *ref.seconds;
        // Speeds are in decimal megabytes: 2048 MiB is 2147483648 bytes, which in 2 s gives about
        // 1074 MB/s.
        std::printf("run %d: upload %.3f s (%.0f MB/s, longest loop gap %lld ms), cp + sync --data %.3f s (%.0f MB/s, "
                    "longest loop gap while only waiting %lld ms)\n",
                    run, o.seconds, size / o.seconds / 1e6, o.longestGapMs, r, size / r / 1e6, ref.longestGapMs);
        std::fflush(stdout);
        bestOurs = std::min(bestOurs, o.seconds);
        bestRef = std::min(bestRef, r);
        // Times keep the best run but gaps keep the worst, since a single long stall is enough to
        // miss the bar.
        idleGap = std::max(idleGap, ref.longestGapMs);
        longestGap = std::max(longestGap, o.longestGapMs);
    }
    const double oursMBs = size / bestOurs / 1e6;
    const double refMBs = size / bestRef / 1e6;
    // A ratio of speeds, so higher is better: 900 MB/s against 1000 MB/s gives 0.90 and passes a
    // bar of 0.80.
    const double ratio = oursMBs / refMBs;
    std::printf("best of %d: upload %.0f MB/s, cp + sync --data %.0f MB/s, ratio %.2f (bar %.2f)\n", kRuns, oursMBs,
                refMBs, ratio, kRatioBar);
    std::printf("longest event-loop gap during our copies: %lld ms (bar < %lld ms); while only waiting for cp: %lld ms\n",
                longestGap, kGapBarMs, idleGap);
    // A gap of exactly 50 ms is a miss. The gap seen while waiting for cp is printed for
    // comparison and does not decide anything.
    const bool pass = ratio >= kRatioBar && longestGap < kGapBarMs;
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
