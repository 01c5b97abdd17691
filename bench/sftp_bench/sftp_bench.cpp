// The SFTP destination against OpenSSH's sftp and rclone, on one sshd (the test
// fixture, serving a folder on /dev/shm) behind a relay that adds 1 ms each way and
// caps each direction at 1 Gbit/s. 1 GiB from /dev/shm, best of 3 runs each.
//
// Bars (exit 1 on a miss):
//   upload:   our MB/s at least 0.9 of the faster of `sftp -b` put and
//             `rclone copy --sftp-disable-hashcheck`;
//   download: our MB/s at least 0.9 of `sftp -b` get;
//   resume:   an upload closed at half and resumed with its token sends at most
//             1.02 times the remainder through the relay, and the copy is equal;
//   bare:     the upload on bare loopback (no relay), where encryption on one
//             core is the limit: our MB/s at least 0.9 of `sftp -b` put.
//
//   sftp_bench [--size-mib <n>] [--runs <n>]      (needs root: the fixture runs sshd)

#include "app/core/launch.h"
#include "app/services/transport/remote_partial.h"
#include "app/services/transport/sftp/sftp_transport.h"
#include "bench_util.h"
#include "mv_test/b3sum_run.h"
#include "mv_test/tcp_relay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace mv;

namespace {

constexpr double kSpeedBar = 0.9;
constexpr double kResumeBar = 1.02;

// The fixture of the tests, started and stopped by this program.
class Fixture {
public:
    bool start() {
        const int status = bench::runShell(QStringLiteral("bash '%1' start '%2' /dev/shm").arg(script(), m_state.path())).status;
        return status == 0;
    }
    ~Fixture() { bench::runShell(QStringLiteral("bash '%1' stop '%2'").arg(script(), m_state.path())); }

    QString value(const QString &key) const {
        QFile file(m_state.filePath(key));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).trimmed();
    }
    QString path(const QString &key) const { return m_state.filePath(key); }

private:
    static QString script() { return QStringLiteral(MV_SOURCE_DIR "/scripts/test-servers/sshd.sh"); }
    QTemporaryDir m_state;
};

// Whether two files hold the same bytes, by b3sum; a failed run says so and counts as no.
bool sameBytes(const QString &a, const QString &b) {
    QString error;
    const bool same = test::sameB3sum(a, b, &error);
    if (!error.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(error));
    return same;
}

struct Bench {
    Fixture fixture;
    QString source; // the 1 GiB file on /dev/shm
    qint64 size = 0;
    QString root;       // the served folder here
    QString serverRoot; // and as the server names it
    SftpOptions options;

    TransferTarget target(int port) const {
        return TransferTarget(QStringLiteral("bench")).copyWith({.kind = TargetKind::sftp,
                                                                 .host = QStringLiteral("127.0.0.1"),
                                                                 .port = port,
                                                                 .username = fixture.value(QStringLiteral("user")),
                                                                 .password = fixture.value(QStringLiteral("password")),
                                                                 .basePath = serverRoot});
    }

    // `sftp -b` with the fixture's key, through `port`.
    QString sftpCommand(int port, const QString &batch) const {
        return QStringLiteral("printf '%1\\n' | sftp -q -b - -i '%2' -P %3 -o StrictHostKeyChecking=no "
                              "-o UserKnownHostsFile=/dev/null -o LogLevel=error %4@127.0.0.1 >/dev/null")
            .arg(batch, fixture.path(QStringLiteral("keys/ed25519")))
            .arg(port)
            .arg(fixture.value(QStringLiteral("user")));
    }
};

struct OurRun {
    double seconds = 0;
    std::optional<QString> error;
};

using Work = std::function<QCoro::Task<std::optional<QString>>(SftpTransport *)>;

// Connects, runs `work` (which answers its error, if any), closes; all of it timed.
QCoro::Task<OurRun> timed(const Bench *bench, int port, Work work) {
    OurRun run;
    SftpTransport transport(bench->target(port), bench->options);
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<Result<void>> connecting = transport.connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr()) {
        run.error = connected.message();
        co_return run;
    }
    QCoro::Task<std::optional<QString>> working = work(&transport);
    run.error = co_await working;
    QCoro::Task<> finishing = transport.close();
    co_await finishing;
    run.seconds = clock.nsecsElapsed() / 1e9;
    co_return run;
}

// With `closeAt`, the transport is closed once that much was sent, and the upload's
// end is no error.
// The upload's latest resume token goes to `kept`, when given.
QCoro::Task<std::optional<QString>> uploadWork(SftpTransport *transport, QString source, QString path,
                                               std::optional<QString> token, qint64 closeAt,
                                               std::optional<QString> *kept) {
    UploadRequest request;
    request.file = source;
    request.path = path;
    request.resumeToken = token;
    if (kept)
        request.onResumeToken = [kept](std::optional<QString> given) -> QCoro::Task<> {
            *kept = std::move(given);
            co_return;
        };
    bool closing = false;
    QCoro::Task<Result<QString>> uploading = transport->upload(request, [&](qint64 sent, qint64) {
        if (closeAt > 0 && sent >= closeAt && !closing) {
            closing = true;
            launch(transport->close(), QStringLiteral("bench"));
        }
    });
    const Result<QString> result = co_await uploading;
    std::optional<QString> error;
    if (result.isErr() && closeAt == 0)
        error = result.message();
    co_return error;
}

QCoro::Task<std::optional<QString>> downloadWork(SftpTransport *transport, QString path, QString file) {
    std::optional<QString> error;
    try {
        QCoro::Task<> copying = transport->download(path, file, {}, [] { return false; });
        co_await copying;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    co_return error;
}

OurRun ourUpload(const Bench &bench, int port, std::optional<QString> token = std::nullopt, qint64 closeAt = 0,
                 std::optional<QString> *kept = nullptr) {
    return bench::runSync(timed(&bench, port, [&bench, token, closeAt, kept](SftpTransport *transport) {
        return uploadWork(transport, bench.source, QStringLiteral("ours.bin"), token, closeAt, kept);
    }));
}

OurRun ourDownload(const Bench &bench, int port, const QString &file) {
    return bench::runSync(timed(&bench, port, [file](SftpTransport *transport) {
        return downloadWork(transport, QStringLiteral("ours.bin"), file);
    }));
}

double mbps(qint64 bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

bool speedLine(const char *what, double ours, double reference, const char *referenceName) {
    const double ratio = reference > 0 ? ours / reference : 0;
    const bool ok = ratio >= kSpeedBar;
    std::printf("%-28s ours %7.1f MB/s  %s %7.1f MB/s  ratio %.2f (bar >= %.2f) %s\n", what, ours, referenceName,
                reference, ratio, kSpeedBar, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    return ok;
}

double bestOf(int runs, const std::function<std::optional<double>()> &once) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const std::optional<double> seconds = once();
        if (!seconds)
            return 0;
        best = std::min(best, *seconds);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 1024;
    int runs = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--size-mib"))
            sizeMiB = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[++i].toInt();
    }

    Bench bench;
    if (!bench.fixture.start()) {
        std::fprintf(stderr, "the sshd fixture did not start\n");
        return 1;
    }
    if (const QString skip = bench.fixture.value(QStringLiteral("skip")); !skip.isEmpty()) {
        std::fprintf(stderr, "cannot run: %s\n", qPrintable(skip));
        return 1;
    }
    QTemporaryDir work(QStringLiteral("/dev/shm/sftp-bench-XXXXXX"));
    bench.size = sizeMiB * 1024 * 1024;
    bench.source = work.filePath(QStringLiteral("source.bin"));
    bench.root = bench.fixture.value(QStringLiteral("root"));
    bench.serverRoot = bench.fixture.value(QStringLiteral("server_root"));
    bench.options.knownHostsFile = work.filePath(QStringLiteral("known_hosts"));
    std::printf("writing a %lld MiB source in %s\n", sizeMiB, qPrintable(work.path()));
    // Random bytes, so that nothing on the way can shrink them.
    if (bench::runShell(QStringLiteral("head -c %1 /dev/urandom > '%2'").arg(bench.size).arg(bench.source)).status != 0)
        return 1;
    const int sshdPort = bench.fixture.value(QStringLiteral("port")).toInt();
    test::TcpRelay relay(static_cast<std::uint16_t>(sshdPort), {std::chrono::microseconds(1000), 1e9});
    const int port = relay.port();
    const QString remote = bench.root + QStringLiteral("/ours.bin");
    bool ok = true;

    auto ours = [&](int through) -> std::optional<double> {
        QFile::remove(remote);
        const OurRun run = ourUpload(bench, through);
        if (run.error) {
            std::fprintf(stderr, "our upload failed: %s\n", qPrintable(*run.error));
            return std::nullopt;
        }
        return run.seconds;
    };
    auto shell = [&](const QString &command) -> std::optional<double> {
        const bench::ChildRun run = bench::runShell(command);
        if (run.status != 0) {
            std::fprintf(stderr, "failed: %s\n", qPrintable(command));
            return std::nullopt;
        }
        return run.seconds;
    };

    // Uploads through the relay.
    const double oursUp = bestOf(runs, [&] { return ours(port); });
    const double sftpUp = bestOf(runs, [&] {
        QFile::remove(bench.root + QStringLiteral("/sftp.bin"));
        return shell(bench.sftpCommand(port, QStringLiteral("put %1 %2/sftp.bin").arg(bench.source, bench.serverRoot)));
    });
    const QString rclone =
        QStringLiteral("RCLONE_CONFIG=/dev/null rclone copyto --sftp-disable-hashcheck --sftp-shell-type none "
                       "--sftp-host 127.0.0.1 --sftp-port %1 --sftp-user %2 --sftp-key-file '%3' '%4' ':sftp:%5/rclone.bin'")
            .arg(port)
            .arg(bench.fixture.value(QStringLiteral("user")), bench.fixture.path(QStringLiteral("keys/ed25519")),
                 bench.source, bench.serverRoot);
    const double rcloneUp = bestOf(runs, [&] {
        QFile::remove(bench.root + QStringLiteral("/rclone.bin"));
        return shell(rclone);
    });
    if (oursUp == 0 || sftpUp == 0 || rcloneUp == 0)
        return 1;
    const double fasterUp = std::max(mbps(bench.size, sftpUp), mbps(bench.size, rcloneUp));
    std::printf("upload: sftp %.1f MB/s, rclone %.1f MB/s\n", mbps(bench.size, sftpUp), mbps(bench.size, rcloneUp));
    ok &= speedLine("upload (1 ms, 1 Gbit/s)", mbps(bench.size, oursUp), fasterUp, "faster reference");
    if (!sameBytes(remote, bench.source)) {
        std::printf("upload: the copy differs from the source MISSED\n");
        ok = false;
    }

    // Downloads through the relay, of the copy just made.
    const QString back = work.filePath(QStringLiteral("back.bin"));
    const double oursDown = bestOf(runs, [&]() -> std::optional<double> {
        QFile::remove(back);
        const OurRun run = ourDownload(bench, port, back);
        if (run.error) {
            std::fprintf(stderr, "our download failed: %s\n", qPrintable(*run.error));
            return std::nullopt;
        }
        return run.seconds;
    });
    const double sftpDown = bestOf(runs, [&] {
        QFile::remove(back);
        return shell(bench.sftpCommand(port, QStringLiteral("get %1/ours.bin %2").arg(bench.serverRoot, back)));
    });
    if (oursDown == 0 || sftpDown == 0)
        return 1;
    ok &= speedLine("download (1 ms, 1 Gbit/s)", mbps(bench.size, oursDown), mbps(bench.size, sftpDown), "sftp");

    // An upload closed at half, then resumed with the token it handed out: the
    // token names the partial the first upload wrote beside the final name.
    QFile::remove(remote);
    std::optional<QString> token;
    ourUpload(bench, port, std::nullopt, bench.size / 2, &token);
    const std::optional<QString> partial = token ? remotePartialOfToken(QStringLiteral("sftp"), *token) : std::nullopt;
    const qint64 landed = partial ? QFileInfo(bench.root + QLatin1Char('/') + *partial).size() : 0;
    relay.resetCounts();
    const OurRun resumed = ourUpload(bench, port, token);
    const qint64 sentAgain = relay.bytesUp();
    const qint64 remainder = bench.size - landed;
    const bool equal = sameBytes(remote, bench.source);
    const bool resumeOk = !resumed.error && equal && landed > 0 && sentAgain <= kResumeBar * remainder;
    std::printf("resume: %lld of %lld bytes were there; the relay passed %lld for the remaining %lld (%.4f, bar <= %.2f), "
                "copy %s %s\n",
                static_cast<long long>(landed), static_cast<long long>(bench.size), static_cast<long long>(sentAgain),
                static_cast<long long>(remainder), remainder > 0 ? double(sentAgain) / remainder : 0.0, kResumeBar,
                equal ? "equal" : "DIFFERS", resumeOk ? "ok" : "MISSED");
    ok &= resumeOk;

    // Bare loopback: the two clients' own costs, nothing of the network's.
    const double bareOurs = bestOf(runs, [&] { return ours(sshdPort); });
    const double bareSftp = bestOf(runs, [&] {
        QFile::remove(bench.root + QStringLiteral("/sftp.bin"));
        return shell(bench.sftpCommand(sshdPort, QStringLiteral("put %1 %2/sftp.bin").arg(bench.source, bench.serverRoot)));
    });
    if (bareOurs == 0 || bareSftp == 0)
        return 1;
    ok &= speedLine("upload (bare loopback)", mbps(bench.size, bareOurs), mbps(bench.size, bareSftp), "sftp");
    if (!sameBytes(remote, bench.source)) {
        std::printf("bare upload: the copy differs from the source MISSED\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
