// App database against the sqlite3 tool on the same file:
//  - the sent records of one destination with 100,000 rows (100,000 more for others),
//    what every transfer job and automatic-transfer selection loads, against the tool
//    running the same query with its output to /dev/null (the tool only prints the
//    rows; ours also indexes them for the per-asset look-ups);
//  - saveAnalysis of 10,000 entries against the tool running the same 10,000
//    INSERT OR REPLACE statements in one transaction.
// Ours must take at most 2x the tool's time. Times are the median of five runs.

#include "app/data/db/app_database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

using namespace mv;

namespace {

// Fills a temporary database and times two operations on it, each run of ours followed by a run of
// the sqlite3 tool on the same file. main drives the database's coroutines through await, which
// blocks on a local event loop, and hands the tool its SQL as script files. The result of each
// operation is also compared with what was put in. The exit code is 0 when both bars are met, 1
// when one is missed, and 2 when the tool, a file write or a result check fails.
constexpr int kRowsPerSide = 100'000;
constexpr int kAnalysisEntries = 10'000;
constexpr int kRuns = 5;
constexpr double kBar = 2.0;
// Must not equal any of the "other-N" targets inserted in main, or sentRecords would return more
// than kRowsPerSide rows.
const QString kTarget = QStringLiteral("2f6c3d0e-5a1b-4c7e-9d2a-111111111111");

// wrap refers to result, error and loop on this stack frame. That holds because the function does
// not return before wrap has set one of the first two.
template <typename T> T await(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    QEventLoop loop;
    auto wrap = [&](QCoro::Task<T> t) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(t));
        } catch (...) {
            // The exception is kept rather than let out, so that loop.quit() below is still
            // reached; otherwise exec() would never return.
            error = std::current_exception();
        }
        loop.quit();
    };
    auto running = wrap(std::move(task));
    // A task that never suspends has finished by now, and its quit() came before the loop ran.
    // exec() would not remember that call and would wait forever, so it is entered only while the
    // outcome is open.
    if (!result && !error)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

// std::optional cannot hold void, so the task is wrapped in one that answers 0 and goes through
// the template above.
void await(QCoro::Task<> task) {
    await([](QCoro::Task<> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

// Takes a copy because it sorts. Five values give index 2, the third smallest; an even count gives
// the upper of the middle two. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds the tool takes for `sql` (from a file on stdin), output to /dev/null.
double runTool(const QString &db, const QString &scriptFile) {
    QProcess tool;
    // The child reads the script straight from the file, so piping it through this process adds
    // nothing to the time.
    tool.setStandardInputFile(scriptFile);
    tool.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    // Started before the process is, so the tool's figure includes its launch and its opening of
    // the database.
    t.start();
    tool.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), db});
    // waitForFinished is also false when the tool could not be started. With -bail an SQL error
    // ends the tool with a non-zero code, so a half-run script is never timed as a success.
    if (!tool.waitForFinished(120'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", tool.readAllStandardError().constData());
        std::exit(2);
    }
    return double(t.nsecsElapsed()) / 1e6;
}

void writeFile(const QString &path, const QByteArray &text) {
    QFile f(path);
    // A short write counts as a failure. QFile's destructor flushes and closes the file on return,
    // before the tool reads it.
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
}

QHash<QString, AssetAnalysis> analysisEntries() {
    QHash<QString, AssetAnalysis> entries;
    for (int i = 0; i < kAnalysisEntries; ++i) {
        AssetAnalysis a;
        a.modified = 1'700'000'000 + i;
        // The unsigned product wraps, and the first hash already has its top bit set. Such values
        // do not fit a signed SQL integer as they are, hence the bit_cast in analysisScript.
        a.hash = 0x9E37'79B9'7F4A'7C15ull * std::uint64_t(i + 1);
        a.sharpness = 100.0 + i * 0.25;
        // Only every tenth entry has frames, 1,000 in all; the others become NULL in the script.
        if (i % 10 == 0)
            a.frames = std::vector<std::uint64_t>{std::uint64_t(i) << 40, ~std::uint64_t(i), std::uint64_t(i)};
        a.face = i % 3 ? 0.5 : -1.0;
        entries.insert(QStringLiteral("DCIM/100CAMERA/IMG_%1.HEIC").arg(i, 5, 10, QLatin1Char('0')), a);
    }
    return entries;
}

// The same rows as saveAnalysis writes, as the statements the tool runs.
QByteArray analysisScript(const QHash<QString, AssetAnalysis> &entries) {
    QByteArray s = "PRAGMA synchronous = NORMAL;\nBEGIN IMMEDIATE;\n";
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const AssetAnalysis &a = it.value();
        // hash, sharpness and face are dereferenced unchecked, which needs every entry to have
        // them, as analysisEntries sees to. Seventeen digits bring a double back exactly.
        s += "INSERT OR REPLACE INTO asset_analysis (asset_id, modified, hash, sharpness, frames, face) VALUES ('" +
             it.key().toUtf8() + "', " + QByteArray::number(qlonglong(a.modified)) + ", " +
             QByteArray::number(qlonglong(std::bit_cast<std::int64_t>(*a.hash))) + ", " +
             QByteArray::number(*a.sharpness, 'g', 17) + ", " +
             (a.frames ? "'" + formatFrameHashes(*a.frames).toUtf8() + "'" : QByteArray("NULL")) + ", " +
             QByteArray::number(*a.face, 'g', 17) + ");\n";
    }
    s += "COMMIT;\n";
    return s;
}

bool report(const char *what, double ours, double tool) {
    // The bar is inclusive: 30 ms against 20 ms gives 1.50 and passes, and so does exactly 2.00.
    const double ratio = ours / tool;
    std::printf("%-34s ours %9.2f ms   sqlite3 %9.2f ms   ratio %.2f (bar %.1f) %s\n", what, ours, tool, ratio, kBar,
                ratio <= kBar ? "ok" : "MISSED");
    return ratio <= kBar;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("murnavelle.db"));
    AppDatabase db(path);

    // 100,000 rows for the measured destination, 100,000 spread over nine others.
    auto database = await(db.db());
    await(database->transaction([](sql::Connection &c) {
        const QString insert = QStringLiteral("INSERT INTO transferred (target_id, asset_id, remote_path, size, "
                                              "transferred_at) VALUES (?, ?, ?, ?, ?)");
        // Each pass adds the same asset for two targets, so only the target tells the rows apart.
        // For i = 1234 the asset is DCIM/101/IMG_001234.JPG.
        for (int i = 0; i < kRowsPerSide; ++i) {
            const QString asset =
                QStringLiteral("DCIM/%1/IMG_%2.JPG").arg(100 + i / 1000).arg(i, 6, 10, QLatin1Char('0'));
            c.execute(insert, {kTarget, asset, QStringLiteral("/Photos/2024/05/") + asset, 3'500'000 + i,
                               1'714'554'187'000 + i});
            c.execute(insert, {QStringLiteral("other-%1").arg(i % 9), asset, nullptr, 1000 + i, 1'714'554'187'000 + i});
        }
        // Comes after the inserts so that the planner statistics describe the full table.
        c.execute(QStringLiteral("ANALYZE"));
        return 0;
    }));

    const QString queryScript = dir.filePath(QStringLiteral("query.sql"));
    writeFile(queryScript,
              "SELECT asset_id, transferred_at FROM transferred WHERE target_id = '" + kTarget.toUtf8() + "';\n");
    std::vector<double> ours, tool;
    qsizetype found = 0;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        found = await(db.sentRecords(kTarget)).size();
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
        tool.push_back(runTool(path, queryScript));
    }
    // A fast but incomplete answer must not pass, so the count of the last run is checked before
    // any ratio is reported.
    if (found != kRowsPerSide) {
        std::fprintf(stderr, "sentRecords found %lld records, expected %d\n", qlonglong(found), kRowsPerSide);
        return 2;
    }
    bool ok = report("sentRecords (100,000 records)", median(ours), median(tool));

    const auto entries = analysisEntries();
    const QString saveScript = dir.filePath(QStringLiteral("save.sql"));
    writeFile(saveScript, analysisScript(entries));
    // Without clearing, the medians would mix the query times above with the save times.
    ours.clear();
    tool.clear();
    // The first save inserts the rows; everything after it replaces the same 10,000 keys, so the
    // table does not grow from run to run.
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer t;
        t.start();
        await(db.saveAnalysis(entries));
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
        tool.push_back(runTool(path, saveScript));
    }
    if (await(db.analysisCache()) != entries) {
        std::fprintf(stderr, "analysis cache differs from what was saved\n");
        return 2;
    }
    // report stands left of && so that this line is printed even when the first bar was missed.
    ok = report("saveAnalysis (10,000 entries)", median(ours), median(tool)) && ok;
    return ok ? 0 : 1;
}
