// 2,000 files of 64 KiB to 2 MiB (about 2 GiB) in 20 folders, page cache warm, copied
// by the explorer copier from a volume backend into a new folder on the same file
// system, against `cp -r --reflink=never` followed by `sync` (the same durability:
// our copies are fdatasync'ed, renamed and their folders synced; without reflinks
// `cp` writes every byte). Best of 3 runs each. Bar: the ratio cp + sync time ÷ ours
// at least 0.8, and the longest gap of the event loop during our copies under 50 ms.
// Both copies must be equal to the source (`diff -r`). Exits 1 on a miss.
//
//   explorer_copy [--dir <folder on the disk to measure>] [--files <n>]

#include "app/services/explorer/explorer_copier.h"
#include "app/services/explorer/volume_backend.h"

#include "bench_util.h"
#include "mv_test/tool_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <unistd.h>

using namespace mv;

namespace {

constexpr int kRuns = 3;
constexpr int kFolders = 20;
constexpr double kRatioBar = 0.8;
constexpr qint64 kGapBarMs = 50;

// The source tree: `files` files spread over 20 folders, sizes 64 KiB to 2 MiB.
qint64 writeTree(const QString &root, int files) {
    QRandomGenerator sizes(11);
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const QString folder = root + QStringLiteral("/roll-%1").arg(i % kFolders, 2, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        const qint64 size = 64 * 1024 + qint64(sizes.bounded(2 * 1024 * 1024 - 64 * 1024 + 1));
        const QString path = folder + QStringLiteral("/IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
        if (!bench::writeRandomFile(path, size, quint32(i + 1)))
            return -1;
        total += size;
    }
    return total;
}

void warmTree(const QString &root) {
    QDir top(root);
    for (const QString &folder : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString &file : QDir(root + '/' + folder).entryList(QDir::Files))
            bench::warmPageCache(root + '/' + folder + '/' + file);
}

QCoro::Task<int> copyRun(ExplorerCopier *copier, QList<ExplorerEntry> entries, ExplorerSource source,
                         QString destination) {
    QCoro::Task<> running = copier->start(std::move(entries), std::move(source), FolderDestination{destination});
    co_await std::move(running);
    int failed = copier->state() ? copier->state()->failed : -1;
    if (!copier->state() || !copier->state()->finished || copier->state()->cancelled)
        failed = -1;
    co_return failed;
}

// A time (none when the copy failed) and the longest event-loop gap meanwhile.
using Timed = bench::ScriptRun;

Timed ours(const ExplorerSource &source, const ExplorerEntry &tree, const QString &destination) {
    QDir().mkpath(destination);
    ExplorerCopier copier;
    const bench::LoopRun<int> run = bench::runWatchingLoop(copyRun(&copier, {tree}, source, destination));
    Timed timed;
    timed.longestGapMs = run.longestGapMs;
    if (!run.value || *run.value != 0) {
        std::fprintf(stderr, "our copy failed: %s\n",
                     copier.state() ? qPrintable(copier.state()->footnote().value_or(QString())) : "no state");
        return timed;
    }
    timed.seconds = run.seconds;
    copier.dismiss();
    return timed;
}

Timed reference(const QString &tree, const QString &destination) {
    return bench::runScriptWatchingLoop(QStringLiteral("cp -r --reflink=never \"$1\" \"$2\" && sync"),
                                        {tree, destination});
}

bool sameTree(const QString &a, const QString &b) {
    // Equal only when diff ran to its end and found no difference.
    const mv::test::ToolRun diff = mv::test::runTool(QStringLiteral("diff"), {QStringLiteral("-r"), QStringLiteral("-q"), a, b});
    if (diff.ok())
        return true;
    std::fprintf(stderr, "%s and %s differ (%s):\n%s", qPrintable(a), qPrintable(b),
                 qPrintable(diff.why(QStringLiteral("diff"))), diff.out.left(2000).constData());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QString base = QDir::currentPath();
    int files = 2000;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--dir"))
            base = args[++i];
        else if (args[i] == QLatin1String("--files"))
            files = args[++i].toInt();
    }
    if (!bench::toolsPresent({"cp", "sync", "diff"}))
        return 1;
    QTemporaryDir work(base + QStringLiteral("/explorer-copy-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    const QString root = work.filePath(QStringLiteral("source"));
    const QString tree = root + QStringLiteral("/tree");
    std::printf("writing %d files in %d folders in %s\n", files, kFolders, qPrintable(work.path()));
    std::fflush(stdout);
    const qint64 bytes = writeTree(tree, files);
    if (bytes < 0) {
        std::fprintf(stderr, "cannot write the source\n");
        return 1;
    }
    ::sync();
    warmTree(tree);

    auto backend = std::make_shared<VolumeBackend>(root);
    ExplorerSource source;
    source.id = QStringLiteral("vol:") + root;
    source.name = QStringLiteral("bench");
    source.backend = backend;
    const QList<ExplorerEntry> top = bench::runSync(backend->list(QString()));
    if (top.size() != 1) {
        std::fprintf(stderr, "the source lists %lld entries\n", static_cast<long long>(top.size()));
        return 1;
    }

    double bestOurs = 1e30, bestRef = 1e30;
    qint64 longestGap = 0, idleGap = 0;
    for (int run = 1; run <= kRuns; ++run) {
        const QString oursDir = work.filePath(QStringLiteral("ours-%1").arg(run));
        const QString refDir = work.filePath(QStringLiteral("cp-%1").arg(run));
        warmTree(tree);
        ::sync();
        const Timed o = ours(source, top.first(), oursDir);
        if (!o.seconds)
            return 1;
        warmTree(tree);
        ::sync();
        const Timed r = reference(tree, refDir);
        if (!r.seconds)
            return 1;
        std::printf("run %d: ours %.3f s (%.0f MB/s, %.0f files/s, longest loop gap %lld ms), cp -r + sync %.3f s "
                    "(%.0f MB/s, %.0f files/s, longest loop gap while only waiting %lld ms)\n",
                    run, *o.seconds, bytes / *o.seconds / 1e6, files / *o.seconds, o.longestGapMs, *r.seconds,
                    bytes / *r.seconds / 1e6, files / *r.seconds, r.longestGapMs);
        std::fflush(stdout);
        if (run == 1 && (!sameTree(tree, oursDir + QStringLiteral("/tree")) || !sameTree(tree, refDir)))
            return 1;
        QDir(oursDir).removeRecursively();
        QDir(refDir).removeRecursively();
        bestOurs = std::min(bestOurs, *o.seconds);
        bestRef = std::min(bestRef, *r.seconds);
        longestGap = std::max(longestGap, o.longestGapMs);
        idleGap = std::max(idleGap, r.longestGapMs);
    }
    const double ratio = bestRef / bestOurs;
    std::printf("best of %d: ours %.3f s (%.0f MB/s, %.0f files/s), cp -r + sync %.3f s (%.0f MB/s, %.0f files/s), "
                "ratio %.2f (bar %.2f)\n",
                kRuns, bestOurs, bytes / bestOurs / 1e6, files / bestOurs, bestRef, bytes / bestRef / 1e6,
                files / bestRef, ratio, kRatioBar);
    std::printf("longest event-loop gap during our copies: %lld ms (bar < %lld ms); while only waiting for cp: %lld ms\n",
                longestGap, kGapBarMs, idleGap);
    const bool pass = ratio >= kRatioBar && longestGap < kGapBarMs;
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
