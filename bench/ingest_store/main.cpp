// The ingest store against the sqlite3 tool on the same file, with the same pragmas:
//  - createJob of 20,000 files × 3 destinations against the same inserts in one
//    transaction;
//  - load of that job against the tool running the three SELECTs, output to /dev/null;
//  - 60,000 saveItem calls against the same UPDATEs, each in a transaction of its own.
// Bars: 2x the tool's time for createJob and load, 3x for saveItem. Times are the
// median of the runs.

#include "app/data/db/app_database.h"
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
#include <cstdlib>
#include <vector>

using namespace mv;
using namespace mv::ingest;

namespace {

// Both sides work on one temporary database: main times the store in this process, then times a
// sqlite3 process fed the matching SQL from a script file. The createJob part leaves jobs named
// ours-N and tool-N behind, and the load and saveItem parts read and update those, so the order of
// the three parts matters. jobRecord and itemUpdate supply values to both sides, which keeps the
// rows alike. The exit status is 0 when the bars hold, 1 when one is missed and 2 when a step
// fails.
constexpr int kFiles = 20'000;
// Has to stay kFiles times the number of destinations, because itemUpdate turns 0 to 59,999 into
// each pair of file and destination exactly once.
constexpr int kItemUpdates = 60'000;
const QStringList kDests = {QStringLiteral("dir:/media/me/Backup"), QStringLiteral("nas-1"), QStringLiteral("s3-2")};
// A negative cache_size counts KiB, so this is 16 MiB. Both settings belong to a connection, not
// to the file, so every script has to begin with them.
const QByteArray kPragmas = "PRAGMA synchronous = NORMAL;\nPRAGMA cache_size = -16384;\n";

// Wraps a task without a result in one that returns an int, for runSync to hand back. The lambda
// captures nothing and takes the task as a parameter, so the coroutine frame owns it after the
// closure is gone.
void awaitVoid(QCoro::Task<> task) {
    bench::runSync([](QCoro::Task<> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty; five runs
// give the element at index 2, three runs the one at index 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(const QElapsedTimer &t) { return double(t.nsecsElapsed()) / 1e6; }

// Milliseconds the tool takes for the script in `scriptFile`, output to /dev/null.
double runTool(const QString &db, const QString &scriptFile) {
    QProcess tool;
    tool.setStandardInputFile(scriptFile);
    tool.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    // Started before the process, so the tool's time includes its launch, opening the database and
    // parsing the script.
    t.start();
    // With -bail the tool stops at the first failing statement and exits non-zero, so a half-run
    // script is never taken for a fast one.
    tool.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), db});
    // Also false when sqlite3 could not be started. The limit is 10 minutes.
    if (!tool.waitForFinished(600'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", tool.readAllStandardError().constData());
        std::exit(2);
    }
    return msSince(t);
}

// The file is closed on return, so its text is flushed before the tool opens it. Writing happens
// outside the span runTool times.
void writeFile(const QString &path, const QByteArray &text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
}

// createScript spells the conflict rule, keep_structure and the camera info as literals, so a
// change to those here needs the same change there.
IngestJobRecord jobRecord(const QString &id) {
    IngestJobRecord r;
    r.id = id;
    r.sourceKey = QStringLiteral("volume:4F2A-11C0");
    r.sourceName = QStringLiteral("EOS_DIGITAL");
    r.started = Timestamp::fromMs(1'714'554'187'000);
    r.conflict = ConflictRule::skipIfSame;
    r.keepStructure = true;
    r.destinations = Json::array();
    for (const QString &dest : kDests)
        r.destinations.push_back(DestinationPlan::forFolder(dest, QStringLiteral("Ingest")).toJson());
    r.sourceInfo = {{QStringLiteral("camera"), QStringLiteral("EOS R6")}};
    return r;
}

// Doubles single quotes as SQL string literals require: O'Neil becomes 'O''Neil'.
QByteArray quoted(const QString &text) {
    QByteArray s = text.toUtf8();
    s.replace('\'', "''");
    return '\'' + s + '\'';
}

// The inserts createJob makes, as the tool's statements.
QByteArray createScript(const QString &id, const IngestJobRecord &r, const QList<IngestFile> &files) {
    // One transaction around 80,001 inserts (1 job, 20,000 files, 60,000 items), so the tool
    // commits once.
    QByteArray s = kPragmas + "BEGIN IMMEDIATE;\n";
    s += "INSERT INTO ingest_jobs (id, source_key, source_name, created_at, conflict, keep_structure, verify, layout, "
         "source_info, destinations, status) VALUES (" +
         quoted(id) + ", " + quoted(r.sourceKey) + ", " + quoted(r.sourceName) + ", " +
         QByteArray::number(qlonglong(r.started.ms())) + ", 'skipIfSame', 1, 1, NULL, '{\"camera\":\"EOS R6\"}', " +
         quoted(r.destinationsJson()) + ", 'running');\n";
    for (int i = 0; i < files.size(); ++i) {
        const IngestFile &f = files[i];
        // The position in the list becomes idx, the key that ties items to their file. Size and
        // modified are dereferenced unchecked, so each file must carry both.
        s += "INSERT INTO ingest_files (job_id, idx, source_path, rel_dir, name, size, modified) VALUES (" +
             quoted(id) + ", " + QByteArray::number(i) + ", " + quoted(f.path) + ", " + quoted(f.relDir) + ", " +
             quoted(f.name) + ", " + QByteArray::number(qlonglong(*f.size)) + ", " +
             QByteArray::number(qlonglong(f.modified->ms())) + ");\n";
        for (const QString &dest : kDests)
            s += "INSERT INTO ingest_items (job_id, idx, dest_id, state, attempts) VALUES (" + quoted(id) + ", " +
                 QByteArray::number(i) + ", " + quoted(dest) + ", 'queued', 0);\n";
    }
    s += "COMMIT;\n";
    return s;
}

QByteArray loadScript(const QString &id) {
    return kPragmas +
           "SELECT id, source_key, source_name, created_at, conflict, keep_structure, verify, layout, source_info, "
           "destinations, status, finished_at, reverify_days, reverified_at FROM ingest_jobs WHERE id = " +
           quoted(id) +
           ";\nSELECT idx, source_path, rel_dir, name, size, modified, landed_path, spooled, blake3, hash_from_source "
           "FROM ingest_files WHERE job_id = " +
           quoted(id) +
           " ORDER BY idx;\nSELECT idx, dest_id, state, written_path, error, attempts, verification, found, "
           "verified_at, resume, remote FROM ingest_items WHERE job_id = " +
           quoted(id) + ";\n";
}

// Consecutive numbers walk the destinations of one file before moving to the next: n = 7 gives idx
// 2 and destination nas-1, n = 59,999 gives idx 19,999 and s3-2. Adding n to the time makes each
// record distinct.
IngestItemRecord itemUpdate(const QString &id, int n) {
    IngestItemRecord item;
    item.jobId = id;
    item.idx = n / 3;
    item.destId = kDests[n % 3];
    item.state = ItemState::done;
    item.writtenPath = QStringLiteral("Ingest/2024/05/IMG_%1.CR3").arg(item.idx, 5, 10, QLatin1Char('0'));
    item.attempts = 1;
    item.verification = VerifyMethod::blake3;
    item.found = QStringLiteral("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    item.verifiedAt = Timestamp::fromMs(1'714'554'200'000 + n);
    return item;
}

// There is no BEGIN, so SQLite commits after each UPDATE. The literals for state, attempts,
// verification and the NULL columns mirror what itemUpdate sets or leaves unset.
QByteArray saveScript(const QString &id) {
    QByteArray s = kPragmas;
    for (int n = 0; n < kItemUpdates; ++n) {
        const IngestItemRecord item = itemUpdate(id, n);
        s += "UPDATE ingest_items SET state = 'done', written_path = " + quoted(*item.writtenPath) +
             ", error = NULL, attempts = 1, verification = 'blake3', found = " + quoted(*item.found) +
             ", verified_at = " + QByteArray::number(qlonglong(item.verifiedAt->ms())) +
             ", resume = NULL, remote = NULL WHERE job_id = " + quoted(id) + " AND idx = " +
             QByteArray::number(item.idx) + " AND dest_id = " + quoted(item.destId) + ";\n";
    }
    return s;
}

bool report(const char *what, double ours, double tool, double bar) {
    const double ratio = ours / tool;
    std::printf("%-40s ours %9.2f ms   sqlite3 %9.2f ms   ratio %.2f (bar %.1f) %s\n", what, ours, tool, ratio, bar,
                ratio <= bar ? "ok" : "MISSED");
    return ratio <= bar;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("murnavelle.db"));
    AppDatabase db(path);
    SqliteIngestStore store(db);
    // Awaited before any clock starts, so the first createJob is not charged for this step.
    bench::runSync(db.db());
    const QList<IngestFile> files = bench::cameraJobFiles(kFiles);
    const QString script = dir.filePath(QStringLiteral("script.sql"));

    constexpr int kRuns = 5;
    std::vector<double> ours, tool;
    for (int run = 0; run < kRuns; ++run) {
        // A new id per run keeps the inserts from colliding with rows of earlier runs.
        const QString id = QStringLiteral("ours-%1").arg(run);
        QElapsedTimer t;
        t.start();
        awaitVoid(store.createJob(jobRecord(id), files, kDests));
        ours.push_back(msSince(t));
        const QString toolId = QStringLiteral("tool-%1").arg(run);
        writeFile(script, createScript(toolId, jobRecord(toolId), files));
        tool.push_back(runTool(path, script));
    }
    bool ok = report("createJob (20,000 files x 3 destinations)", median(ours), median(tool), 2.0);

    ours.clear();
    tool.clear();
    writeFile(script, loadScript(QStringLiteral("ours-0")));
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        const std::optional<SavedIngest> saved = bench::runSync(store.load(QStringLiteral("ours-0")));
        ours.push_back(msSince(t));
        // Checked on every run, so a load that returned only part of the job cannot pass as a fast
        // one.
        if (!saved || saved->files.size() != kFiles || saved->items.size() != kFiles * 3) {
            std::fprintf(stderr, "load answered another job than the one created\n");
            return 2;
        }
        tool.push_back(runTool(path, script));
    }
    // report stands before the && so that its line is printed even when an earlier bar was missed.
    ok = report("load (20,000 files, 60,000 items)", median(ours), median(tool), 2.0) && ok;

    constexpr int kSaveRuns = 3;
    ours.clear();
    tool.clear();
    for (int run = 0; run < kSaveRuns; ++run) {
        // Starts at job 1, so each run updates items still queued from the createJob part.
        // kSaveRuns must stay below kRuns, or the updates would name a job that was never created.
        const QString id = QStringLiteral("ours-%1").arg(run + 1);
        QElapsedTimer t;
        t.start();
        for (int n = 0; n < kItemUpdates; ++n)
            awaitVoid(store.saveItem(itemUpdate(id, n)));
        ours.push_back(msSince(t));
        writeFile(script, saveScript(QStringLiteral("tool-%1").arg(run + 1)));
        tool.push_back(runTool(path, script));
    }
    const std::optional<SavedIngest> saved = bench::runSync(store.load(QStringLiteral("ours-1")));
    const IngestItemRecord last = itemUpdate(QStringLiteral("ours-1"), kItemUpdates - 1);
    // The last update of the first run must read back equal in every field; a missing key yields a
    // default record, which differs.
    if (!saved || saved->items.value({kFiles - 1, kDests[2]}) != last) {
        std::fprintf(stderr, "saveItem did not store the item\n");
        return 2;
    }
    ok = report("saveItem (60,000, one transaction each)", median(ours), median(tool), 3.0) && ok;
    return ok ? 0 : 1;
}
