// 1 GiB through the FTP destination against curl on the same vsftpd, plain and
// with explicit TLS: our upload (connect, store, close) against `curl -T`, and our
// download against `curl -o`, each the best of 3 runs. Server folder and files on
// /dev/shm, so the network stack and the FTP client are what is measured.
// Bar: our MB/s at least 0.9 of curl's in each of the four. Exits 1 on a miss, 2
// when it cannot measure (vsftpd needs root).
//
//   ftp_bench [--size-mib <n>]

#include "app/services/transport/ftp/ftp_transport.h"
#include "bench_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace mv;

namespace {

// Runs the same four timed transfers for plain FTP and then for TLS: our upload, curl's upload,
// our download, curl's download. The order matters, because both downloads read the file that
// curl's upload left on the server. Each transfer goes through timed, which turns it into seconds,
// and main keeps the shortest time per direction to compare at the end. Content checks run outside
// the clock. One transport serves all runs of a mode and is connected and closed again for each
// transfer.
constexpr int kRuns = 3;
constexpr double kBar = 0.9;

const QString kScript = QStringLiteral(MV_SOURCE_DIR "/scripts/test-servers/vsftpd.sh");

// Reads a one-value file from the server's state folder. A file that cannot be opened gives the
// same empty string as a blank one, which main relies on for "skip": no such file means nothing
// stands in the way.
QString readValue(const QString &dir, const QString &key) {
    QFile f(dir + QLatin1Char('/') + key);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Only port is read from the state folder; root and ca are paths built from state. The port stays
// 0 until the start script has succeeded and no skip reason was found.
struct Server {
    QString state;
    QString root;
    int port = 0;
    QString ca;
};

// The strings are taken by value, so the coroutine frame holds its own copies across every
// co_await.
QCoro::Task<bool> ourUpload(FtpTransport *transport, QString source, QString path) {
    QCoro::Task<Result<void>> connecting = transport->connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr()) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(connected.message()));
        co_return false;
    }
    UploadRequest request;
    request.file = source;
    request.path = path;
    QCoro::Task<Result<QString>> uploading = transport->upload(request, [](qint64, qint64) {});
    const Result<QString> sent = co_await uploading;
    // Closes before looking at the result, so a failed upload also ends its session and the close
    // counts in the measured time.
    QCoro::Task<> closing = transport->close();
    co_await closing;
    if (sent.isErr())
        std::fprintf(stderr, "upload failed: %s\n", qPrintable(sent.message()));
    co_return sent.isOk();
}

QCoro::Task<bool> ourDownload(FtpTransport *transport, QString path, QString target) {
    QCoro::Task<Result<void>> connecting = transport->connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr()) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(connected.message()));
        co_return false;
    }
    // download reports failure by throwing, where upload returns a Result. The outcome is carried
    // out of the try block in this flag because co_await is not allowed inside a catch handler,
    // and the close below has to run in both cases.
    bool ok = true;
    try {
        QCoro::Task<> downloading = transport->download(path, target, [](qint64, qint64) {}, [] { return false; });
        co_await downloading;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        ok = false;
    }
    QCoro::Task<> closing = transport->close();
    co_await closing;
    co_return ok;
}

// Seconds taken by run, or -1 when it reports failure. No real duration is negative, so callers
// can tell the two apart by the sign.
double timed(const std::function<bool()> &run) {
    QElapsedTimer timer;
    timer.start();
    if (!run())
        return -1;
    return timer.nsecsElapsed() / 1e9;
}

// cmp exits 0 only for identical bytes. A difference, a missing file and a cmp that cannot be
// started all give another value, so each counts as not the same.
bool sameFile(const QString &a, const QString &b) {
    return QProcess::execute(QStringLiteral("cmp"), {QStringLiteral("-s"), a, b}) == 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 1024;
    const QStringList args = app.arguments();
    // Stops one short of the end so that a value always follows the option; a trailing --size-mib
    // without a number is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--size-mib"))
            sizeMiB = args[++i].toLongLong();
    }
    const qint64 size = sizeMiB * 1024 * 1024;

    // Declared before stop below, so it is destroyed after it: vsftpd is shut down before the
    // folder holding its state and files is deleted.
    QTemporaryDir work(QStringLiteral("/dev/shm/ftp-bench-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in /dev/shm\n");
        return 2;
    }
    Server server;
    server.state = work.filePath(QStringLiteral("vsftpd"));
    if (QProcess::execute(QStringLiteral("bash"), {kScript, QStringLiteral("start"), server.state, work.path()}) != 0) {
        std::fprintf(stderr, "vsftpd did not start\n");
        return 2;
    }
    // Stops vsftpd whichever way main ends.
    struct Stop {
        QString state;
        ~Stop() { QProcess::execute(QStringLiteral("bash"), {kScript, QStringLiteral("stop"), state}); }
    } stop{server.state};
    // The start script can return 0 and still leave a reason here. That ends in exit code 2, kept
    // apart from a missed bar.
    const QString skip = readValue(server.state, QStringLiteral("skip"));
    if (!skip.isEmpty()) {
        std::fprintf(stderr, "cannot measure: %s\n", qPrintable(skip));
        return 2;
    }
    server.port = readValue(server.state, QStringLiteral("port")).toInt();
    server.root = server.state + QStringLiteral("/root");
    server.ca = server.state + QStringLiteral("/ca.pem");

    const QString source = work.filePath(QStringLiteral("source.bin"));
    std::printf("writing a %lld MiB source in %s\n", sizeMiB, qPrintable(work.path()));
    if (!bench::writeRandomFile(source, size, 7))
        return 2;

    bool pass = true;
    for (const bool tls : {false, true}) {
        const char *mode = tls ? "explicit TLS" : "plain";
        TransferTarget target = TransferTarget(QStringLiteral("bench")).copyWith({.name = QStringLiteral("bench"),
                                                                                  .kind = TargetKind::ftp,
                                                                                  .host = QStringLiteral("127.0.0.1"),
                                                                                  .port = server.port,
                                                                                  .username = QStringLiteral("anonymous"),
                                                                                  .basePath = QStringLiteral("upload"),
                                                                                  .useTls = tls,
                                                                                  .passiveFtp = true});
        FtpTransport::Options options;
        options.extraCaFile = server.ca;
        FtpTransport transport(target, options);
        QStringList curlTls;
        // --ssl-reqd makes curl fail when TLS cannot be set up, instead of carrying on in plain
        // text and giving a false reference.
        if (tls)
            curlTls = {QStringLiteral("--ssl-reqd"), QStringLiteral("--cacert"), server.ca};
        // Without credentials in the URL curl logs in as anonymous, the same user as in the target
        // above. The folder is spelled out here, while our transport gets it from basePath.
        const QString base = QStringLiteral("ftp://127.0.0.1:%1/upload/").arg(server.port);
        const QString oursOnServer = server.root + QStringLiteral("/upload/ours.bin");
        const QString curlOnServer = server.root + QStringLiteral("/upload/curl.bin");
        const QString back = work.filePath(QStringLiteral("back.bin"));

        // Seconds, not speeds, so lower is better; the huge start value loses to the first real
        // run.
        double bestUp = 1e30, bestCurlUp = 1e30, bestDown = 1e30, bestCurlDown = 1e30;
        for (int run = 1; run <= kRuns; ++run) {
            QFile::remove(oursOnServer);
            QFile::remove(curlOnServer);
            const double up = timed([&] { return bench::runSync(ourUpload(&transport, source, QStringLiteral("ours.bin"))); });
            // The comparison is skipped when the transfer already failed, and its time is not part
            // of up.
            const bool upOk = up > 0 && sameFile(source, oursOnServer);
            // Frees the memory behind /dev/shm before curl stores its copy. The peak is then three
            // copies (source, curl.bin and back.bin), 3 GiB at the default size.
            QFile::remove(oursOnServer);
            const double curlUp = timed([&] {
                return QProcess::execute(QStringLiteral("curl"),
                                         QStringList{QStringLiteral("-sS"), QStringLiteral("-T"), source,
                                                     base + QStringLiteral("curl.bin")} + curlTls) == 0;
            });
            // The download reads curl's upload back: it is on the server either way.
            QFile::remove(back);
            const double down = timed([&] { return bench::runSync(ourDownload(&transport, QStringLiteral("curl.bin"), back)); });
            // Also vouches for curl's upload, as these bytes came from curl.bin. Removing back.bin
            // beforehand keeps an earlier run's file from passing.
            const bool downOk = down > 0 && sameFile(source, back);
            QFile::remove(back);
            const double curlDown = timed([&] {
                return QProcess::execute(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-o"), back,
                                                                             base + QStringLiteral("curl.bin")} + curlTls) == 0;
            });
            QFile::remove(back);
            if (!upOk || !downOk || curlUp < 0 || curlDown < 0) {
                std::fprintf(stderr, "%s run %d failed (upload %s, download %s)\n", mode, run, upOk ? "ok" : "bad",
                             downOk ? "ok" : "bad");
                return 1;
            }
            // MB here means 10^6 bytes: 1 GiB in 2 s is 1,073,741,824 / 2 / 1e6, or about 537
            // MB/s.
            std::printf("%s run %d: upload %.0f MB/s (curl -T %.0f MB/s), download %.0f MB/s (curl -o %.0f MB/s)\n",
                        mode, run, size / up / 1e6, size / curlUp / 1e6, size / down / 1e6, size / curlDown / 1e6);
            std::fflush(stdout);
            bestUp = std::min(bestUp, up);
            bestCurlUp = std::min(bestCurlUp, curlUp);
            bestDown = std::min(bestDown, down);
            bestCurlDown = std::min(bestCurlDown, curlDown);
        }
        QFile::remove(curlOnServer);
        for (const auto &[what, ours, reference] :
             {std::tuple{"upload", bestUp, bestCurlUp}, std::tuple{"download", bestDown, bestCurlDown}}) {
            // The size cancels out, so the speed ratio is the inverted time ratio: curl at 2.0 s
            // against ours at 2.2 s gives 0.91 and passes, ours at 2.3 s gives 0.87 and misses.
            const double ratio = reference / ours; // MB/s ours over MB/s curl
            const bool ok = ratio >= kBar;
            // A miss sticks, but the remaining directions and modes are still measured and
            // printed.
            pass = pass && ok;
            std::printf("best of %d, %s %s: ours %.0f MB/s, curl %.0f MB/s, ratio %.2f (bar %.2f) %s\n", kRuns, mode,
                        what, size / ours / 1e6, size / reference / 1e6, ratio, kBar, ok ? "ok" : "MISSED");
        }
    }
    std::printf("%s\n", pass ? "PASS" : "MISS");
    return pass ? 0 : 1;
}
