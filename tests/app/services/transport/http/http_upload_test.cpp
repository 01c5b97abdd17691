// Requests that carry a body: sent intact whatever their size, over TLS too, and
// ended the same way as every other request when the server, the clock or the
// caller stops them.
#include "app/core/errors.h"
#include "app/services/transport/http/http_client.h"

#include "../http_test_server.h"
#include "../raw_http_server.h"
#include "../test_files.h"
#include "http_outcome.h"
#include "mv_test/async.h"
#include "test_certificates.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

using Outcome = test::HttpOutcome;

// Runs one request to its end on the test's event loop. The coroutine writes into `out` through
// its address, and the loop turns until `done` is set, which happens after the other fields are
// final.
Outcome outcomeOf(QCoro::Task<HttpResponse> task) {
    Outcome out;
    QCoro::Task<> running = test::captureOutcome(std::move(task), &out);
    EXPECT_TRUE(test::processEventsUntil([&] { return out.done; }, 60s));
    return out;
}

QByteArray sha256(const char *data, size_t size) {
    return QCryptographicHash::hash(QByteArrayView(data, static_cast<qsizetype>(size)), QCryptographicHash::Sha256)
        .toHex();
}

// Answers what it got: method, length and digest of the body, and the credentials.
void digestRoute(httplib::Server &http) {
    // One handler serves three methods, so it echoes the method it saw. Sending back a length and
    // a digest keeps the reply small even for a 40 MiB body, and still shows a single changed
    // byte.
    const auto answer = [](const httplib::Request &request, httplib::Response &response) {
        response.set_header("X-Method", request.method);
        response.set_header("X-Length", std::to_string(request.body.size()));
        response.set_header("X-Sha256", sha256(request.body.data(), request.body.size()).toStdString());
        response.set_header("X-Type", request.get_header_value("Content-Type"));
        response.set_content("stored", "text/plain");
    };
    http.Put("/digest", answer);
    http.Post("/digest", answer);
    http.Patch("/digest", answer);
}

// Both limits lie well under the 60 s that outcomeOf waits, so a request that hangs ends with the
// client's own error rather than with a failed wait.
HttpClientOptions quickOptions() {
    HttpClientOptions o;
    o.connectTimeout = 10s;
    o.idleTimeout = 10s;
    return o;
}

struct BodyCase {
    const char *name;
    QByteArray method;
    bool fromFile;
    qint64 offset; // in the file
    qint64 length;
};

TEST(HttpUpload, BodiesOfEverySizeArriveIntact) {
    test::TestHttpServer server;
    digestRoute(server.http());
    server.start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("source.bin"));
    // The 7 bytes over 40 MiB leave room for the last case, which starts at offset 7 and ends
    // exactly on the file's last byte.
    const QByteArray data = test::writeRandomFile(path, (40 << 20) + 7, 3);
    constexpr qint64 MiB = 1 << 20;
    // The lengths sit just beside whole MiB to catch errors at block edges. The range across
    // blocks starts 3 bytes before 1 MiB and ends at MiB - 3 + 3 * MiB + 5 = 4 * MiB + 2, so it
    // crosses four multiples of 1 MiB.
    const BodyCase cases[] = {
        {"empty bytes", "PUT", false, 0, 0},
        {"one byte", "POST", false, 0, 1},
        {"a byte short of 1 MiB", "PUT", false, 0, MiB - 1},
        {"a byte past 2 MiB", "PATCH", false, 0, 2 * MiB + 1},
        {"empty file range", "PUT", true, 100, 0},
        {"file range across blocks", "PUT", true, MiB - 3, 3 * MiB + 5},
        {"40 MiB from the file", "POST", true, 7, 40 * MiB},
    };
    HttpClient client(quickOptions());
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds of body are checked against the same slice of the data in memory, so a file
        // range read from the wrong offset changes the digest even when its length is right.
        const QByteArray expected = data.mid(c.offset, c.length);
        const HttpBody body =
            c.fromFile ? HttpBody::fileRange(path, c.offset, c.length) : HttpBody::bytes(expected);
        std::vector<std::pair<qint64, qint64>> progress;
        HttpRequestOptions request;
        request.onUploadProgress = [&](qint64 sent, qint64 total) { progress.emplace_back(sent, total); };
        const Outcome out = outcomeOf(client.send(c.method, server.url(QStringLiteral("/digest")),
                                                  {{"Content-Type", "image/jpeg"}}, body, request));
        ASSERT_TRUE(out.response) << out.error.toStdString();
        EXPECT_EQ(out.response->status, 200);
        EXPECT_EQ(out.response->body, QByteArray("stored"));
        EXPECT_EQ(out.response->header("x-method"), c.method);
        EXPECT_EQ(out.response->header("x-type"), QByteArray("image/jpeg"));
        EXPECT_EQ(out.response->header("x-length"), QByteArray::number(c.length));
        EXPECT_EQ(out.response->header("x-sha256"), sha256(expected.constData(), expected.size()));
        // An empty body has no bytes to report, so its progress is left open. Otherwise the last
        // report must be the full length out of the full length, and the sent count must rise
        // strictly: a repeated value fails too.
        if (c.length > 0) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), std::make_pair(c.length, c.length));
            for (size_t i = 1; i < progress.size(); ++i)
                EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }
}

TEST(HttpUpload, AFileThatShrinksWhileGoingOutFailsAsALocalError) {
    test::TestHttpServer server;
    digestRoute(server.http());
    server.start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("source.bin"));
    test::writeRandomFile(path, 8 << 20, 4);
    HttpClient client(quickOptions());
    // Opened (and its size checked) as the request starts; cut short before a byte is read.
    QCoro::Task<HttpResponse> sending =
        client.send("PUT", server.url(QStringLiteral("/digest")), {}, HttpBody::fileRange(path, 0, 8 << 20));
    ASSERT_TRUE(QFile::resize(path, 1 << 20));
    // A QCoro task starts running when it is called, not when it is awaited, so the file was open
    // before the resize. The event loop first turns here, which is why the cut has to come before
    // this call.
    const Outcome out = outcomeOf(std::move(sending));
    EXPECT_FALSE(out.response);
    // No kind means that captureOutcome caught something other than an HttpError, which is how a
    // fault in the local file is told apart from one on the network.
    EXPECT_FALSE(out.errorKind) << "a local failure, not the server's";
    EXPECT_TRUE(out.error.contains(QStringLiteral("ended before"))) << out.error.toStdString();
    EXPECT_EQ(client.inFlight(), 0);
}

// Reads `cutAfter` bytes of each connection, then drops it with unread data pending.
class CuttingServer {
public:
    // The listener and the port are set before the thread starts, so run() can read the descriptor
    // without a lock and url() is usable as soon as the constructor returns.
    explicit CuttingServer(qint64 cutAfter) : m_cutAfter(cutAfter) {
        m_listener = test::loopbackListener(8, &m_port);
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: the thread still polls the listener until it sees the flag, so the
    // descriptor may be closed only after the join. The 20 ms polls keep that wait short.
    ~CuttingServer() {
        m_stopping = true;
        m_thread.join();
        ::close(m_listener);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/upload").arg(m_port)); }
    int connections() const { return m_connections; }

private:
    // Serves one connection at a time; others wait in the listener's backlog. Closing a socket
    // that still holds unread bytes makes TCP reset the connection instead of ending it in order,
    // so the client meets the failure while it is still sending.
    void run() {
        while (!m_stopping) {
            pollfd p{m_listener, POLLIN, 0};
            // A short poll instead of a blocking accept lets the loop look at the stop flag again
            // when no client comes.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connections;
            qint64 got = 0;
            char chunk[1 << 16];
            // The limit is a minimum, and it counts request headers as well as body. One recv
            // takes up to 64 KiB, so with a limit of 1 MiB the loop may end with as much as 1 MiB
            // + 65535 bytes read.
            while (got < m_cutAfter && !m_stopping) {
                pollfd c{fd, POLLIN, 0};
                if (::poll(&c, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                // Zero means that the client closed its side and a negative value is an error;
                // either way nothing more will come.
                if (n <= 0)
                    break;
                got += n;
            }
            ::close(fd);
        }
    }

    qint64 m_cutAfter;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

TEST(HttpUpload, AServerThatHangsUpMidBodyIsANetworkError) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("source.bin"));
    test::writeRandomFile(path, 16 << 20, 5);
    // The cut falls after 1 MiB of a 16 MiB body, so most of the upload is still to come when the
    // connection drops.
    CuttingServer server(1 << 20);
    HttpClient client(quickOptions());
    const Outcome fromFile = outcomeOf(client.send("PUT", server.url(), {}, HttpBody::fileRange(path, 0, 16 << 20)));
    EXPECT_EQ(fromFile.errorKind, HttpError::Kind::Network) << fromFile.error.toStdString();
    EXPECT_EQ(fromFile.error, QStringLiteral("the server closed the connection (%1)").arg(server.url().toString()));
    const Outcome fromMemory =
        outcomeOf(client.send("POST", server.url(), {}, HttpBody::bytes(QByteArray(8 << 20, 'x'))));
    // The same server URL gives the same text, whichever method is used and whether the body comes
    // from a file or from memory.
    EXPECT_EQ(fromMemory.error, fromFile.error);
}

TEST(HttpUpload, AStalledUploadTimesOutAndAnAbortFromItsProgressEndsIt) {
    test::TestHttpServer server;
    std::atomic<bool> released{false};
    // Reads nothing of the body until the test ends.
    server.http().Put("/hold", [&](const httplib::Request &, httplib::Response &, const httplib::ContentReader &) {
        // httplib runs a handler that takes a ContentReader before it reads the body, so leaving
        // the reader unused keeps the bytes in the socket buffers until they fill and the upload
        // stalls. The 60 s cap frees the server thread if `released` is never set.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!released && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    });
    server.start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sparse.bin"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing sets the length without writing any data, so the file is quick to make, yet 256
        // MiB is far more than the loopback socket buffers can swallow.
        ASSERT_TRUE(f.resize(256 << 20));
    }
    const QUrl url = server.url(QStringLiteral("/hold"));
    {
        HttpClientOptions o = quickOptions();
        o.idleTimeout = 300ms;
        HttpClient client(o);
        // The server holds the body until the test ends: only the idle limit can end it.
        const Outcome out = outcomeOf(client.send("PUT", url, {}, HttpBody::fileRange(path, 0, 256 << 20)));
        EXPECT_EQ(out.errorKind, HttpError::Kind::Timeout) << out.error.toStdString();
        EXPECT_EQ(out.error, QStringLiteral("timed out: nothing sent or received for 300 ms (%1)").arg(url.toString()));
    }
    {
        // The caller gives up from inside its progress report; the client stays usable.
        HttpClient client(quickOptions());
        HttpRequestOptions request;
        qint64 sentWhenAborted = 0;
        request.onUploadProgress = [&](qint64 sent, qint64) {
            // Reports may still follow the abort, so the guard keeps the first count and calls
            // abortAll() once. The call comes from within the client's own progress callback,
            // which the client has to withstand.
            if (sentWhenAborted == 0) {
                sentWhenAborted = sent;
                client.abortAll();
            }
        };
        const Outcome out = outcomeOf(client.send("PUT", url, {}, HttpBody::fileRange(path, 0, 256 << 20), request));
        EXPECT_GT(sentWhenAborted, 0);
        EXPECT_EQ(out.errorKind, HttpError::Kind::Cancelled) << out.error.toStdString();
        EXPECT_EQ(client.inFlight(), 0);
        // Release comes before stop(), which joins the server: handlers left from either block may
        // still be sleeping and would hold up the join until their 60 s are over.
        released = true;
        server.stop();
    }
}

TEST(HttpUpload, CredentialsAnswerTheChallengeAndAreSentAheadOnceKnown) {
    test::TestHttpServer server;
    // The expected header is built independently of the client: name, colon and password in
    // base64. The space in the password shows that it is neither trimmed nor escaped.
    const std::string good = "Basic " + QByteArray("ann:pa ss").toBase64().toStdString();
    server.http().Put("/private", [&](const httplib::Request &request, httplib::Response &response) {
        if (request.get_header_value("Authorization") != good) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"files\"");
            response.set_content("who are you", "text/plain");
            return;
        }
        response.status = 201;
        response.set_header("X-Sha256", sha256(request.body.data(), request.body.size()).toStdString());
    });
    server.start();
    // The distinct tail makes a body that lost its end, or was resent from the wrong place, differ
    // in its digest, which a run of equal bytes would show only through its length.
    const QByteArray body = QByteArray(3 << 20, 'b') + "end";
    const QUrl url = server.url(QStringLiteral("/private"));
    HttpClientOptions o = quickOptions();
    o.username = QStringLiteral("ann");
    o.password = QStringLiteral("pa ss");
    // One client serves both rounds, because what it learns from the challenge in round 0 has to
    // carry over to round 1.
    HttpClient client(o);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Clearing the record makes seen.front() the first request of this round, not one left
        // from the round before.
        server.clearSeen();
        const Outcome out = outcomeOf(client.send("PUT", url, {}, HttpBody::bytes(body)));
        ASSERT_TRUE(out.response) << out.error.toStdString();
        EXPECT_EQ(out.response->status, 201);
        EXPECT_EQ(out.response->header("x-sha256"), sha256(body.constData(), body.size()));
        const auto seen = server.seen("PUT", "/private");
        ASSERT_FALSE(seen.empty());
        // The first request learns the scheme; the second sends it straight away.
        EXPECT_EQ(seen.front().header("Authorization"), round == 0 ? "<none>" : good);
    }
    // Refused credentials: the 401 is the answer, with its body.
    HttpClientOptions wrong = o;
    wrong.password = QStringLiteral("nope");
    // A new client starts without anything learned from the accepted credentials.
    HttpClient refused(wrong);
    const Outcome out = outcomeOf(refused.send("PUT", url, {}, HttpBody::bytes(body)));
    ASSERT_TRUE(out.response) << out.error.toStdString();
    EXPECT_EQ(out.response->status, 401);
    EXPECT_EQ(out.response->body, QByteArray("who are you"));
}

TEST(HttpUpload, HttpsBodiesAreVerifiedAndArriveIntact) {
    QTemporaryDir dir;
    const test::TestCertificates certs = test::makeTestCertificates(dir.path());
    if (!certs.ok)
        GTEST_SKIP() << certs.why.toStdString();
    const QByteArray body = test::writeRandomFile(dir.filePath(QStringLiteral("body.bin")), (5 << 20) + 3, 9);
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "signed by a trusted authority" : "self-signed");
        const QString cert = dir.filePath(trusted ? QStringLiteral("server.pem") : QStringLiteral("self.pem"));
        const QString key = dir.filePath(trusted ? QStringLiteral("server.key") : QStringLiteral("self.key"));
        httplib::SSLServer tls(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
        ASSERT_TRUE(tls.is_valid());
        digestRoute(tls);
        // The port is bound before the thread starts, so it is known here and can go into the URL.
        const int port = tls.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { tls.listen_after_bind(); });
        while (!tls.is_running())
            std::this_thread::sleep_for(2ms);

        HttpClientOptions o = quickOptions();
        // Both runs trust the same test authority. Only the server's certificate differs, so the
        // refusal in the second run comes from verification and not from different client
        // settings.
        o.extraCaCertificates = QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
        const QUrl url(QStringLiteral("https://127.0.0.1:%1/digest").arg(port));
        // Declared outside the block so that the result outlives the client, which is destroyed,
        // with its connections, before the server is stopped.
        Outcome out;
        {
            HttpClient client(o);
            out = outcomeOf(client.send("PUT", url, {},
                                        HttpBody::fileRange(dir.filePath(QStringLiteral("body.bin")), 0, body.size())));
        }
        tls.stop();
        // Joined before the checks below: a failed ASSERT returns from the test, and destroying a
        // std::thread that is still joinable would end the whole process.
        serving.join();
        if (trusted) {
            ASSERT_TRUE(out.response) << out.error.toStdString();
            EXPECT_EQ(out.response->header("x-sha256"), sha256(body.constData(), body.size()));
        } else {
            EXPECT_EQ(out.errorKind, HttpError::Kind::Network) << out.error.toStdString();
            EXPECT_TRUE(out.error.contains(QStringLiteral("certificate"), Qt::CaseInsensitive)) << out.error.toStdString();
        }
    }
}

} // namespace
