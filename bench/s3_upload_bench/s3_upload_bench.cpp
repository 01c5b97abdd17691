// S3 uploads against rclone on the same server, in one run:
//  - speed: a 1 GiB random file (page cache warm) to s3rver on loopback, its data
//    over /dev/shm; our S3 destination as buildTransport makes it (parts of 16 MiB
//    from 64 MiB on, 4 at once) against `rclone copyto` with the same part size,
//    cut-off and concurrency. Best of 3, taking turns; bar: ours >= 0.9 x rclone's MB/s.
//  - memory: our upload runs in this process; its peak RSS (VmHWM, reset through
//    /proc/self/clear_refs before it) grows at most 4 parts x 16 MiB + 32 MiB.
//  - the event loop: the longest time between two ticks of a 5 ms timer while our
//    upload runs stays below 50 ms (hashing and reading belong on workers).
// The CPU time of each upload is printed without a bar.
// Usage: s3_upload_bench [scratch folder, default /dev/shm] [MiB, default 1024]
#include "bench_util.h"
#include "mv_test/b3sum_run.h"

#include "app/services/transport/build_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

extern char **environ;

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;

std::string text(const QString &s) { return s.toStdString(); }

// The s3rver fixture script, run in a folder of the scratch space.
class S3rverProcess {
public:
    explicit S3rverProcess(const QString &dir)
        : m_server(QStringLiteral(MV_SOURCE_DIR "/scripts/test-servers/s3rver.sh"), dir) {}
    bool ok() const { return m_server.ok(); }
    QString value(const char *key) const { return m_server.value(key); }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:") + value("port"); }
    QString objectUrl(const QString &key) const { return endpoint() + QLatin1Char('/') + value("bucket") + QLatin1Char('/') + key; }
    // Drops an object so the scratch space holds one copy at a time.
    void remove(const QString &key) const {
        QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                   QStringLiteral("-X"), QStringLiteral("DELETE"), objectUrl(key)});
    }

private:
    bench::ScriptServer m_server;
};

// The b3sum digest of what the shell command prints; none (and why, on stderr) when
// the command or b3sum failed.
std::optional<QString> b3sumOf(const QString &command) {
    const mv::test::B3sumRun run = mv::test::runB3sumOfCommand(command);
    if (!run.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(run.error));
        return std::nullopt;
    }
    return run.digests[0];
}

long statusKb(const char *field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// The longest time between two ticks of a 5 ms timer over `ms` of an idle event
// loop: what the machine's own scheduling adds to the figure below.
double idleGapMs(int ms) {
    QElapsedTimer ticks;
    ticks.start();
    qint64 lastTick = 0;
    double longest = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = ticks.elapsed();
        longest = std::max(longest, double(now - lastTick));
        lastTick = now;
    });
    timer.start();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return longest;
}

struct OurRun {
    double seconds = -1;
    double cpu = 0;
    double peakGrowthMiB = 0;
    double longestGapMs = 0;
};

OurRun uploadOurs(const S3rverProcess &server, const QString &file, const QString &key) {
    const TransferTarget target = TransferTarget::blank(TargetKind::s3)
                                      .copyWith({.username = server.value("key_id"),
                                                 .password = server.value("secret"),
                                                 .bucket = server.value("bucket"),
                                                 .region = QStringLiteral("us-east-1"),
                                                 .endpoint = server.endpoint()});
    std::unique_ptr<Transport> transport = buildTransport(target);
    OurRun run;
    if (bench::runSync(transport->connect()).isErr())
        return run;
    {
        QFile reset(QStringLiteral("/proc/self/clear_refs"));
        if (reset.open(QIODevice::WriteOnly))
            reset.write("5");
    }
    const long baseKb = statusKb("VmRSS:");
    QElapsedTimer ticks;
    ticks.start();
    qint64 lastTick = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = ticks.elapsed();
        run.longestGapMs = std::max(run.longestGapMs, double(now - lastTick));
        lastTick = now;
    });
    timer.start();
    UploadRequest request;
    request.file = file;
    request.path = key;
    request.contentType = QStringLiteral("video/quicktime");
    const double cpuBefore = bench::cpuSeconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    const Result<QString> sent = bench::runSync(transport->upload(request, {}));
    const double seconds = clock.nsecsElapsed() / 1e9;
    timer.stop();
    run.cpu = bench::cpuSeconds(RUSAGE_SELF) - cpuBefore;
    run.peakGrowthMiB = (statusKb("VmHWM:") - baseKb) / 1024.0;
    bench::runSync([](Transport *t) -> QCoro::Task<bool> {
        QCoro::Task<> closing = t->close();
        co_await closing;
        co_return true;
    }(transport.get()));
    if (sent.isErr()) {
        std::printf("our upload failed: %s\n", qPrintable(sent.message()));
        return run;
    }
    run.seconds = seconds;
    return run;
}

// rclone's remote "s3r" from the environment; AWS_* variables are dropped (a set
// AWS_CA_BUNDLE breaks a plain-http endpoint).
void setRcloneRemote(const S3rverProcess &server) {
    QStringList aws;
    for (char **entry = environ; *entry; ++entry) {
        const QString name = QString::fromLocal8Bit(*entry).section(QLatin1Char('='), 0, 0);
        if (name.startsWith(QLatin1String("AWS_")))
            aws << name;
    }
    for (const QString &name : aws)
        qunsetenv(name.toLocal8Bit().constData());
    qputenv("RCLONE_CONFIG_S3R_TYPE", "s3");
    qputenv("RCLONE_CONFIG_S3R_PROVIDER", "Other");
    qputenv("RCLONE_CONFIG_S3R_ENDPOINT", server.endpoint().toUtf8());
    qputenv("RCLONE_CONFIG_S3R_ACCESS_KEY_ID", server.value("key_id").toUtf8());
    qputenv("RCLONE_CONFIG_S3R_SECRET_ACCESS_KEY", server.value("secret").toUtf8());
    qputenv("RCLONE_CONFIG_S3R_FORCE_PATH_STYLE", "true");
}

double mbPerSecond(qint64 bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString scratchBase = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/dev/shm");
    const qint64 size = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
    if (!bench::toolsPresent({"rclone", "curl", "b3sum", "node"}))
        return 2;
    QTemporaryDir scratch(scratchBase + QStringLiteral("/s3-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder in %s\n", qPrintable(scratchBase));
        return 2;
    }
    const QString file = scratch.filePath(QStringLiteral("source.bin"));
    if (!bench::writeRandomFile(file, size, 42)) {
        std::fprintf(stderr, "could not write %lld MiB into %s\n", static_cast<long long>(size / kMiB),
                     qPrintable(scratchBase));
        return 2;
    }
    bench::warmPageCache(file);
    const mv::test::B3sumRun source = mv::test::runB3sum({file});
    if (!source.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(source.error));
        return 2;
    }
    const std::optional<QString> sourceDigest = source.digests[0];

    S3rverProcess server(scratch.filePath(QStringLiteral("s3rver")));
    if (!server.ok()) {
        std::fprintf(stderr, "s3rver did not start (scripts/install-deps.sh installs it into tests/s3)\n");
        return 2;
    }
    setRcloneRemote(server);

    OurRun best;
    double rcloneBest = -1;
    double rcloneCpu = 0;
    for (int round = 0; round < 3; ++round) {
        const QString ours = QStringLiteral("ours.bin");
        const OurRun run = uploadOurs(server, file, ours);
        if (run.seconds < 0)
            return 1;
        if (round == 0) {
            const std::optional<QString> landed = b3sumOf(QStringLiteral("curl -sS --fail '%1'").arg(server.objectUrl(ours)));
            if (landed != sourceDigest) {
                std::printf("our upload differs from its source (%s, not %s)\n",
                            qPrintable(landed.value_or(QStringLiteral("no digest"))), qPrintable(*sourceDigest));
                return 1;
            }
        }
        server.remove(ours);
        if (best.seconds < 0 || run.seconds < best.seconds) {
            best.seconds = run.seconds;
            best.cpu = run.cpu;
        }
        best.peakGrowthMiB = std::max(best.peakGrowthMiB, run.peakGrowthMiB);
        best.longestGapMs = std::max(best.longestGapMs, run.longestGapMs);

        const double cpuBefore = bench::cpuSeconds(RUSAGE_CHILDREN);
        const bench::ChildRun theirs = bench::runChild(
            {"rclone", "copyto", "--config", "/dev/null", "--s3-upload-cutoff", "64M", "--s3-chunk-size", "16M",
             "--s3-upload-concurrency", "4", "--s3-disable-checksum", text(file),
             text(QStringLiteral("s3r:") + server.value("bucket") + QStringLiteral("/rclone.bin"))});
        const double cpu = bench::cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
        server.remove(QStringLiteral("rclone.bin"));
        if (theirs.status != 0) {
            std::printf("rclone copyto failed (exit %d)\n", theirs.status);
            return 1;
        }
        if (rcloneBest < 0 || theirs.seconds < rcloneBest) {
            rcloneBest = theirs.seconds;
            rcloneCpu = cpu;
        }
        std::printf("round %d: ours %.2f s, rclone %.2f s\n", round + 1, run.seconds, theirs.seconds);
        std::fflush(stdout);
    }

    const double ours = mbPerSecond(size, best.seconds);
    const double theirs = mbPerSecond(size, rcloneBest);
    const double ratio = ours / theirs;
    const double memoryBar = 4 * 16 + 32;
    const bool fast = ratio >= 0.9;
    const bool small = best.peakGrowthMiB <= memoryBar;
    const bool smooth = best.longestGapMs < 50;
    std::printf("s3rver, %lld MiB: ours %7.1f MB/s  rclone copyto %7.1f MB/s  ratio %.2f (bar >= 0.90) %s\n",
                static_cast<long long>(size / kMiB), ours, theirs, ratio, fast ? "ok" : "MISSED");
    std::printf("memory: peak RSS grew %.1f MiB during our upload (bar <= %.0f) %s\n", best.peakGrowthMiB, memoryBar,
                small ? "ok" : "MISSED");
    std::printf("event loop: longest gap %.1f ms (bar < 50) %s; idle, the same loop's longest gap is %.1f ms\n",
                best.longestGapMs, smooth ? "ok" : "MISSED", idleGapMs(3000));
    std::printf("CPU of the fastest runs (no bar): ours %.2f s, rclone %.2f s\n", best.cpu, rcloneCpu);
    return fast && small && smooth ? 0 : 1;
}
