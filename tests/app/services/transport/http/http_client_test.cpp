#include "app/core/errors.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/url_text.h"

#include "../http_test_server.h"
#include "../test_files.h"
#include "http_outcome.h"
#include "mv_test/async.h"
#include "test_certificates.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mv;
using namespace std::chrono_literals;

namespace {

using Outcome = test::HttpOutcome;

QCoro::Task<> capture(QCoro::Task<HttpResponse> task, Outcome *out, const QElapsedTimer *clock) {
    return test::captureOutcome(std::move(task), out, clock);
}

// What a request threw; empty when it answered.
struct Thrown {
    std::optional<HttpError::Kind> kind;
    QString text;
};

Thrown thrown(QCoro::Task<HttpResponse> task, std::optional<HttpResponse> *response = nullptr) {
    try {
        HttpResponse answer = test::runSync(std::move(task));
        if (response)
            *response = std::move(answer);
        return {};
    } catch (const HttpError &e) {
        return {e.kind(), QString::fromUtf8(e.what())};
    } catch (const std::exception &e) {
        return {std::nullopt, QString::fromUtf8(e.what())};
    }
}

// A loopback port on which nothing listens.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

QByteArray patterned(qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xff);
    return data;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto &http = server.http();
        http.Post("/echo", [](const httplib::Request &request, httplib::Response &response) {
            response.set_header("X-Got-Length", request.get_header_value("Content-Length"));
            response.set_content(request.body, "application/octet-stream");
        });
        http.Get(R"(/status/(\d+))", [](const httplib::Request &request, httplib::Response &response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("status body " + std::string(request.matches[1]), "text/plain");
        });
        http.Get("/redirect", [](const httplib::Request &, httplib::Response &response) {
            response.status = 302;
            response.set_header("Location", "/elsewhere");
        });
        http.Get("/mixed", [](const httplib::Request &, httplib::Response &response) {
            response.set_header("X-Mixed-Case", "yes");
            response.set_content("ok", "text/plain");
        });
        http.Get("/big", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(big.size(), "application/octet-stream",
                                          [this](size_t offset, size_t length, httplib::DataSink &sink) {
                                              sink.write(big.constData() + offset, std::min<size_t>(length, 1 << 16));
                                              return true;
                                          });
        });
        // Headers, then silence until the test ends.
        http.Get("/silent", [this](const httplib::Request &, httplib::Response &response) {
            response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink &) {
                waitForRelease();
                return false;
            });
        });
        // Takes the body, then trickles: far inside a 1 s idle limit even on a busy machine.
        http.Post("/trickle",
                  [](const httplib::Request &, httplib::Response &response) { test::answerTrickle(response); });
        http.Get("/trickle",
                 [](const httplib::Request &, httplib::Response &response) { test::answerTrickle(response); });
        http.Get("/quick", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("quick", "text/plain");
        });
        // Reads nothing of the body until the test ends.
        http.Post("/hold", [this](const httplib::Request &, httplib::Response &, const httplib::ContentReader &) {
            waitForRelease();
        });
        server.start();
    }

    void TearDown() override {
        released = true;
        server.stop();
    }

    // Until the test ends; a minute at most, so that a test that never ends frees its server.
    void waitForRelease() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!released && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    }

    HttpClientOptions options(std::optional<int> throwFrom = std::nullopt) {
        HttpClientOptions o;
        o.throwFromStatus = throwFrom;
        o.connectTimeout = 5s;
        o.idleTimeout = 5s;
        return o;
    }

    QTemporaryDir dir;
    test::TestHttpServer server;
    std::atomic<bool> released{false};
    const QByteArray big = patterned(20 << 20);
};

struct RangeCase {
    const char *name;
    qint64 fileSize;
    qint64 offset;
    qint64 length; // -1: to the end of the file
};

TEST_F(HttpClientTest, FileRangesArriveByteExactWithTheirLength) {
    const RangeCase cases[] = {
        {"empty", 4096, 0, 0},
        {"from an offset", 1 << 20, 12345, 100000},
        {"to the end", 1 << 20, 700001, -1},
        {"whole", 300000, 0, -1},
    };
    HttpClient client(options());
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromUtf8(c.name));
        const QByteArray data = test::writeRandomFile(path, c.fileSize, 7);
        const qint64 length = c.length < 0 ? c.fileSize - c.offset : c.length;
        std::vector<std::pair<qint64, qint64>> progress;
        HttpRequestOptions request;
        request.onUploadProgress = [&](qint64 sent, qint64 total) { progress.emplace_back(sent, total); };
        const HttpResponse response = test::runSync(
            client.send("POST", server.url(QStringLiteral("/echo")), {{"Content-Type", "image/jpeg"}},
                        HttpBody::fileRange(path, c.offset, length), request));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("x-got-length"), QByteArray::number(length));
        EXPECT_TRUE(response.body == data.mid(c.offset, length)) << "body differs";
        if (length > 0) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), std::make_pair(length, length));
            for (size_t i = 1; i < progress.size(); ++i)
                EXPECT_GE(progress[i].first, progress[i - 1].first);
        }
    }
}

struct AnswerCase {
    const char *name;
    QString path;
    std::optional<int> throwFrom;
    int status;                               // expected, when answered
    std::optional<HttpError::Kind> errorKind; // expected, when thrown
    const char *header;                       // a header that must be there (lower case)
    const char *headerValue;
};

TEST_F(HttpClientTest, AnswersAndTheStatusesThatThrow) {
    const AnswerCase cases[] = {
        {"404 answered", "/status/404", 500, 404, {}, "content-type", "text/plain"},
        {"400 answered", "/status/400", 500, 400, {}, nullptr, nullptr},
        {"503 thrown when set", "/status/503", 500, 0, HttpError::Kind::Status, nullptr, nullptr},
        {"503 answered otherwise", "/status/503", {}, 503, {}, nullptr, nullptr},
        {"302 answered, not followed", "/redirect", 500, 302, {}, "location", "/elsewhere"},
        {"header names in lower case", "/mixed", {}, 200, {}, "x-mixed-case", "yes"},
        {"20 MiB refused in memory", "/big", {}, 0, HttpError::Kind::TooLarge, nullptr, nullptr},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(options(c.throwFrom));
        std::optional<HttpResponse> response;
        const Thrown error = thrown(client.send("GET", server.url(c.path)), &response);
        if (c.errorKind) {
            EXPECT_EQ(error.kind, c.errorKind) << error.text.toStdString();
            EXPECT_TRUE(error.text.contains(server.url(c.path).toString())) << error.text.toStdString();
            continue;
        }
        ASSERT_TRUE(response) << error.text.toStdString();
        EXPECT_EQ(response->status, c.status);
        if (c.header) {
            EXPECT_EQ(response->header(c.header), QByteArray(c.headerValue));
        }
    }
    // The thrown status carries the start of the body.
    HttpClient client(options(500));
    try {
        test::runSync(client.send("GET", server.url(QStringLiteral("/status/503"))));
        ADD_FAILURE() << "503 answered";
    } catch (const HttpError &e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_EQ(e.bodyExcerpt(), QStringLiteral("status body 503"));
    }
}

TEST_F(HttpClientTest, AHeadAnswerEndsAtItsHeaders) {
    // Its Content-Length announces a body that never comes, and the server keeps the
    // connection open far past the client's idle limit: a client that waited for the
    // body, or for the server to hang up, would end in a time-out instead.
    test::TestHttpServer lingering;
    lingering.http().set_keep_alive_timeout(60);
    lingering.http().Get("/big", [this](const httplib::Request &, httplib::Response &response) {
        response.set_content_provider(big.size(), "application/octet-stream",
                                      [this](size_t offset, size_t length, httplib::DataSink &sink) {
                                          sink.write(big.constData() + offset, std::min<size_t>(length, 1 << 16));
                                          return true;
                                      });
    });
    lingering.start();
    HttpClientOptions o = options();
    o.idleTimeout = 2s;
    // Gone before the server: it hangs up the kept connection, which the server waits on.
    HttpClient client(o);
    std::optional<HttpResponse> response;
    const Thrown error = thrown(client.send("HEAD", lingering.url(QStringLiteral("/big"))), &response);
    ASSERT_TRUE(response) << error.text.toStdString();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-length"), QByteArray::number(big.size()));
    EXPECT_TRUE(response->body.isEmpty());
}

TEST_F(HttpClientTest, ALargeBodyGoesWholeToAFile) {
    HttpClient client(options());
    const QString file = dir.filePath(QStringLiteral("big.bin"));
    qint64 lastReceived = 0;
    HttpRequestOptions request;
    request.onDownloadProgress = [&](qint64 received, qint64) { lastReceived = received; };
    const HttpResponse response =
        test::runSync(client.download("GET", server.url(QStringLiteral("/big")), {}, file, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_EQ(lastReceived, big.size());
    EXPECT_TRUE(test::readFile(file) == big);

    // An answer that is not a success keeps its body and leaves the file alone.
    const QString other = dir.filePath(QStringLiteral("missing.bin"));
    const HttpResponse missing =
        test::runSync(client.download("GET", server.url(QStringLiteral("/status/404")), {}, other));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, QByteArray("status body 404"));
    EXPECT_FALSE(QFile::exists(other));
}

TEST_F(HttpClientTest, ErrorTextsShowNoUserInfo) {
    HttpClient client(options());
    const int port = closedPort();
    const QUrl url(QStringLiteral("http://u:secret@127.0.0.1:%1/path?token=abc").arg(port));
    const Thrown error = thrown(client.send("GET", url));
    EXPECT_EQ(error.kind, HttpError::Kind::Network);
    EXPECT_EQ(error.text, QStringLiteral("connection refused (http://127.0.0.1:%1/path)").arg(port));
}

TEST_F(HttpClientTest, SilenceAfterTheHeadersIsAnIdleTimeOut) {
    HttpClientOptions o = options();
    o.idleTimeout = 300ms;
    HttpClient client(o);
    QElapsedTimer clock;
    clock.start();
    const Thrown error = thrown(client.send("GET", server.url(QStringLiteral("/silent"))));
    // The server stays silent until the test ends: only the idle limit can end it.
    EXPECT_EQ(error.kind, HttpError::Kind::Timeout);
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("timed out: nothing sent or received for 300 ms")))
        << error.text.toStdString();
    EXPECT_GE(clock.elapsed(), 250); // the limit waited its time (a coarse timer may fire a little early)
}

TEST_F(HttpClientTest, AListenerThatNeverAcceptsIsAConnectTimeOut) {
    // Backlog 0 holds one connection; the next SYN is dropped, so connecting hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    HttpClientOptions o = options();
    o.connectTimeout = 300ms;
    o.idleTimeout = 0ms;
    HttpClient client(o);
    const Thrown error =
        thrown(client.send("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(addr.sin_port)))));
    ::close(filler);
    ::close(listener);
    EXPECT_EQ(error.kind, HttpError::Kind::Timeout);
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("timed out connecting (300 ms)"))) << error.text.toStdString();
    EXPECT_FALSE(error.text.contains(QStringLiteral("canceled"), Qt::CaseInsensitive));
}

TEST_F(HttpClientTest, RequestsQueuedBehindSixSlowOnesDoNotTimeOut) {
    HttpClientOptions o = options();
    o.connectTimeout = 1s;
    o.idleTimeout = 1s;
    HttpClient client(o);
    QElapsedTimer clock;
    clock.start();
    const QString file = dir.filePath(QStringLiteral("upload.bin"));
    test::writeRandomFile(file, 256 << 10);
    std::vector<Outcome> outcomes(7);
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(capture(client.send("POST", server.url(QStringLiteral("/trickle")), {},
                                            HttpBody::fileRange(file, 0, 256 << 10)),
                                &outcomes[i], &clock));
    }
    tasks.push_back(capture(client.send("GET", server.url(QStringLiteral("/quick"))), &outcomes[6], &clock));
    EXPECT_EQ(client.inFlight(), 6);
    EXPECT_EQ(client.waiting(), 1);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.done; }); }, 20s));
    for (const Outcome &outcome : outcomes) {
        ASSERT_TRUE(outcome.response) << outcome.error.toStdString();
        EXPECT_EQ(outcome.response->status, 200);
    }
    EXPECT_EQ(outcomes[0].response->body, QByteArray(30, 'x'));
    EXPECT_EQ(outcomes[6].response->body, QByteArray("quick"));
    // The seventh waited for a slot, well past its own time-outs.
    EXPECT_GE(outcomes[6].endedAtMs, 2500);
}

TEST_F(HttpClientTest, ADeadlineBoundsTheWholeAnswer) {
    HttpClient client(options());
    HttpRequestOptions bounded;
    bounded.deadline = 1s;
    QElapsedTimer clock;
    clock.start();
    const Thrown error = thrown(client.send("GET", server.url(QStringLiteral("/trickle")), {}, {}, bounded));
    EXPECT_EQ(error.kind, HttpError::Kind::Timeout);
    // The answer would have come whole after 3 s, and bytes kept coming, so no idle
    // limit fired: only the deadline could have ended it.
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("timed out: no whole answer within 1 s"))) << error.text.toStdString();
    EXPECT_GE(clock.elapsed(), 900);

    std::optional<HttpResponse> quick;
    EXPECT_FALSE(thrown(client.send("GET", server.url(QStringLiteral("/quick")), {}, {}, bounded), &quick).kind);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, QByteArray("quick"));
}

TEST_F(HttpClientTest, AnAbortEndsItsRequestAlone) {
    // The other request outlives the test's steps by far, however slow the machine.
    HttpClientOptions o = options();
    o.idleTimeout = 60s;
    HttpClient client(o);
    QElapsedTimer clock;
    clock.start();
    HttpRequestOptions first;
    first.abort = std::make_shared<HttpRequestAbort>();
    Outcome aborted;
    Outcome other;
    QCoro::Task<> a = capture(client.send("GET", server.url(QStringLiteral("/silent")), {}, {}, first), &aborted, &clock);
    QCoro::Task<> b = capture(client.send("GET", server.url(QStringLiteral("/silent"))), &other, &clock);
    ASSERT_TRUE(test::processEventsUntil([&] { return server.seen("GET", "/silent").size() == 2; }));
    first.abort->abort();
    ASSERT_TRUE(test::processEventsUntil([&] { return aborted.done; }));
    EXPECT_EQ(aborted.errorKind, HttpError::Kind::Cancelled);
    test::drainEvents();
    EXPECT_FALSE(other.done);
    EXPECT_EQ(client.inFlight(), 1);
    std::optional<HttpResponse> quick;
    EXPECT_FALSE(thrown(client.send("GET", server.url(QStringLiteral("/quick"))), &quick).kind);
    EXPECT_EQ(quick->body, QByteArray("quick"));

    // Aborted before it is sent: it ends at once and reaches no server.
    HttpRequestOptions early;
    early.abort = std::make_shared<HttpRequestAbort>();
    early.abort->abort();
    EXPECT_EQ(thrown(client.send("GET", server.url(QStringLiteral("/quick")), {}, {}, early)).kind,
              HttpError::Kind::Cancelled);
    EXPECT_EQ(server.seen("GET", "/quick").size(), 1u);
    EXPECT_EQ(client.inFlight(), 1);
    EXPECT_EQ(client.waiting(), 0);
    client.abortAll();
    ASSERT_TRUE(test::processEventsUntil([&] { return other.done; }));
}

TEST_F(HttpClientTest, ABodyStreamedToTheCallerArrivesInOrder) {
    HttpClient client(options());
    QByteArray received;
    int chunks = 0;
    std::optional<HttpResponse> head;
    HttpRequestOptions streamed;
    streamed.onBodyChunk = [&](const HttpResponse &h, QByteArrayView chunk) {
        head = h;
        received += chunk;
        ++chunks;
    };
    std::optional<HttpResponse> answer;
    ASSERT_FALSE(thrown(client.send("GET", server.url(QStringLiteral("/big")), {}, {}, streamed), &answer).kind);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.isEmpty());
    EXPECT_TRUE(received == big);
    EXPECT_GT(chunks, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), QByteArray::number(big.size()));

    // Not a 2xx answer: its body is kept for the caller's error.
    received.clear();
    ASSERT_FALSE(thrown(client.send("GET", server.url(QStringLiteral("/status/404")), {}, {}, streamed), &answer).kind);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, QByteArray("status body 404"));
    EXPECT_TRUE(received.isEmpty());

    // A chunk the caller refuses ends the request with the caller's error.
    HttpRequestOptions refusing;
    int calls = 0;
    refusing.onBodyChunk = [&](const HttpResponse &, QByteArrayView) {
        ++calls;
        throw FileSystemError(QStringLiteral("Disk full"), QStringLiteral("/x"), ENOSPC);
    };
    const Thrown error = thrown(client.send("GET", server.url(QStringLiteral("/big")), {}, {}, refusing));
    EXPECT_FALSE(error.kind);
    EXPECT_TRUE(error.text.contains(QStringLiteral("Disk full"))) << error.text.toStdString();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(client.inFlight(), 0);
}

TEST_F(HttpClientTest, AbortAllEndsEveryUploadAtOnce) {
    // No upload can end by itself while the test runs, however slow the machine.
    HttpClientOptions o = options();
    o.idleTimeout = 120s;
    HttpClient client(o);
    const QString file = dir.filePath(QStringLiteral("sparse.bin"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(64 << 20));
    }
    std::vector<Outcome> outcomes(6);
    std::vector<QCoro::Task<>> tasks;
    std::vector<qint64> sent(6, 0);
    for (int i = 0; i < 6; ++i) {
        HttpRequestOptions request;
        request.onUploadProgress = [&sent, i](qint64 s, qint64) { sent[i] = s; };
        tasks.push_back(capture(client.send("POST", server.url(QStringLiteral("/hold")), {},
                                            HttpBody::fileRange(file, 0, 64 << 20), request),
                                &outcomes[i], nullptr));
    }
    const auto ended = [&] {
        return std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.done; });
    };
    ASSERT_TRUE(test::processEventsUntil([&] { return std::all_of(sent.begin(), sent.end(), [](qint64 s) { return s > 0; }); }));
    // The server reads none of the bodies until the test ends: nothing ends by itself.
    ASSERT_EQ(ended(), 0);
    client.abortAll();
    // Every slot is free when the call returns, and every upload has ended before an
    // event posted right after it runs: no upload waits on its connection or the server.
    EXPECT_EQ(client.inFlight(), 0);
    std::optional<long> endedByNextEvent;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { endedByNextEvent = ended(); }, Qt::QueuedConnection);
    ASSERT_TRUE(test::processEventsUntil([&] { return endedByNextEvent && ended() == 6; }, 60s));
    EXPECT_EQ(*endedByNextEvent, 6);
    for (const Outcome &outcome : outcomes) {
        EXPECT_FALSE(outcome.response);
        EXPECT_EQ(outcome.errorKind, HttpError::Kind::Cancelled) << outcome.error.toStdString();
        EXPECT_TRUE(outcome.error.startsWith(QStringLiteral("cancelled"))) << outcome.error.toStdString();
    }
    EXPECT_EQ(client.inFlight(), 0);

    // Closed: later requests end the same way, without reaching the server.
    client.close();
    const Thrown later = thrown(client.send("GET", server.url(QStringLiteral("/quick"))));
    EXPECT_EQ(later.kind, HttpError::Kind::Cancelled);
    // A request from another client reaches the server after anything the closed one sent.
    HttpClient other(options());
    EXPECT_FALSE(thrown(other.send("GET", server.url(QStringLiteral("/status/204")))).kind);
    EXPECT_TRUE(server.seen("GET", "/quick").empty());
}

// openssl s_server in its own process group, on a certificate made for the test. It
// answers GET /ok with the file "ok" of `dir`, a whole HTTP answer: in -www mode it
// answers without a length and never closes the connection for Qt to see the end.
class TlsServer {
public:
    explicit TlsServer(const QString &dir, const QString &cert, const QString &key) {
        m_process.setWorkingDirectory(dir);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setChildProcessModifier([] { ::setsid(); });
        m_process.start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-accept"),
                                                    QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"), cert,
                                                    QStringLiteral("-key"), key, QStringLiteral("-HTTP")});
        QByteArray out;
        const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
        // A minute at most: a hang bound, however busy the machine.
        for (int i = 0; i < 600 && m_port == 0 && m_process.state() != QProcess::NotRunning; ++i) {
            m_process.waitForReadyRead(100);
            out += m_process.readAll();
            if (const auto match = accept.match(QString::fromUtf8(out)); match.hasMatch())
                m_port = match.captured(1).toInt();
        }
    }
    ~TlsServer() {
        if (m_process.processId() > 0)
            ::kill(-static_cast<pid_t>(m_process.processId()), SIGTERM);
        m_process.waitForFinished(3000);
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

TEST(HttpClientTls, CertificatesAreVerified) {
    QTemporaryDir dir;
    const QString d = dir.path();
    const test::TestCertificates certs = test::makeTestCertificates(d);
    if (!certs.ok)
        GTEST_SKIP() << certs.why.toStdString();
    QFile answer(dir.filePath(QStringLiteral("ok")));
    ASSERT_TRUE(answer.open(QIODevice::WriteOnly));
    answer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    answer.close();
    HttpClientOptions plain;
    plain.connectTimeout = 10s;
    plain.idleTimeout = 10s;
    {
        TlsServer selfSigned(d, QStringLiteral("self.pem"), QStringLiteral("self.key"));
        ASSERT_GT(selfSigned.port(), 0);
        HttpClient client(plain);
        const Thrown error =
            thrown(client.send("GET", QUrl(QStringLiteral("https://127.0.0.1:%1/ok").arg(selfSigned.port()))));
        EXPECT_EQ(error.kind, HttpError::Kind::Network);
        EXPECT_TRUE(error.text.contains(QStringLiteral("certificate"), Qt::CaseInsensitive)) << error.text.toStdString();
    }
    {
        TlsServer signedByCa(d, QStringLiteral("server.pem"), QStringLiteral("server.key"));
        ASSERT_GT(signedByCa.port(), 0);
        const QUrl url(QStringLiteral("https://127.0.0.1:%1/ok").arg(signedByCa.port()));
        HttpClient untrusting(plain);
        EXPECT_EQ(thrown(untrusting.send("GET", url)).kind, HttpError::Kind::Network);
        HttpClientOptions trusting = plain;
        trusting.extraCaCertificates = QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
        ASSERT_EQ(trusting.extraCaCertificates.size(), 1);
        HttpClient client(trusting);
        std::optional<HttpResponse> response;
        const Thrown error = thrown(client.send("GET", url), &response);
        ASSERT_TRUE(response) << error.text.toStdString();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, QByteArray("ok"));
    }
}

TEST(UrlText, SegmentsAreEncodedAndHrefsDecoded) {
    const struct {
        QString path;
        QByteArray encoded;
    } cases[] = {
        {QStringLiteral("/2024/IMG (2).jpg"), "/2024/IMG%20%282%29.jpg"},
        {QStringLiteral("/a#b.jpg"), "/a%23b.jpg"},
        {QStringLiteral("/50%.jpg"), "/50%25.jpg"},
        {QStringLiteral("/q?.jpg"), "/q%3F.jpg"},
        {QStringLiteral("/Été.jpg"), "/%C3%89t%C3%A9.jpg"},
        {QStringLiteral("/Photos/"), "/Photos/"},
    };
    const QUrl base(QStringLiteral("https://dav.example:8443/remote.php/dav"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(encodePath(c.path), c.encoded);
        const QUrl url = appendPath(base, c.path);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.toEncoded(), "https://dav.example:8443/remote.php/dav" + c.encoded);
        EXPECT_EQ(decodeHrefPath(QString::fromLatin1(url.toEncoded())), QStringLiteral("/remote.php/dav") + c.path);
        EXPECT_EQ(decodeHrefPath(QString::fromLatin1("/remote.php/dav" + c.encoded)),
                  QStringLiteral("/remote.php/dav") + c.path);
    }
    EXPECT_EQ(cleanUrl(QUrl(QStringLiteral("https://u:p@h:1/x/y?q=1#f"))), QStringLiteral("https://h:1/x/y"));
}

} // namespace

namespace {

TEST(FileRangeDevice, ReadsItsRangeAndFailsOnAFileThatShrank) {
    // Small reads come from its block, large ones straight from the file.
    for (const qint64 readSize : {qint64(16384), qint64(512 << 10)}) {
        SCOPED_TRACE(readSize);
        QTemporaryDir dir;
        // A "%2" in the name must reach the error texts as it stands.
        const QString path = dir.filePath(QStringLiteral("f %2.bin"));
        const QByteArray data = test::writeRandomFile(path, 3 << 20, 11);
        FileRangeDevice device(path, 1000, (2 << 20) + 5);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        EXPECT_EQ(device.size(), (2 << 20) + 5);
        QByteArray first = device.read(readSize);
        EXPECT_EQ(first, data.mid(1000, readSize));
        // Rewound, as for a second send.
        ASSERT_TRUE(device.reset());
        QByteArray all;
        while (!device.atEnd())
            all += device.read(readSize);
        EXPECT_TRUE(all == data.mid(1000, (2 << 20) + 5));

        // Shorter than the range: refused at open, and a read past the new end fails.
        FileRangeDevice tooLong(path, 2 << 20, 2 << 20);
        EXPECT_FALSE(tooLong.open(QIODevice::ReadOnly));
        EXPECT_TRUE(tooLong.errorString().startsWith(path + QStringLiteral(" holds fewer than 4194304 bytes")))
            << tooLong.errorString().toStdString();
        ASSERT_TRUE(device.reset());
        ASSERT_TRUE(QFile::resize(path, 1 << 20));
        while (device.read(readSize).size() > 0) {
        }
        EXPECT_TRUE(device.readFailed());
        EXPECT_TRUE(device.errorString().startsWith(path + QStringLiteral(" ended before")))
            << device.errorString().toStdString();
    }
}

} // namespace
