// A 4 GiB upload to our receive server (in a child process) with
// `curl -T f -X POST …/api/upload?path=big.bin`, against the same upload to nginx
// (run here on loopback, WebDAV PUT, its body buffer beside its root) followed by
// `sync --data` of the file: the same durability, as our server syncs the file and
// its folder before it answers. Same disk, best of 3 runs each.
// Bars: our MB/s at least 0.7 of nginx's; our peak memory at most 100 MB above the
// server's memory before the upload; both files equal to the source (b3sum).
// Then the time our server takes to answer /api/hello (new connection each, median
// of 300) with 512 idle connections open from two other addresses, over the time
// with none: goal at most 2.
// Exits 1 on a miss.
//
//   receive_upload [--dir <folder on the disk to measure>] [--size-mib <n>]

#include "app/core/launch.h"
#include "app/services/server/receive_server.h"

#include "bench_util.h"
#include "mv_test/connect_from.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

using namespace mv;

namespace {

constexpr int kRuns = 3;
constexpr double kRatioBar = 0.7;
constexpr long kMemoryBarKb = 100 * 1024;
constexpr double kIdleRatioGoal = 2.0;
constexpr int kIdleConnections = 512;
constexpr int kHelloSamples = 300;

QCoro::Task<> startAndTell(ReceiveServer *server) {
    try {
        QCoro::Task<> starting = server->start({QStringLiteral("Bench"), QString(), 0, false, false, QString()});
        co_await std::move(starting);
        std::printf("%d\n", server->port());
        std::fflush(stdout);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "could not start: %s\n", e.what());
        QCoreApplication::exit(1);
    }
}

// The child: serves the inbox under `documents` on loopback, prints its port.
int serve(const QString &documents) {
    ReceiveServer server(ReceiveServerConfig{documents, QStringLiteral("127.0.0.1"), {}, {}});
    QTimer::singleShot(0, [&server] { launch(startAndTell(&server)); });
    return QCoreApplication::exec();
}

long statusKb(qint64 pid, const char *field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return 0;
}

int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// Runs a command to its end; answers its wall time, or a negative one on failure.
double timed(const QString &program, const QStringList &args, QByteArray *out = nullptr) {
    QElapsedTimer clock;
    clock.start();
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return clock.nsecsElapsed() / 1e9;
}

QString b3sum(const QString &path) {
    QByteArray out;
    timed(QStringLiteral("b3sum"), {QStringLiteral("--no-names"), path}, &out);
    return QString::fromLatin1(out).trimmed();
}

QString nginxConfig(const QString &dir, int port) {
    return QStringLiteral(R"(daemon off;
master_process off;
pid %1/nginx.pid;
error_log %1/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path %1/nginx-body;
    proxy_temp_path %1/nginx-proxy;
    fastcgi_temp_path %1/nginx-fastcgi;
    uwsgi_temp_path %1/nginx-uwsgi;
    scgi_temp_path %1/nginx-scgi;
    server {
        listen 127.0.0.1:%2;
        root %1/nginx-root;
        location / {
            dav_methods PUT;
            client_max_body_size 0;
        }
    }
}
)")
        .arg(dir)
        .arg(port);
}

using test::connectFrom;

// The median time of GET /api/hello on a new connection each, in microseconds; a
// negative one when a request fails.
double helloMedianUs(int port) {
    static const char request[] = "GET /api/hello HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    std::vector<double> samples;
    for (int i = 0; i < kHelloSamples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int fd = connectFrom("127.0.0.1", port);
        if (fd < 0 || ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != ssize_t(sizeof request - 1))
            return -1;
        char buffer[4096];
        QByteArray answer;
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, n);
        ::close(fd);
        if (!answer.startsWith("HTTP/1.1 200"))
            return -1;
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool waitForPort(int port) {
    for (int i = 0; i < 100; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--serve"))
        return serve(args.value(2));

    QString base = QDir::tempPath();
    qint64 sizeMib = 4096;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--dir"))
            base = args[i + 1];
        else if (args[i] == QLatin1String("--size-mib"))
            sizeMib = args[i + 1].toLongLong();
    }
    QTemporaryDir tmp(base + QStringLiteral("/receive-upload-XXXXXX"));
    if (!tmp.isValid()) {
        std::fprintf(stderr, "no room for the bench in %s\n", qPrintable(base));
        return 1;
    }
    const QString dir = tmp.path();
    const QString source = dir + QStringLiteral("/source.bin");
    std::printf("writing a %lld MiB source in %s\n", sizeMib, qPrintable(dir));
    std::fflush(stdout);
    if (!bench::writeRandomFile(source, sizeMib * 1024 * 1024, 11)) {
        std::fprintf(stderr, "could not write the source\n");
        return 1;
    }
    const double megabytes = double(sizeMib) * 1024 * 1024 / 1e6;

    // Our server, in a child process of its own.
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), dir + QStringLiteral("/ours")});
    if (!server.waitForReadyRead(30000)) {
        std::fprintf(stderr, "our server did not start\n");
        return 1;
    }
    const int ourPort = server.readLine().trimmed().toInt();
    const QString inboxFile = dir + QStringLiteral("/ours/Murnavelle Inbox/big.bin");
    const long rssBefore = statusKb(server.processId(), "VmRSS:");

    // nginx, as the reference.
    QDir().mkpath(dir + QStringLiteral("/nginx-root"));
    const int nginxPort = freePort();
    QFile config(dir + QStringLiteral("/nginx.conf"));
    config.open(QIODevice::WriteOnly);
    config.write(nginxConfig(dir, nginxPort).toUtf8());
    config.close();
    QProcess nginx;
    nginx.start(QStringLiteral("nginx"), {QStringLiteral("-c"), config.fileName(), QStringLiteral("-p"), dir});
    if (!waitForPort(nginxPort)) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.readAllStandardError().constData());
        return 1;
    }
    const QString nginxFile = dir + QStringLiteral("/nginx-root/big.bin");

    double bestOurs = 1e9;
    double bestNginx = 1e9;
    bool ok = true;
    for (int run = 0; run < kRuns && ok; ++run) {
        QFile::remove(inboxFile);
        const double ours = timed(QStringLiteral("curl"),
                                  {QStringLiteral("-q"), QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-o"),
                                   QStringLiteral("/dev/null"), QStringLiteral("-T"), source, QStringLiteral("-X"),
                                   QStringLiteral("POST"),
                                   QStringLiteral("http://127.0.0.1:%1/api/upload?path=big.bin").arg(ourPort)});
        QFile::remove(nginxFile);
        const double put = timed(QStringLiteral("curl"), {QStringLiteral("-q"), QStringLiteral("-sS"), QStringLiteral("-f"),
                                                          QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                          QStringLiteral("-T"), source,
                                                          QStringLiteral("http://127.0.0.1:%1/big.bin").arg(nginxPort)});
        const double sync = put < 0 ? -1 : timed(QStringLiteral("sync"), {QStringLiteral("--data"), nginxFile});
        if (ours < 0 || put < 0 || sync < 0) {
            ok = false;
            break;
        }
        std::printf("run %d: ours %.2f s, nginx %.2f s + sync %.2f s\n", run + 1, ours, put, sync);
        std::fflush(stdout);
        bestOurs = std::min(bestOurs, ours);
        bestNginx = std::min(bestNginx, put + sync);
    }
    const long peak = statusKb(server.processId(), "VmHWM:");

    // /api/hello alone, then beside idle connections that never send a byte.
    const double helloAlone = ok ? helloMedianUs(ourPort) : -1;
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = connectFrom(i % 2 ? "127.0.0.3" : "127.0.0.2", ourPort);
        if (fd >= 0)
            idle.push_back(fd);
    }
    QThread::msleep(200); // all of them accepted by the server
    const double helloBeside = ok ? helloMedianUs(ourPort) : -1;
    for (const int fd : idle)
        ::close(fd);
    ::kill(pid_t(nginx.processId()), SIGTERM);
    nginx.waitForFinished(10000);
    if (!ok)
        return 1;

    const bool sameOurs = b3sum(inboxFile) == b3sum(source);
    const bool sameNginx = b3sum(nginxFile) == b3sum(source);
    ::kill(pid_t(server.processId()), SIGTERM);
    server.waitForFinished(10000);

    const double oursRate = megabytes / bestOurs;
    const double nginxRate = megabytes / bestNginx;
    const double ratio = oursRate / nginxRate;
    const bool fastEnough = ratio >= kRatioBar;
    const bool smallEnough = peak - rssBefore < kMemoryBarKb;
    std::printf("%-40s ours %8.1f MB/s  nginx+sync %8.1f MB/s  ratio %5.2f (bar >= %.2f) %s\n",
                "upload of a file, best of 3", oursRate, nginxRate, ratio, kRatioBar, fastEnough ? "ok" : "MISSED");
    std::printf("%-40s %ld kB before, peak %ld kB: %ld kB more (bar < %ld kB) %s\n", "our server's memory", rssBefore,
                peak, peak - rssBefore, kMemoryBarKb, smallEnough ? "ok" : "MISSED");
    std::printf("%-40s ours %s, nginx %s\n", "files equal to the source (b3sum)", sameOurs ? "yes" : "NO",
                sameNginx ? "yes" : "NO");
    const double idleRatio = helloBeside / helloAlone;
    const bool idleCheap = helloAlone > 0 && helloBeside > 0 && int(idle.size()) == kIdleConnections &&
                           idleRatio <= kIdleRatioGoal;
    std::printf("%-40s %.0f us with %zu idle connections, %.0f us with none: ratio %5.2f (goal <= %.1f) %s\n",
                "/api/hello, median", helloBeside, idle.size(), helloAlone, idleRatio, kIdleRatioGoal,
                idleCheap ? "ok" : "MISSED");
    return fastEnough && smallEnough && sameOurs && sameNginx && idleCheap ? 0 : 1;
}
