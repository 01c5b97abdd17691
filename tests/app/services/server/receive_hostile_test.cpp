// The receive server on loopback against what any client on the network may send:
// many slow connections from one address, crowds of slow uploads (without the
// password, by the hundred, under a descriptor limit), a long run of kept-alive
// connections, oversized headers, ranges, paths the inbox could not serve back,
// its folders deleted under it, offsets that are not counts, and a crowd reloading
// the page of a large inbox.

#include "raw_http.h"
#include "server_rig.h"
#include "slow_flood.h"

#include "app/core/unique_fd.h"
#include "app/services/server/web_ui.h"
#include "mv_test/connect_from.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

namespace mv {
namespace {

using test::CurlAnswer;
using test::ServerRig;
using test::readFile;
using test::writeRandomFile;

// A TCP connection from the local address `from` to the server on 127.0.0.1.
UniqueFd connectFrom(const char *from, int port) { return UniqueFd(test::connectFrom(from, port)); }

using test::sendAll;

// Whether the server has left the connection open: nothing to read and no end.
bool stillOpen(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

// Reads one answer's status line and headers, and a body of Content-Length bytes.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};
std::optional<Answer> readAnswer(int fd, int timeoutMs = 60000) {
    QByteArray buffer;
    QElapsedTimer timer;
    timer.start();
    qsizetype end = -1;
    qsizetype want = -1;
    Answer answer;
    for (;;) {
        if (end < 0 && (end = buffer.indexOf("\r\n\r\n")) >= 0) {
            answer.head = buffer.left(end);
            answer.status = answer.head.mid(9, 3).toInt();
            want = 0;
            for (const QByteArray &line : answer.head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    want = line.mid(15).trimmed().toLongLong();
        }
        if (end >= 0 && buffer.size() >= end + 4 + want) {
            answer.body = buffer.mid(end + 4, want);
            return answer;
        }
        pollfd p{fd, POLLIN, 0};
        const int left = int(timeoutMs - timer.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, n);
    }
}

long statusKb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ':';
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

long residentKb() { return statusKb("VmRSS"); }
// The most the process has held since the last resetPeak().
long peakKb() { return statusKb("VmHWM"); }
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// Waits for `done`, bounded only against a hang.
template <typename Done> bool waitFor(Done done, int limitMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int filesIn(const QString &folder) {
    return int(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
}

QByteArray uploadHead(const QByteArray &path, qint64 length, const QByteArray &extra = {}) {
    return "POST /api/upload?path=" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(length) +
           "\r\n" + extra + "\r\n";
}

TEST(ReceiveHostile, SlowClientsFromOneAddressHoldNobodyUp) {
    ServerRig rig;
    const int port = rig.server().port();
    // 256 connections from 127.0.0.2, each a request whose headers never end.
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 256; ++i) {
        UniqueFd fd = connectFrom("127.0.0.2", port);
        ASSERT_TRUE(fd.valid()) << "connection " << i;
        ASSERT_TRUE(sendAll(fd.get(), "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        slow.push_back(std::move(fd));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int line = 0; !done; ++line) {
            for (const UniqueFd &fd : slow)
                sendAll(fd.get(), QByteArray("X-Slow-") + QByteArray::number(line) + ": 1\r\n");
            for (int i = 0; i < 5 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // Meanwhile another client is served as if they were not there.
    const QString source = rig.scratch("upload.bin");
    const QByteArray bytes = writeRandomFile(source, 3 << 20, 11);
    for (int i = 0; i < 5; ++i) {
        const CurlAnswer hello = rig.curl("/api/hello", {}, 5000);
        EXPECT_EQ(hello.status, 200) << "try " << i;
        EXPECT_TRUE(hello.body.startsWith(R"({"name":"Desk")"));
    }
    const CurlAnswer upload = rig.upload("path=amid-slow.bin", source);
    EXPECT_EQ(upload.status, 201) << upload.body.toStdString();
    EXPECT_EQ(readFile(rig.inbox("amid-slow.bin")), bytes);

    done = true;
    trickle.join();
    int open = 0;
    for (const UniqueFd &fd : slow)
        open += stillOpen(fd.get()) ? 1 : 0;
    EXPECT_EQ(open, 256) << "the slow connections are kept, not dropped to make room";
    // Their requests still complete once their headers do.
    ASSERT_TRUE(sendAll(slow.front().get(), "\r\n"));
    const std::optional<Answer> late = readAnswer(slow.front().get());
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
}

TEST(ReceiveHostile, AThousandKeptAliveConnectionsOneAfterAnother) {
    ServerRig rig;
    const int port = rig.server().port();
    // Each stays open, idle, while the next ones come; the oldest go as new ones open.
    std::deque<UniqueFd> kept;
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        UniqueFd fd = connectFrom("127.0.0.1", port);
        ASSERT_TRUE(fd.valid()) << "connection " << i;
        ASSERT_TRUE(sendAll(fd.get(), "GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::optional<Answer> answer = readAnswer(fd.get());
        ASSERT_TRUE(answer) << "connection " << i << " got no answer";
        answered += answer->status == 200 ? 1 : 0;
        kept.push_back(std::move(fd));
        if (kept.size() > 200)
            kept.pop_front();
    }
    EXPECT_EQ(answered, 1000);
    // A kept connection serves its next request too.
    ASSERT_TRUE(sendAll(kept.back().get(), "GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::optional<Answer> again = readAnswer(kept.back().get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"count":0})");
}

TEST(ReceiveHostile, OversizedHeadersAre431AndCostNoMemory) {
    ServerRig rig;
    const int port = rig.server().port();
    QByteArray filler;
    for (int i = 0; filler.size() < (1 << 20); ++i)
        filler += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(1000, 'f') + "\r\n";
    const QByteArray request = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + filler + "\r\n";

    const long before = residentKb();
    for (int i = 0; i < 16; ++i) {
        UniqueFd fd = connectFrom("127.0.0.1", port);
        ASSERT_TRUE(fd.valid());
        // The server answers before it has read it all, and then closes.
        std::thread sender([&] { sendAll(fd.get(), request); });
        const std::optional<Answer> answer = readAnswer(fd.get());
        ::shutdown(fd.get(), SHUT_RDWR);
        sender.join();
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->status, 431) << "request " << i;
    }
    const long grown = residentKb() - before;
    EXPECT_LT(grown, 8 * 1024) << "kB kept after 16 requests of 1 MB of headers";
    EXPECT_EQ(rig.curl("/api/hello").status, 200);
}

TEST(ReceiveHostile, RangesOfAFile) {
    ServerRig rig;
    const QByteArray file = writeRandomFile(rig.inbox("one-mb.bin"), 1000000, 5);
    const struct {
        const char *range;
        int status;
        const char *contentRange; // none for a whole file
        qint64 first;
        qint64 length;
    } cases[] = {
        {"bytes=100-199", 206, "bytes 100-199/1000000", 100, 100},
        {"bytes=999990-2000000", 206, "bytes 999990-999999/1000000", 999990, 10},
        {"bytes=-500", 206, "bytes 999500-999999/1000000", 999500, 500},
        {"bytes=999000-", 206, "bytes 999000-999999/1000000", 999000, 1000},
        {"bytes=2000000-", 416, "bytes */1000000", 0, 0},
        {"bytes=0-,0-", 200, nullptr, 0, 1000000},
        {"bytes=0-1,5-9", 200, nullptr, 0, 1000000},
        {"bytes=nonsense", 200, nullptr, 0, 1000000},
    };
    for (const auto &c : cases) {
        const CurlAnswer answer = rig.curl("/files/one-mb.bin", {"-H", QStringLiteral("Range: %1").arg(c.range)});
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.header("Accept-Ranges"), "bytes") << c.range;
        EXPECT_EQ(answer.header("Content-Range"), c.contentRange ? std::optional<QByteArray>(c.contentRange)
                                                                 : std::nullopt)
            << c.range;
        if (c.status != 416) {
            EXPECT_EQ(answer.header("Content-Length"), QByteArray::number(c.length)) << c.range;
            EXPECT_EQ(answer.body, file.mid(c.first, c.length)) << c.range;
        }
    }
}

TEST(ReceiveHostile, PathsTheInboxCouldNotServeBackAreRefused) {
    ServerRig rig;
    const QString small = rig.scratch("small.jpg");
    writeRandomFile(small, 100, 1);
    ASSERT_EQ(rig.upload("path=kept.jpg", small).status, 201);
    const QList<ReceivedFile> before = rig.server().received();

    QStringList deep;
    for (int i = 0; i < 480; ++i)
        deep << QStringLiteral("folder%1").arg(i, 3, 10, QLatin1Char('0'));
    const QString longName = QString(300, QLatin1Char('n')) + ".jpg";
    for (const QString &path : {deep.join('/') + "/a.jpg", "2024/" + longName}) {
        for (const QString &mode : {QString(), QStringLiteral("&uploadId=hostile-0001&offset=0&total=100")}) {
            const CurlAnswer answer = rig.upload("path=" + path + mode, small);
            EXPECT_EQ(answer.status, 400) << path.left(40).toStdString() << mode.toStdString();
            EXPECT_TRUE(answer.body.startsWith("path too long")) << answer.body.toStdString();
        }
    }
    EXPECT_EQ(rig.server().received(), before);
    EXPECT_FALSE(QFileInfo::exists(rig.inbox("folder000"))) << "no folder was made for a refused path";
    EXPECT_EQ(rig.curl("/api/exists?path=kept.jpg").body, "1");
}

TEST(ReceiveHostile, DeletedFoldersAreMadeAgainAndOffsetsAreCounts) {
    ServerRig rig;
    const QString source = rig.scratch("photo.jpg");
    const QByteArray bytes = writeRandomFile(source, 5000, 3);
    ASSERT_EQ(rig.upload("path=first.jpg", source).status, 201);

    // The user deletes both folders while the server runs.
    ASSERT_TRUE(QDir(rig.inbox()).removeRecursively());
    ASSERT_TRUE(QDir(rig.partials()).removeRecursively());
    const CurlAnswer plain = rig.upload("path=2024/again.jpg", source);
    EXPECT_EQ(plain.status, 201) << plain.body.toStdString();
    EXPECT_EQ(readFile(rig.inbox("2024/again.jpg")), bytes);

    ASSERT_TRUE(QDir(rig.inbox()).removeRecursively());
    ASSERT_TRUE(QDir(rig.partials()).removeRecursively());
    const CurlAnswer resumable = rig.upload("path=resumed.jpg&uploadId=deleted-0001&offset=0&total=5000", source);
    EXPECT_EQ(resumable.status, 201) << resumable.body.toStdString();
    EXPECT_EQ(readFile(rig.inbox("resumed.jpg")), bytes);
    EXPECT_EQ(rig.curl("/files/resumed.jpg").body, bytes);

    for (const char *offset : {"-1", "abc", "1.5", ""}) {
        const CurlAnswer answer =
            rig.upload(QStringLiteral("path=x.jpg&uploadId=offset-0001&total=5000&offset=%1").arg(offset), source);
        EXPECT_EQ(answer.status, 400) << "offset=" << offset;
    }
    EXPECT_EQ(rig.curl("/api/upload/status?uploadId=offset-0001").body, R"({"received":0})");
}

// With a password set, a stranger's upload is refused before its body: the answer
// comes without a byte of it, the connection ends, nothing reaches the disk, and a
// crowd of strangers doing so from four addresses at their connection limit keeps
// no slot from the user.
TEST(ReceiveHostile, WithAPasswordAStrangersBodiesCostNothing) {
    ReceiveServerApi::StartOptions options = ServerRig::openOptions();
    options.password = QStringLiteral("s3cret");
    options.passwordRequired = true;
    ServerRig rig(options);
    const int port = rig.server().port();
    const QByteArray stranger = uploadHead("stranger.bin", 1 << 20);

    UniqueFd one = connectFrom("127.0.0.2", port);
    ASSERT_TRUE(one.valid() && sendAll(one.get(), stranger));
    const std::optional<Answer> refused = readAnswer(one.get(), 60000);
    ASSERT_TRUE(refused) << "no answer before the body";
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(waitFor([&] { return test::endedByServer(one.get()); }));

    test::SlowBodyFlood flood(port, {4, 256, stranger, 40, std::chrono::milliseconds(100)});
    ASSERT_TRUE(waitFor([&] { return flood.rounds() >= 5; }));
    const QStringList credentials{QStringLiteral("-u"), QStringLiteral("murnavelle:s3cret")};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(rig.curl("/api/hello", credentials, 30000).status, 200) << "try " << i;
    const QString source = rig.scratch("mine.bin");
    const QByteArray bytes = writeRandomFile(source, 200000, 12);
    const CurlAnswer mine = rig.upload("path=mine.bin", source, credentials);
    EXPECT_EQ(mine.status, 201) << mine.body.toStdString();
    EXPECT_GT(flood.reopened(), 0);
    flood.stop();

    EXPECT_EQ(readFile(rig.inbox("mine.bin")), bytes);
    EXPECT_EQ(filesIn(rig.partials()), 0) << "a stranger's body got a file";
    EXPECT_EQ(rig.server().received().size(), 1);
}

// Hundreds of uploads that send their first bytes and then trickle hold little
// memory while they last, and what they held goes back to the system once they
// are gone.
TEST(ReceiveHostile, ACrowdOfSlowUploadsHoldsLittleMemoryAndGivesItBack) {
    ServerRig rig;
    const int port = rig.server().port();
    // The server's threads and buffers as after ordinary use.
    const QString source = rig.scratch("warm.bin");
    writeRandomFile(source, 3 << 20, 13);
    ASSERT_EQ(rig.upload("path=warm.bin", source).status, 201);

    ASSERT_TRUE(resetPeak()) << "/proc/self/clear_refs";
    const long start = residentKb();
    // Each address at its share of uploads in flight.
    constexpr int kAddresses = 8;
    constexpr int kPerAddress = 32;
    std::vector<UniqueFd> uploads;
    for (int a = 0; a < kAddresses; ++a) {
        const QByteArray from = "127.0.0." + QByteArray::number(2 + a);
        for (int i = 0; i < kPerAddress; ++i) {
            UniqueFd fd = connectFrom(from.constData(), port);
            ASSERT_TRUE(fd.valid());
            const QByteArray path = "slow-" + QByteArray::number(a) + "-" + QByteArray::number(i) + ".bin";
            ASSERT_TRUE(sendAll(fd.get(), uploadHead(path, 1 << 20) + QByteArray(3000, 'f')));
            uploads.push_back(std::move(fd));
        }
    }
    // Every upload has its partial file, and sends some more.
    ASSERT_TRUE(waitFor([&] { return filesIn(rig.partials()) == kAddresses * kPerAddress; }))
        << filesIn(rig.partials()) << " uploads under way";
    for (const UniqueFd &fd : uploads)
        ASSERT_TRUE(sendAll(fd.get(), QByteArray(1000, 'm')));
    // They go away; each cut upload's partial file goes with it.
    uploads.clear();
    ASSERT_TRUE(waitFor([&] { return filesIn(rig.partials()) == 0; })) << filesIn(rig.partials()) << " left";

    const long peak = peakKb() - start;
    const long kept = residentKb() - start;
    EXPECT_LT(peak, 64 * 1024) << "kB held at most by " << kAddresses * kPerAddress << " slow uploads";
    EXPECT_LT(kept, 24 * 1024) << "kB kept after they ended";
    EXPECT_EQ(rig.curl("/api/count").body, R"({"count":1})");
}

// The program's receive server in a process of its own, started under a descriptor
// limit; its process group ends with it.
class LimitedServer {
public:
    LimitedServer(const QString &stateDir, rlim_t soft, rlim_t hard) : m_stateDir(stateDir) {
        QDir().mkpath(stateDir);
        m_process.setStandardOutputFile(stateDir + QStringLiteral("/log"));
        m_process.setStandardErrorFile(stateDir + QStringLiteral("/log"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            environment.insert(QString::fromLatin1(name), stateDir);
        m_process.setProcessEnvironment(environment);
        m_process.setChildProcessModifier([soft, hard] {
            ::setsid();
            const rlimit limit{soft, hard};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        m_process.start(QStringLiteral(MV_RECEIVE_FIXTURE),
                        {stateDir, QStringLiteral("murnavelle"), QStringLiteral("s3cret"), QStringLiteral("Desk")});
        m_process.waitForStarted(60000);
        waitFor([this] { return QFileInfo(m_stateDir + QStringLiteral("/port")).size() > 0 || !running(); });
        m_port = readFile(m_stateDir + QStringLiteral("/port")).trimmed().toInt();
    }
    ~LimitedServer() {
        if (m_process.processId() > 0)
            ::kill(-pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }
    int port() const { return m_port; }
    bool running() const { return m_process.state() == QProcess::Running; }
    // The "Max open files" line of its limits: soft, then hard.
    QByteArray descriptorLimits() const {
        for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/limits").arg(m_process.processId())).split('\n'))
            if (line.startsWith("Max open files")) {
                const QList<QByteArray> words = line.mid(14).simplified().split(' ');
                return words.value(0) + ' ' + words.value(1);
            }
        return {};
    }
    QByteArray log() const { return readFile(m_stateDir + QStringLiteral("/log")).right(4000); }

private:
    QString m_stateDir;
    QProcess m_process;
    int m_port = 0;
};

// Under the soft descriptor limit a desktop session hands out (1,024), more slow
// uploads than descriptors from four addresses, each sent again when the server
// ends it: the server stays up and the user's client is still answered, also when
// the hard limit is 1,024 too.
TEST(ReceiveHostile, UnderADescriptorLimitMoreSlowUploadsThanDescriptors) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The crowd's own connections need more than the server may have.
    ASSERT_GE(own.rlim_max, rlim_t(4096)) << "the test needs a hard descriptor limit of 4,096";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    const QByteArray credentials = "Authorization: Basic " + QByteArray("murnavelle:s3cret").toBase64() + "\r\n";

    const struct {
        const char *name;
        rlim_t hard;
    } rows[] = {{"soft 1,024", own.rlim_max}, {"soft and hard 1,024", 1024}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir state;
        LimitedServer server(state.path() + QStringLiteral("/server"), 1024, row.hard);
        ASSERT_GT(server.port(), 0) << server.log().toStdString();
        // Raised as far as it goes, as servers do.
        EXPECT_EQ(server.descriptorLimits(), QByteArray::number(quint64(row.hard)) + ' ' + QByteArray::number(quint64(row.hard)));

        test::SlowBodyFlood flood(server.port(), {4, 300, uploadHead("flood.bin", 100 << 20, credentials)});
        ASSERT_TRUE(waitFor([&] { return flood.rounds() >= 10; }));
        for (int i = 0; i < 5; ++i) {
            test::RawHttp phone(quint16(server.port()));
            phone.send("GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials + "\r\n");
            const std::optional<test::RawAnswer> hello = phone.read(false, 30000);
            ASSERT_TRUE(hello) << "try " << i << " refused; " << server.log().toStdString();
            EXPECT_EQ(hello->status, 200);
        }
        test::RawHttp uploader(quint16(server.port()));
        uploader.send(uploadHead("mine.bin", 100000, credentials) + QByteArray(100000, 'u'));
        const std::optional<test::RawAnswer> mine = uploader.read(false, 30000);
        ASSERT_TRUE(mine) << "upload refused; " << server.log().toStdString();
        EXPECT_EQ(mine->status, 201) << mine->body.toStdString();
        EXPECT_TRUE(server.running()) << server.log().toStdString();
        flood.stop();

        test::RawHttp after(quint16(server.port()));
        after.send("GET /api/count HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials + "\r\n");
        const std::optional<test::RawAnswer> count = after.read(false, 30000);
        ASSERT_TRUE(count);
        EXPECT_EQ(count->body, R"({"count":1})");
        EXPECT_FALSE(server.log().contains("Too many open files")) << server.log().toStdString();
    }
}

// How long one request on a new connection from the local address `from` takes to be
// answered in full; none when it is not answered with a 200.
std::optional<std::chrono::milliseconds> answeredIn(const char *from, int port, const QByteArray &request) {
    const auto start = std::chrono::steady_clock::now();
    const UniqueFd fd = connectFrom(from, port);
    if (!fd.valid() || !sendAll(fd.get(), request))
        return std::nullopt;
    const std::optional<Answer> answer = readAnswer(fd.get());
    if (!answer || answer->status != 200)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(ReceiveHostile, ACrowdReloadingALargeInboxPageHoldsNobodyUp) {
    ServerRig rig(ServerRig::unstarted());
    // The real page, counted each time it is made.
    std::atomic<int> made{0};
    rig.server().setPageBuilder([&made](const server::InboxPage &page) {
        ++made;
        return server::webPage(page);
    });
    constexpr int kFiles = 28000;
    ASSERT_TRUE(QDir().mkpath(rig.inbox()));
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        const QByteArray path = QFile::encodeName(rig.inbox(name));
        const UniqueFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd.valid()) << path.constData();
    }
    rig.start(ServerRig::openOptions());
    ASSERT_EQ(rig.server().received().size(), kFiles);
    // Every change of the inbox the server announces from here on.
    int changes = 0;
    QObject::connect(&rig.server(), &ReceiveServer::receivedChanged, [&changes] { ++changes; });

    const int port = rig.server().port();
    const QByteArray hello = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The user's own client on the idle server: the reference for the same request
    // in the crowd, on the same machine in the same run.
    std::chrono::milliseconds idle{0};
    for (int i = 0; i < 5; ++i) {
        const std::optional<std::chrono::milliseconds> took = answeredIn("127.0.0.1", port, hello);
        ASSERT_TRUE(took) << "idle try " << i;
        idle = std::max(idle, *took);
    }

    // 32 browsers on four other addresses reload the page over and over, each on its
    // kept-alive connection, taking gzip as browsers do.
    constexpr int kReloaders = 32;
    std::atomic<bool> done{false};
    std::atomic<int> pages{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> reloaders;
    for (int r = 0; r < kReloaders; ++r) {
        reloaders.emplace_back([&, r] {
            const QByteArray from = "127.0.0." + QByteArray::number(2 + r % 4);
            const QByteArray get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
            UniqueFd fd;
            while (!done) {
                if (!fd.valid())
                    fd = connectFrom(from.constData(), port);
                std::optional<Answer> page;
                if (fd.valid() && sendAll(fd.get(), get))
                    page = readAnswer(fd.get());
                if (page && page->status == 200 && !page->body.isEmpty()) {
                    ++pages;
                } else {
                    ++failures;
                    fd.reset();
                }
            }
        });
    }
    auto stopReloaders = qScopeGuard([&] {
        done = true;
        for (std::thread &t : reloaders)
            t.join();
    });
    // At least one page for every reloader before the user's client asks.
    ASSERT_TRUE(waitFor([&] { return pages >= kReloaders; }, 120000)) << pages << " pages";

    // The user's client is answered in the crowd about as it is when idle (a generous
    // margin for a busy machine): the pages are made and packed off the event thread.
    const std::chrono::milliseconds bar = idle * 20 + std::chrono::seconds(1);
    for (int i = 0; i < 10; ++i) {
        const int before = pages;
        const std::optional<std::chrono::milliseconds> took = answeredIn("127.0.0.1", port, hello);
        ASSERT_TRUE(took) << "try " << i;
        ASSERT_LE(took->count(), bar.count()) << "try " << i << "; idle " << idle.count() << " ms";
        // The crowd goes on being served between the user's requests.
        ASSERT_TRUE(waitFor([&] { return pages >= before + 4; }, 120000));
    }
    QCoreApplication::processEvents();
    // One page made per state of the inbox, however many were served.
    EXPECT_EQ(failures, 0);
    EXPECT_LE(made, 1 + changes) << pages << " pages served";

    // An upload changes the page the crowd and the user get.
    const QString arrival = rig.scratch(QStringLiteral("arrival.jpg"));
    writeRandomFile(arrival, 1000, 7);
    ASSERT_EQ(rig.upload(QStringLiteral("path=arrival.jpg"), arrival).status, 201);
    // The page of a moment ago may still come while the new one is made.
    CurlAnswer page;
    for (int i = 0; i < 100 && !page.body.contains("/files/arrival.jpg"); ++i) {
        page = rig.curl(QStringLiteral("/"));
        ASSERT_EQ(page.status, 200);
    }
    EXPECT_TRUE(page.body.contains("/files/arrival.jpg"));
    EXPECT_TRUE(page.body.contains(QStringLiteral(">%1 FILES").arg(kFiles + 1).toUtf8()));
    QCoreApplication::processEvents();
    EXPECT_GE(changes, 1);
    EXPECT_GE(made, 2);
    EXPECT_LE(made, 1 + changes);
}

// Clients on four addresses ask for the digest of one large received file in a
// loop, 128 at a time: the file is read once, a client beyond its address's share
// of readings is told to come back, and the user's upload goes through meanwhile.
TEST(ReceiveHostile, HashLoopsReadAFileOnceAndLeaveUploadsAnswered) {
    ServerRig rig;
    const int port = rig.server().port();
    const QString big = rig.inbox("big.bin");
    {
        QFile out(big);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray piece(1 << 20, Qt::Uninitialized);
        QRandomGenerator random(5);
        for (int mb = 0; mb < 256; ++mb) {
            random.fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
            ASSERT_EQ(out.write(piece), piece.size());
        }
    }
    // Received a while ago, as the files clients check are.
    const timespec past[2]{{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(big).constData(), past, 0), 0);
    const QByteArray expected = test::b3sums({big}).value(0).toUtf8();

    const QString small = rig.scratch("small.bin");
    const QByteArray smallBytes = writeRandomFile(small, 10 * 1024, 6);
    std::atomic<bool> done{false};
    std::atomic<int> digests{0}, refusals{0}, wrong{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 128; ++i)
        loops.emplace_back([&, i] {
            const QByteArray from = "127.0.0." + QByteArray::number(2 + i % 4);
            UniqueFd fd;
            while (!done) {
                // One kept-alive connection each, asking again as soon as answered.
                if (!fd.valid())
                    fd = connectFrom(from.constData(), port);
                if (!fd.valid() ||
                    !sendAll(fd.get(), "GET /api/hash?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
                    ++wrong;
                    fd.reset();
                    continue;
                }
                const std::optional<Answer> answer = readAnswer(fd.get());
                if (answer && answer->status == 200 && answer->body.contains("\"blake3\":\"" + expected + '"')) {
                    ++digests;
                } else if (answer && answer->status == 503 && answer->head.toLower().contains("\r\nretry-after: ")) {
                    ++refusals;
                } else {
                    ++wrong;
                    fd.reset();
                }
            }
        });
    // The loops are under way: answers come at the rate the server gives them.
    EXPECT_TRUE(waitFor([&] { return digests >= 128 * 2; }, 600000));

    // Answered while the loops still run: the hash requests never take every worker.
    const CurlAnswer upload = rig.upload("path=amid-hashing.bin", small);
    EXPECT_EQ(upload.status, 201) << upload.body.toStdString();
    EXPECT_EQ(readFile(rig.inbox("amid-hashing.bin")), smallBytes);
    done = true;
    for (std::thread &t : loops)
        t.join();

    EXPECT_EQ(rig.server().digestsComputed(), 1);
    EXPECT_EQ(wrong, 0) << digests << " digests, " << refusals << " refused";

    // The file changed: read again, once.
    {
        QFile out(big);
        ASSERT_TRUE(out.open(QIODevice::Append));
        ASSERT_EQ(out.write("more"), 4);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(big).constData(), past, 0), 0);
    const QByteArray changed = test::b3sums({big}).value(0).toUtf8();
    ASSERT_NE(changed, expected);
    for (int i = 0; i < 2; ++i) {
        const CurlAnswer again = rig.curl("/api/hash?path=big.bin");
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, R"({"size":268435460,"blake3":")" + changed + R"("})");
    }
    EXPECT_EQ(rig.server().digestsComputed(), 2);
}

} // namespace
} // namespace mv
