// Uploads over HTTP against reference tools and within a memory bound:
//  1. speed: a 1 GiB random file (page cache warm) to `rclone serve webdav` over
//     /dev/shm, best of 3: our WebDAV destination against `curl -T` to the same
//     server, MB/s; bar: ours ≥ 0.9 × curl's. `rclone copyto` to it is printed with
//     its ratio. SabreDAV under php -S is printed too, without a bar: it reads whole
//     bodies before it answers (about 90 MB/s here), which would hide a slow client.
//  2. memory: each upload runs in a child process; a 4 GiB sparse file through the
//     WebDAV and through the peer destination, to a server that drops what it reads,
//     peaks at most 32 MiB above a 16 MiB upload of the same kind.
// Usage: webdav_upload [scratch folder, default /dev/shm] [MiB, default 1024]
// (the child: webdav_upload child webdav|peer <host> <port> <user> <password> <file> <remote path>)
#include "bench_util.h"
#include "raw_http_server.h"
#include "upload_once.h"

#include "mv_test/b3sum_run.h"

#include "app/services/transport/peer/peer_transport.h"
#include "app/services/transport/webdav/webdav_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;

int childMain(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 9) {
        std::fprintf(stderr, "child: 7 arguments expected\n");
        return 2;
    }
    const QString kind = QString::fromLocal8Bit(argv[2]);
    TransferTarget target = TransferTarget::blank(kind == QLatin1String("peer") ? TargetKind::peer : TargetKind::webdav)
                                .copyWith({.host = QString::fromLocal8Bit(argv[3]),
                                           .port = QString::fromLocal8Bit(argv[4]).toInt(),
                                           .username = QString::fromLocal8Bit(argv[5]),
                                           .password = QString::fromLocal8Bit(argv[6]),
                                           .basePath = QStringLiteral("/"),
                                           .useTls = false});
    std::unique_ptr<Transport> transport;
    if (kind == QLatin1String("peer"))
        transport = std::make_unique<PeerTransport>(target);
    else
        transport = std::make_unique<WebdavTransport>(target);
    return bench::uploadOnce(*transport, QString::fromLocal8Bit(argv[7]), QString::fromLocal8Bit(argv[8]));
}

void writeRandom(const QString &path, qint64 size) {
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    QRandomGenerator gen(42);
    QByteArray chunk(kMiB, Qt::Uninitialized);
    for (qint64 done = 0; done < size; done += chunk.size()) {
        gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        out.write(chunk.constData(), std::min<qint64>(chunk.size(), size - done));
    }
}


std::string text(const QString &s) { return s.toStdString(); }

// The best of three runs of `run`, which answers its seconds, or a negative value
// when it failed.
template <typename Run> double bestOf3(Run run) {
    double best = -1;
    for (int round = 0; round < 3; ++round) {
        const double seconds = run();
        if (seconds < 0)
            return -1;
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

double mbPerSecond(qint64 bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

struct SpeedFigures {
    double ours = -1, curl = -1, rclone = -1;
};

SpeedFigures measureSpeed(const std::string &self, const bench::ScriptServer &server, const QString &file, qint64 size,
                          bool withRclone) {
    SpeedFigures figures;
    const std::string port = text(server.value("port"));
    const std::string user = text(server.value("user"));
    const std::string password = text(server.value("password"));
    const QString landed = server.root() + QStringLiteral("/ours.bin");
    bool checked = false;
    figures.ours = bestOf3([&] {
        const bench::ChildRun run =
            bench::runChild({self, "child", "webdav", "127.0.0.1", port, user, password, text(file), "ours.bin"});
        if (run.status != 0 || QFileInfo(landed).size() != size)
            return -1.0;
        if (!checked) {
            checked = true;
            QString error;
            if (!mv::test::sameB3sum(landed, file, &error)) {
                std::printf("our upload differs from its source %s\n", qPrintable(error));
                return -1.0;
            }
        }
        QFile::remove(landed);
        return run.seconds;
    });
    figures.curl = bestOf3([&] {
        const bench::ChildRun run =
            // No "Expect: 100-continue": php -S never answers it, and curl would wait 1 s.
            bench::runChild({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-u", user + ":" + password,
                             "-T", text(file), "http://127.0.0.1:" + port + "/curl.bin"});
        QFile::remove(server.root() + QStringLiteral("/curl.bin"));
        return run.status == 0 ? run.seconds : -1.0;
    });
    if (!withRclone)
        return figures;
    // rclone wants the password obscured, in its own form.
    const mv::test::ToolRun obscure =
        mv::test::runTool(QStringLiteral("rclone"), {QStringLiteral("obscure"), QString::fromStdString(password)}, {}, {}, 30000);
    if (!obscure.ok() || obscure.out.trimmed().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(obscure.why(QStringLiteral("rclone obscure"))));
        figures.rclone = -1;
        return figures;
    }
    qputenv("RCLONE_CONFIG_BENCH_TYPE", "webdav");
    qputenv("RCLONE_CONFIG_BENCH_URL", QByteArray::fromStdString("http://127.0.0.1:" + port));
    qputenv("RCLONE_CONFIG_BENCH_USER", QByteArray::fromStdString(user));
    qputenv("RCLONE_CONFIG_BENCH_PASS", obscure.out.trimmed());
    figures.rclone = bestOf3([&] {
        const bench::ChildRun run = bench::runChild(
            {"rclone", "copyto", "--config", "/dev/null", text(file), "bench:rclone.bin"});
        QFile::remove(server.root() + QStringLiteral("/rclone.bin"));
        return run.status == 0 ? run.seconds : -1.0;
    });
    return figures;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    const QString scratchBase = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/dev/shm");
    const qint64 size = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
    const std::string self = text(QCoreApplication::applicationFilePath());
    const QString scripts = QStringLiteral(MV_SOURCE_DIR "/scripts/test-servers");
    if (!bench::toolsPresent({"rclone", "curl", "b3sum"}))
        return 2;
    QTemporaryDir scratch(scratchBase + QStringLiteral("/webdav-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder in %s\n", qPrintable(scratchBase));
        return 2;
    }
    bool ok = true;

    const QString file = scratch.filePath(QStringLiteral("source.bin"));
    writeRandom(file, size);
    bench::warmPageCache(file);
    {
        bench::ScriptServer rclone(scripts + QStringLiteral("/rclone-webdav.sh"), scratch.filePath(QStringLiteral("rclone")));
        if (!rclone.ok()) {
            std::fprintf(stderr, "rclone serve webdav did not start\n");
            return 2;
        }
        const SpeedFigures f = measureSpeed(self, rclone, file, size, true);
        if (f.ours < 0 || f.curl < 0) {
            std::printf("rclone serve webdav: an upload failed (ours %.2f s, curl %.2f s)\n", f.ours, f.curl);
            return 1;
        }
        const double ours = mbPerSecond(size, f.ours), curl = mbPerSecond(size, f.curl);
        const double ratio = ours / curl;
        std::printf("rclone serve webdav, %lld MiB: ours %7.1f MB/s  curl -T %7.1f MB/s  ratio %.2f (bar >= 0.90) %s\n",
                    static_cast<long long>(size / kMiB), ours, curl, ratio, ratio >= 0.9 ? "ok" : "MISSED");
        ok = ok && ratio >= 0.9;
        if (f.rclone > 0) {
            const double theirs = mbPerSecond(size, f.rclone);
            std::printf("rclone serve webdav, %lld MiB: rclone copyto %7.1f MB/s  ours/rclone %.2f (no bar)\n",
                        static_cast<long long>(size / kMiB), theirs, ours / theirs);
        } else {
            std::printf("rclone copyto failed (no bar)\n");
        }
        std::fflush(stdout);
    }
    if (!QStandardPaths::findExecutable(QStringLiteral("php")).isEmpty()) {
        // A quarter of the size: php -S holds each body in memory.
        const qint64 smaller = std::max<qint64>(kMiB, size / 4);
        const QString part = scratch.filePath(QStringLiteral("quarter.bin"));
        writeRandom(part, smaller);
        bench::warmPageCache(part);
        bench::ScriptServer sabre(scripts + QStringLiteral("/sabredav.sh"), scratch.filePath(QStringLiteral("sabre")),
                           {QStringLiteral("basic")});
        if (sabre.ok()) {
            const SpeedFigures f = measureSpeed(self, sabre, part, smaller, false);
            std::printf("SabreDAV (php -S), %lld MiB: ours %7.1f MB/s  curl -T %7.1f MB/s  ratio %.2f (no bar)\n",
                        static_cast<long long>(smaller / kMiB), mbPerSecond(smaller, f.ours),
                        mbPerSecond(smaller, f.curl), f.ours > 0 ? f.curl / f.ours : 0.0);
        } else {
            std::printf("SabreDAV did not start (not measured)\n");
        }
        QFile::remove(part);
        std::fflush(stdout);
    }
    QFile::remove(file);

    // Memory: the peak of a child that uploads 4 GiB against one that uploads 16 MiB.
    const QString small = scratch.filePath(QStringLiteral("small.bin"));
    writeRandom(small, 16 * kMiB);
    const QString sparse = scratch.filePath(QStringLiteral("sparse.bin"));
    {
        QFile f(sparse);
        f.open(QIODevice::WriteOnly);
        f.resize(4096 * kMiB);
    }
    // Drops what it reads and answers as a WebDAV server or a receiver would.
    test::RawHttpServer discard(
        [](const test::RawHttpServer::Request &request) {
            return test::RawHttpServer::Reply{
                201, {{"Content-Type", "application/json"}},
                "{\"path\":\"discarded\",\"size\":" + std::to_string(request.bodyLength) + "}"};
        },
        false);
    const std::string port = std::to_string(discard.port());
    for (const char *kind : {"webdav", "peer"}) {
        const bench::ChildRun little =
            bench::runChild({self, "child", kind, "127.0.0.1", port, "", "", text(small), "small.bin"});
        const bench::ChildRun big =
            bench::runChild({self, "child", kind, "127.0.0.1", port, "", "", text(sparse), "sparse.bin"});
        const double grew = (big.peakRssKb - little.peakRssKb) / 1024.0;
        const bool fine = little.status == 0 && big.status == 0 && grew <= 32;
        std::printf("%-6s memory: 16 MiB upload peaks %6.1f MiB, 4 GiB upload %6.1f MiB (%.1f s): +%.1f MiB "
                    "(bar <= 32) %s\n",
                    kind, little.peakRssKb / 1024.0, big.peakRssKb / 1024.0, big.seconds, grew,
                    fine ? "ok" : "MISSED");
        ok = ok && fine;
    }
    return ok ? 0 : 1;
}
