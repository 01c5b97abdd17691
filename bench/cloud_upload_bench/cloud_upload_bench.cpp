// Uploads to the cloud destinations against curl, on the local fakes of the
// services running as a process of their own that writes what it receives to disk:
//  - Dropbox: 140 MiB (one upload request) by our destination and by `curl -T` to
//    the same upload call; bar: ours ≥ 0.8 × curl's MB/s.
//  - Google Drive: 1 GiB by our destination (8 MiB chunks, one after another) and
//    by `curl -T` as one PUT to a session; bar: ours ≥ 0.6 × curl's MB/s.
// Best of 3, page cache warm, ours and curl's taking turns. Each of our uploads runs
// in a child process; its peak memory may grow at most 32 MiB (Dropbox) and 48 MiB
// (Drive) above a 1 MiB upload. Both sides are timed alike, from connecting to the
// answer, as each process measures it (ours its own clock, curl's time_total), so
// neither process's start nor its loading of libraries is in the figure.
// Usage: cloud_upload_bench [scratch folder, default the temporary folder] [Drive MiB, default 1024]
// (the child: cloud_upload_bench child dropbox|drive <port> <secret> <file> <remote path>)
#include "bench_util.h"
#include "upload_once.h"
#include "mv_test/tool_run.h"

#include "app/services/transport/drive/drive_transport.h"
#include "app/services/transport/dropbox/dropbox_transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mv;

namespace {

constexpr qint64 kMiB = 1 << 20;
const char *kDropboxToken = "sl.bench-token";
const char *kRefreshToken = "1//bench-refresh";

std::string text(const QString &s) { return s.toStdString(); }

QUrl local(int port) { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }

int childMain(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "child: 5 arguments expected\n");
        return 2;
    }
    const QString kind = QString::fromLocal8Bit(argv[2]);
    const int port = QString::fromLocal8Bit(argv[3]).toInt();
    const QString secret = QString::fromLocal8Bit(argv[4]);
    std::unique_ptr<Transport> transport;
    if (kind == QLatin1String("dropbox")) {
        const TransferTarget target = TransferTarget::blank(TargetKind::dropbox)
                                          .copyWith({.password = secret, .basePath = QStringLiteral("/Bench")});
        transport = std::make_unique<DropboxTransport>(target, local(port), local(port));
    } else {
        const TransferTarget target = TransferTarget::blank(TargetKind::drive)
                                          .copyWith({.password = secret, .basePath = QStringLiteral("Bench")});
        QUrl token = local(port);
        token.setPath(QStringLiteral("/token"));
        transport = std::make_unique<DriveTransport>(target, local(port), token);
    }
    double seconds = 0;
    const int status =
        bench::uploadOnce(*transport, QString::fromLocal8Bit(argv[5]), QString::fromLocal8Bit(argv[6]), &seconds);
    std::printf("%.6f\n", seconds);
    return status;
}

// Runs argv in a child like bench::runChild, with its standard output read: the
// seconds the child printed last replace the wall time measured here.
bench::ChildRun runTimedChild(const std::vector<std::string> &argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return bench::ChildRun{0, 0, 1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    QByteArray out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out.size() < (1 << 16))
            out.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    bench::ChildRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    run.peakRssKb = usage.ru_maxrss;
    bool parsed = false;
    const QList<QByteArray> lines = out.trimmed().split('\n');
    run.seconds = lines.isEmpty() ? 0 : lines.last().trimmed().toDouble(&parsed);
    if (run.status == 0 && (!parsed || run.seconds <= 0)) {
        std::fprintf(stderr, "%s printed no time: %s\n", argv[0].c_str(), out.constData());
        run.status = 1;
    }
    return run;
}

// The fakes' process, ended when this goes.
class FakeServer {
public:
    explicit FakeServer(const QString &root) {
        m_process.setProgram(QStringLiteral(MV_CLOUD_FAKE_SERVER));
        m_process.setArguments({root, QString::fromLatin1(kDropboxToken), QString::fromLatin1(kRefreshToken)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        while (m_process.waitForReadyRead(10000)) {
            while (m_process.canReadLine()) {
                const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
                if (words.size() == 2 && words[0] == "dropbox")
                    m_dropbox = words[1].toInt();
                if (words.size() == 2 && words[0] == "drive")
                    m_drive = words[1].toInt();
            }
            if (m_dropbox > 0 && m_drive > 0)
                break;
        }
    }
    ~FakeServer() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool ok() const { return m_dropbox > 0 && m_drive > 0; }
    int dropbox() const { return m_dropbox; }
    int drive() const { return m_drive; }

private:
    QProcess m_process;
    int m_dropbox = 0;
    int m_drive = 0;
};

void warm(const QString &path) {
    QFile in(path);
    in.open(QIODevice::ReadOnly);
    while (!in.read(8 * kMiB).isEmpty()) {
    }
}

// Empties a folder of the fake's storage (copies are not kept between runs).
void wipe(const QString &folder) {
    QDir dir(folder);
    for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString path = dir.filePath(entry);
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

// What `program` printed; nothing (and why, on stderr) when it did not run cleanly.
QByteArray run(const QString &program, const QStringList &args) {
    const mv::test::ToolRun r = mv::test::runTool(program, args, {}, {}, 60000);
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(r.why(program)));
        return {};
    }
    return r.out;
}

struct Figures {
    double seconds = -1; // best of three
    long peakKb = 0;     // largest of the three
};

void add(Figures &figures, const bench::ChildRun &r) {
    figures.seconds = figures.seconds < 0 ? r.seconds : std::min(figures.seconds, r.seconds);
    figures.peakKb = std::max(figures.peakKb, r.peakRssKb);
}

// Three rounds of ours and theirs, taking turns so that the machine's other load
// falls on both alike; none for both when a run failed.
template <typename Ours, typename Theirs> std::pair<Figures, Figures> bestOf3(Ours ours, Theirs theirs) {
    Figures o, t;
    for (int round = 0; round < 3; ++round) {
        const bench::ChildRun a = ours(round);
        const bench::ChildRun b = theirs(round);
        if (a.status != 0 || b.status != 0)
            return {};
        add(o, a);
        add(t, b);
    }
    return {o, t};
}

// A Drive session address for `size` bytes, opened as any client would.
std::string openDriveSession(int port, qint64 size, const QString &name) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const QJsonObject granted =
        QJsonDocument::fromJson(run(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-d"),
                                                             QStringLiteral("client_id=&refresh_token=%1&grant_type=refresh_token")
                                                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(kRefreshToken)))),
                                                             QString::fromStdString(base + "/token")}))
            .object();
    const QString token = granted.value(QStringLiteral("access_token")).toString();
    const QByteArray headers = run(
        QStringLiteral("curl"),
        {QStringLiteral("-sS"), QStringLiteral("-D"), QStringLiteral("-"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
         QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token, QStringLiteral("-H"),
         QStringLiteral("Content-Type: application/json; charset=UTF-8"), QStringLiteral("-H"),
         QStringLiteral("X-Upload-Content-Length: %1").arg(size), QStringLiteral("--data"),
         QStringLiteral(R"({"name":"%1"})").arg(name),
         QString::fromStdString(base + "/upload/drive/v3/files?uploadType=resumable")});
    for (const QByteArray &line : headers.split('\n')) {
        if (line.toLower().startsWith("location:"))
            return line.mid(9).trimmed().toStdString();
    }
    return std::string();
}

double mbPerSecond(qint64 bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

bool report(const char *kind, qint64 size, const Figures &ours, const Figures &curl, double bar) {
    const double oursMb = mbPerSecond(size, ours.seconds), curlMb = mbPerSecond(size, curl.seconds);
    const double ratio = curlMb > 0 ? oursMb / curlMb : 0;
    const bool ok = ratio >= bar;
    std::printf("%-8s %5lld MiB: ours %7.1f MB/s  curl -T %7.1f MB/s  ratio %.2f (bar >= %.2f) %s\n", kind,
                static_cast<long long>(size / kMiB), oursMb, curlMb, ratio, bar, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    return ok;
}

bool reportMemory(const char *kind, long smallKb, long bigKb, double bar) {
    const double grew = (bigKb - smallKb) / 1024.0;
    const bool ok = smallKb > 0 && bigKb > 0 && grew <= bar;
    std::printf("%-8s memory: 1 MiB upload peaks %6.1f MiB, the large one %6.1f MiB: +%.1f MiB (bar <= %.0f) %s\n",
                kind, smallKb / 1024.0, bigKb / 1024.0, grew, bar, ok ? "ok" : "MISSED");
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "child") == 0)
        return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    const QString scratchBase = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::tempPath();
    const qint64 driveSize = (argc > 2 ? std::atoll(argv[2]) : 1024) * kMiB;
    const qint64 dropboxSize = DropboxTransport::kSingleUploadLimit;
    const std::string self = text(QCoreApplication::applicationFilePath());
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is missing (scripts/install-deps.sh installs it)\n");
        return 2;
    }
    QTemporaryDir scratch(scratchBase + QStringLiteral("/cloud-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder in %s\n", qPrintable(scratchBase));
        return 2;
    }
    const QString root = scratch.filePath(QStringLiteral("fakes"));
    FakeServer server(root);
    if (!server.ok()) {
        std::fprintf(stderr, "the fake services did not start\n");
        return 2;
    }
    const std::string dropboxPort = std::to_string(server.dropbox());
    const std::string drivePort = std::to_string(server.drive());
    const QString dropboxFiles = root + QStringLiteral("/dropbox/files");
    const QString driveFiles = root + QStringLiteral("/drive/content");

    const QString small = scratch.filePath(QStringLiteral("small.bin"));
    const QString big = scratch.filePath(QStringLiteral("big.bin"));
    if (!bench::writeRandomFile(small, kMiB, 7) || !bench::writeRandomFile(big, std::max(dropboxSize, driveSize), 42)) {
        std::fprintf(stderr, "could not write the sources in %s\n", qPrintable(scratchBase));
        return 2;
    }
    bool ok = true;

    // Dropbox: the first 140 MiB of the source.
    const QString dropboxSource = scratch.filePath(QStringLiteral("dropbox.bin"));
    QFile::copy(big, dropboxSource);
    QFile(dropboxSource).resize(dropboxSize);
    warm(dropboxSource);
    const auto [oursDropbox, curlDropbox] = bestOf3(
        [&](int round) {
            const bench::ChildRun r = runTimedChild({self, "child", "dropbox", dropboxPort, kDropboxToken,
                                                     text(dropboxSource), "ours-" + std::to_string(round) + ".bin"});
            const bool landed =
                QFileInfo(dropboxFiles + QStringLiteral("/Bench/ours-%1.bin").arg(round)).size() == dropboxSize;
            wipe(dropboxFiles);
            return landed ? r : bench::ChildRun{0, 0, 1};
        },
        [&](int round) {
            const std::string arg = R"({"path":"/Bench/curl-)" + std::to_string(round) +
                                    R"(.bin","mode":"add","autorename":true,"mute":true})";
            const bench::ChildRun r = runTimedChild(
                {"curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total}\n", "-X", "POST", "-H", "Expect:",
                 "-H", std::string("Authorization: Bearer ") + kDropboxToken, "-H",
                 "Content-Type: application/octet-stream", "-H", "Dropbox-API-Arg: " + arg, "-T", text(dropboxSource),
                 "http://127.0.0.1:" + dropboxPort + "/2/files/upload"});
            wipe(dropboxFiles);
            return r;
        });
    if (oursDropbox.seconds < 0 || curlDropbox.seconds < 0) {
        std::printf("Dropbox: an upload failed\n");
        return 1;
    }
    QFile::remove(dropboxSource);

    // Google Drive: the whole source.
    const QString driveSource = big;
    QFile(driveSource).resize(driveSize);
    warm(driveSource);
    const auto [oursDrive, curlDrive] = bestOf3(
        [&](int round) {
            const bench::ChildRun r = runTimedChild({self, "child", "drive", drivePort, kRefreshToken,
                                                     text(driveSource), "ours-" + std::to_string(round) + ".bin"});
            wipe(driveFiles);
            return r;
        },
        [&](int round) {
            const std::string session =
                openDriveSession(server.drive(), driveSize, QStringLiteral("curl-%1.bin").arg(round));
            if (session.empty())
                return bench::ChildRun{0, 0, 1};
            const bench::ChildRun r = runTimedChild(
                {"curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{time_total}\n", "-H", "Expect:", "-H",
                 "Content-Range: bytes 0-" + std::to_string(driveSize - 1) + "/" + std::to_string(driveSize), "-T",
                 text(driveSource), session});
            wipe(driveFiles);
            return r;
        });
    if (oursDrive.seconds < 0 || curlDrive.seconds < 0) {
        std::printf("Google Drive: an upload failed\n");
        return 1;
    }

    // Memory: the large uploads' peaks against a 1 MiB upload of the same kind.
    const bench::ChildRun dropboxSmall =
        runTimedChild({self, "child", "dropbox", dropboxPort, kDropboxToken, text(small), "small.bin"});
    const bench::ChildRun driveSmall =
        runTimedChild({self, "child", "drive", drivePort, kRefreshToken, text(small), "small.bin"});
    // Every bar, last.
    ok = report("Dropbox", dropboxSize, oursDropbox, curlDropbox, 0.8) && ok;
    ok = report("Drive", driveSize, oursDrive, curlDrive, 0.6) && ok;
    ok = reportMemory("Dropbox", dropboxSmall.status == 0 ? dropboxSmall.peakRssKb : 0, oursDropbox.peakKb, 32) && ok;
    ok = reportMemory("Drive", driveSmall.status == 0 ? driveSmall.peakRssKb : 0, oursDrive.peakKb, 48) && ok;
    return ok ? 0 : 1;
}
