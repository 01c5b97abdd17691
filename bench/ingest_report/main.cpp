// The ingest report of a job of 20,000 files × 3 destinations, loaded from a real
// store: our toJsonString against python3's json.dump(indent=2) of the same document
// (the document is read before python's clock starts). Bar: a ratio of 1.0. The time
// of toHtml is printed. Times are the median of the runs.

#include "app/data/db/app_database.h"
#include "app/services/ingest/ingest_report.h"
#include "app/services/ingest/ingest_store.h"
#include "common/bench_util.h"
#include "common/ingest_card.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mv;
using namespace mv::ingest;

namespace {

// Stores a job in a temporary database, loads it back, fills in outcomes in memory with finish and
// renders the result as JSON and HTML. The last JSON text is then written to disk, so python
// serialises the very document we produced, and it must be complete before python starts. Exit
// code 2 means that a step failed before there was anything to compare.
constexpr int kFiles = 20'000;
constexpr int kRuns = 5;
// The order counts: main leaves the first entry out of the job record with mid(1) and gives the
// report a folder path for it by index.
const QStringList kDests = {QStringLiteral("dir:/media/me/Backup"), QStringLiteral("nas-1"), QStringLiteral("s3-2")};

// Wraps a task without a value in one that returns 0, so runSync has a result to hand back. The
// task is a parameter, not a capture, so the coroutine frame owns it.
void awaitVoid(QCoro::Task<> task) {
    bench::runSync([](QCoro::Task<> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

// Takes a copy to sort, and needs at least one value. Five runs give index 2, the true middle; an
// even count would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The run's outcome for every item, as its lanes would have stored it.
void finish(SavedIngest &saved) {
    saved.record.status = QStringLiteral("finished");
    saved.record.finishedAt = Timestamp::fromMs(saved.record.started.ms() + 3'600'000);
    for (int i = 0; i < saved.files.size(); ++i) {
        const QString hex = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
        saved.hashes.insert(i, {hex, true});
        for (const QString &dest : kDests) {
            IngestItemRecord &item = saved.items[{i, dest}];
            // Depends on the file alone, so a failing file fails at all three destinations:
            // indexes 0, 97, ... 19,982 are 207 files, or 621 failed items.
            item.state = i % 97 == 0 ? ItemState::failed : ItemState::done;
            item.verification = VerifyMethod::blake3;
            item.writtenPath = QStringLiteral("Ingest/") + saved.files[i].relDir + QLatin1Char('/') + saved.files[i].name;
            item.found = hex;
            item.verifiedAt = Timestamp::fromMs(saved.record.started.ms() + i);
            if (item.state == ItemState::failed)
                item.error = QStringLiteral("Connection reset by peer");
        }
    }
}

// Takes the document path and the run count as arguments. It writes to memory, so no disk time is
// counted, and prints its median in milliseconds, picked by the same index rule as median above.
const char *kPython = R"PY(
import io, json, sys, time
doc = json.load(open(sys.argv[1], encoding='utf-8'))
times = []
for _ in range(int(sys.argv[2])):
    out = io.StringIO()
    t = time.perf_counter()
    json.dump(doc, out, indent=2, ensure_ascii=False)
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2])
)PY";

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (!bench::toolsPresent({"python3"}))
        return 2;
    QTemporaryDir dir;
    AppDatabase db(dir.filePath(QStringLiteral("murnavelle.db")));
    SqliteIngestStore store(db);
    bench::runSync(db.db());
    awaitVoid(store.createJob(bench::cameraJobRecord(QStringLiteral("bench-job"), kDests.mid(1)),
                              bench::cameraJobFiles(kFiles), kDests));
    std::optional<SavedIngest> saved = bench::runSync(store.load(QStringLiteral("bench-job")));
    if (!saved || saved->files.size() != kFiles) {
        std::fprintf(stderr, "the store answered another job\n");
        return 2;
    }
    finish(*saved);
    const IngestReport report(*saved, {{kDests[0], QStringLiteral("/media/me/Backup")}});

    std::vector<double> json, html;
    QByteArray text;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        text = report.toJsonString();
        json.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        const QString page = report.toHtml();
        html.push_back(double(t.nsecsElapsed()) / 1e6);
        if (page.isEmpty())
            return 2;
    }
    const QString docPath = dir.filePath(QStringLiteral("report.json"));
    QFile doc(docPath);
    // A short write counts as failure, since python would otherwise read a cut-off document.
    if (!doc.open(QIODevice::WriteOnly) || doc.write(text) != text.size())
        return 2;
    // Flushes what QFile still buffers before python opens the file.
    doc.close();

    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kPython), docPath,
                                             QString::number(kRuns)});
    // Allows ten minutes in place of Qt's default of 30 seconds; a python that never started also
    // ends up here.
    if (!python.waitForFinished(600'000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", python.readAllStandardError().constData());
        return 2;
    }
    const double reference = python.readAllStandardOutput().trimmed().toDouble();
    std::printf("report: %d files x %d destinations, %lld bytes of JSON\n", kFiles, int(kDests.size()),
                qlonglong(text.size()));
    const bool ok = bench::report("toJsonString vs python3 json.dump(indent=2)", median(json), reference, 1.0, "ms");
    std::printf("%-48s ours %10.3f ms\n", "toHtml", median(html));
    return ok ? 0 : 1;
}
