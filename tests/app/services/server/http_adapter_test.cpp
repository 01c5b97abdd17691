// The HTTP library behind our own values, on loopback: what reaches the service,
// early answers with and without "Expect: 100-continue", bodies nobody reads,
// streamed files, stops in the middle of a body, and ports in use.

#include "app/services/server/http_server_adapter.h"

#include "qt_printers.h"
#include "raw_http.h"
#include "test_files.h"

#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <vector>

using namespace mv;
using namespace mv::server;
using test::RawHttp;

namespace {

// Counts a body's bytes; `onEnd` hears how it ended.
class Counter : public http::BodyReceiver {
public:
    // `bytes` is a running total shared by several receivers and may be null, when only the
    // receiver's own count is wanted. It is not owned and must outlive the receiver.
    explicit Counter(std::atomic<qint64> *bytes, std::function<void(http::RequestBody::End, QString)> onEnd = {})
        : m_bytes(bytes), m_onEnd(std::move(onEnd)) {}
    bool take(QByteArrayView piece) override {
        // The own count goes into the answer; the shared total is atomic because the test thread
        // polls it while the body is still arriving.
        m_own += piece.size();
        if (m_bytes)
            *m_bytes += piece.size();
        return true;
    }
    http::Response finish(http::RequestBody::End end, const QString &cutReason) override {
        if (m_onEnd)
            m_onEnd(end, cutReason);
        // The byte count and the number of the end, so a test can read both from the answer: "3 0"
        // is three bytes of a body that arrived whole.
        return http::Response::text(200, QStringLiteral("%1 %2").arg(m_own).arg(int(end)));
    }

private:
    std::atomic<qint64> *m_bytes;
    std::function<void(http::RequestBody::End, QString)> m_onEnd;
    qint64 m_own = 0;
};

// Chooses its behaviour by path alone, so a test picks a case by the request it sends. The
// interface's methods are const, hence the mutable members for what is recorded; requests come in
// on several threads, hence the mutex and the atomics.
class ScriptedService : public http::Service {
public:
    QString filePath;
    mutable std::mutex mutex;
    mutable QStringList seen;
    mutable std::atomic<qint64> held{0};
    // A promise can be fulfilled once, so a test may let only one /hold request end; the fixture
    // makes a new service for each test.
    mutable std::promise<QString> holdEnded;
    mutable std::atomic<qint64> leftBytes{0}; // /left: bodies whose sender goes away
    mutable std::atomic<int> leftCut{0};

    http::Opening open(const http::Request &request) const override {
        {
            std::lock_guard lock(mutex);
            // Recorded before the path is acted on, so requests that end in a throw or a 404 are
            // seen too.
            seen << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        }
        if (request.path == QLatin1String("/throw"))
            throw std::runtime_error("secret-what-text");
        if (request.path == QLatin1String("/early"))
            return http::Opening::answered(http::Response::text(409, "early"));
        // No shared total: the count is read from the answer.
        if (request.path == QLatin1String("/count"))
            return http::Opening{std::nullopt, std::make_shared<Counter>(nullptr)};
        if (request.path == QLatin1String("/hold"))
            return http::Opening{std::nullopt,
                                 std::make_shared<Counter>(&held, [this](http::RequestBody::End end, QString reason) {
                                     // Passes the reason for the cut to the waiting test, or a
                                     // fixed text if the body ended in another way, so the
                                     // comparison there fails with a readable message.
                                     holdEnded.set_value(end == http::RequestBody::End::cut ? reason
                                                                                             : QStringLiteral("not cut"));
                                 })};
        if (request.path == QLatin1String("/left"))
            return http::Opening{std::nullopt,
                                 std::make_shared<Counter>(&leftBytes, [this](http::RequestBody::End end, QString) {
                                     if (end == http::RequestBody::End::cut)
                                         ++leftCut;
                                 })};
        if (request.path == QLatin1String("/file")) {
            const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CLOEXEC);
            http::Response answer;
            answer.contentType = "image/jpeg";
            answer.file = std::make_shared<http::FileSource>(fd, QFileInfo(filePath).size());
            return http::Opening::answered(answer);
        }
        // 2000 equal letters, which gzip shrinks to a small fraction.
        if (request.path == QLatin1String("/text"))
            return http::Opening::answered(http::Response::text(200, QString(2000, QLatin1Char('a'))));
        return http::Opening::answered(http::Response::text(404, "Route not found"));
    }

    // The text answers from the event thread; the rest on the workers.
    bool answersAtOnce(const http::Request &request) const override {
        return request.path == QLatin1String("/text") || request.path == QLatin1String("/early");
    }
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        // Set before the server listens, as the service reads it on the server's threads without a
        // lock.
        m_service->filePath = m_tmp.filePath("photo.jpg");
        m_file = test::writeRandomFile(m_service->filePath, 300000, 7);
        // Port 0 lets the system choose a free port, which listen returns; tests running side by
        // side do not collide.
        m_port = quint16(m_adapter.listen("127.0.0.1", 0));
        ASSERT_GT(m_port, 0);
    }

    static QByteArray post(const QByteArray &path, qint64 length, const QByteArray &extra = {}) {
        // Builds the head alone; the caller appends the body, or as much of it as the case needs.
        // Each header in `extra` must bring its own line end, because the last one here is the
        // empty line that closes the head.
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(length) + "\r\n" +
               extra + "\r\n";
    }

    QTemporaryDir m_tmp;
    QByteArray m_file;
    std::shared_ptr<ScriptedService> m_service = std::make_shared<ScriptedService>();
    // Declared after the service it is built from and the folder the files lie in, so it is also
    // destroyed before them.
    HttpServerAdapter m_adapter{m_service};
    quint16 m_port = 0;
};

TEST_F(AdapterTest, AThrowingServiceAnswers500WithoutItsText) {
    RawHttp http(m_port);
    http.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::optional<test::RawAnswer> answer = http.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "Internal Server Error");
    // The headers are searched as well, since an exception's text could leave that way while the
    // body looks right.
    for (const auto &[name, value] : answer->headers)
        EXPECT_FALSE(value.contains("secret-what-text")) << name.toStdString();
}

TEST_F(AdapterTest, AnUnreadBodyIsDroppedSoTheConnectionGoesOn) {
    RawHttp http(m_port);
    // The whole mebibyte is sent although the service answers without a receiver. The server has
    // to drop exactly that many bytes: what it left over would be parsed as the start of the next
    // request.
    http.send(post("/early", 1 << 20) + QByteArray(1 << 20, 'x'));
    const std::optional<test::RawAnswer> early = http.read();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(early->body, "early");
    http.send(post("/count", 3) + "abc");
    const std::optional<test::RawAnswer> next = http.read();
    ASSERT_TRUE(next) << "the body of the first request was read as a second request";
    EXPECT_EQ(next->body, "3 0");
}

TEST_F(AdapterTest, ExpectContinueGetsTheEarlyAnswerInsteadOfTheGoAhead) {
    {
        RawHttp http(m_port);
        // Only the head is sent. The client holds its body back until it hears 100, so the 409 has
        // to come without a byte of body arriving.
        http.send(post("/early", 1 << 20, "Expect: 100-continue\r\n"));
        const std::optional<test::RawAnswer> answer = http.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 409);
        // After a final answer the client may send its body or leave it out, and the server cannot
        // tell which, so the connection is not used again.
        EXPECT_EQ(answer->header("Connection"), "close");
        EXPECT_TRUE(http.closedByServer());
    }
    RawHttp http(m_port);
    http.send(post("/count", 5, "Expect: 100-continue\r\n"));
    const std::optional<test::RawAnswer> goAhead = http.read();
    ASSERT_TRUE(goAhead);
    // The go-ahead is read as an answer of its own before the body is sent; the real answer
    // follows once the five bytes are in.
    EXPECT_EQ(goAhead->status, 100);
    http.send("12345");
    EXPECT_EQ(http.read()->body, "5 0");
}

TEST_F(AdapterTest, BodiesByLengthByChunksOrNone) {
    RawHttp http(m_port);
    // Without a length or chunks there is no body: nothing waits for the sender to hang up,
    // which would leave the answer to the idle limit (30 s); half of that is the bound.
    http.send("POST /count HTTP/1.1\r\nHost: t\r\n\r\n");
    // The arguments are whether the answer is to a HEAD request and how many milliseconds to wait.
    const std::optional<test::RawAnswer> none = http.read(false, 15000);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, "0 0");
    // Chunks of 4 and 3 bytes make 7; the chunk of size 0 ends the body. It goes over the same
    // connection, so the request before it must have been read to its exact end.
    http.send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
    EXPECT_EQ(http.read()->body, "7 0");

}

TEST_F(AdapterTest, EveryMethodReachesTheService) {
    RawHttp http(m_port);
    http.send("OPTIONS /x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(http.read()->body, "Route not found");
    // The 404 leaves the four bytes of body unread; they must be dropped before the DELETE that
    // follows on this connection.
    http.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(http.read()->status, 404);
    http.send("DELETE /x HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(http.read()->status, 404);
    // The service gets the path decoded and without its query: %0A becomes a line break and %2F a
    // slash.
    http.send("GET /a%0Ab%2Fc?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(http.read()->status, 404);
    std::lock_guard lock(m_service->mutex);
    EXPECT_EQ(m_service->seen, (QStringList{"OPTIONS /x", "PUT /x", "DELETE /x", "GET /a\nb/c"}));
}

TEST_F(AdapterTest, FilesStreamWithRangesAndHead) {
    RawHttp http(m_port);
    http.send("GET /file HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n");
    const std::optional<test::RawAnswer> whole = http.read();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(whole->header("Content-Length"), "300000");
    // The client offers gzip, yet the file goes out as it is, with its own length and bytes.
    EXPECT_FALSE(whole->header("Content-Encoding"));
    EXPECT_EQ(whole->body, m_file);

    http.send("GET /file HTTP/1.1\r\nHost: t\r\nRange: bytes=100-199\r\n\r\n");
    const std::optional<test::RawAnswer> part = http.read();
    EXPECT_EQ(part->status, 206);
    // Both ends of a byte range are included, so 100-199 is 100 bytes from offset 100.
    EXPECT_EQ(part->body, m_file.mid(100, 100));

    http.send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n");
    // The reader has to be told: the answer carries a Content-Length of 300000 with no bytes
    // behind it, and it would wait for them.
    const std::optional<test::RawAnswer> head = http.read(/*head=*/true);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "300000");
    // Asked on the same connection, so any file bytes wrongly sent after the HEAD answer would be
    // read here in place of this one.
    http.send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(http.read()->body, "0 0") << "HEAD sent no body";
}

TEST_F(AdapterTest, TextIsGzippedForClientsThatAlsoTakeBrotli) {
    RawHttp http(m_port);
    // Brotli has the higher weight, 1 by default against 0.5, and gzip must still be chosen rather
    // than no compression at all.
    http.send("GET /text HTTP/1.1\r\nHost: t\r\nAccept-Encoding: br, gzip;q=0.5\r\n\r\n");
    const std::optional<test::RawAnswer> answer = http.read();
    EXPECT_EQ(answer->header("Content-Encoding"), "gzip");
    EXPECT_LT(answer->body.size(), 2000);
}

TEST_F(AdapterTest, StopCutsABodyInTransfer) {
    RawHttp http(m_port);
    // Ten mebibytes are announced and one is sent, which leaves the body in the middle of its
    // transfer.
    http.send(post("/hold", 10 << 20) + QByteArray(1 << 20, 'x'));
    // The stop must come after the first part was taken; otherwise it could meet a request that
    // has not reached its body yet.
    for (QDeadlineTimer taken(std::chrono::seconds(60)); m_service->held < (1 << 20) && !taken.hasExpired();)
        QThread::msleep(10);
    ASSERT_EQ(m_service->held, 1 << 20);

    m_adapter.stop();
    http.send(QByteArray(64 * 1024, 'y')); // the next piece meets the stop
    // Taking the future after the body may already have ended is fine: the promise keeps its value
    // until it is asked for.
    std::future<QString> ended = m_service->holdEnded.get_future();
    // Half the idle limit (30 s), which would end a body the stop left waiting.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(ended.get(), "the server was stopped");
    // join runs on another thread so that the test can put a limit on the wait for it.
    auto joined = std::async(std::launch::async, [this] { m_adapter.join(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    RawHttp after(m_port);
    EXPECT_FALSE(after.connected()) << "the listener is closed";
}

// A sender that sends its last bytes and goes away at once: the end of the stream
// comes in with those bytes, and the body is cut then, not at the idle limit.
TEST_F(AdapterTest, ASenderGoneRightAfterItsLastBytesCutsTheBodyAtOnce) {
    constexpr int kSenders = 24;
    constexpr qint64 kPiece = 1000;
    std::vector<std::unique_ptr<RawHttp>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<RawHttp>(m_port));
        // Each sender announces a mebibyte and sends 1000 bytes, so the shared total has to reach
        // 24 x 1000 = 24'000 before the next step.
        senders.back()->send(post("/left", 1 << 20) + QByteArray(kPiece, 'x'));
    }
    // Every request is under way with its first piece taken: the connections wait
    // on the network, none set aside.
    for (QDeadlineTimer taken(std::chrono::seconds(60)); m_service->leftBytes < kSenders * kPiece && !taken.hasExpired();)
        QThread::msleep(10);
    ASSERT_EQ(m_service->leftBytes, kSenders * kPiece);
    for (auto &sender : senders) {
        sender->send(QByteArray(kPiece, 'y'));
        sender->close();
    }
    // Well inside the idle limit (30 s), which would end a request the server lost sight of.
    for (QDeadlineTimer cut(std::chrono::seconds(15)); m_service->leftCut < kSenders && !cut.hasExpired();)
        QThread::msleep(10);
    EXPECT_EQ(m_service->leftCut, kSenders);
    // 48'000 bytes: the last piece of each sender is still handed over before its body is cut. The
    // total is final by now, because a receiver takes its bytes before it is told of the end.
    EXPECT_EQ(m_service->leftBytes, 2 * kSenders * kPiece);
}

TEST_F(AdapterTest, APortInUseIsRefused) {
    // A second adapter over the same service; the fixture's adapter already listens on the port.
    HttpServerAdapter second(m_service);
    try {
        second.listen("127.0.0.1", m_port);
        FAIL() << "two servers on one port";
    } catch (const BindError &e) {
        EXPECT_STREQ(e.what(), "Address already in use");
        // The system's error number travels with the exception, so a caller can tell a taken port
        // from other failures without comparing texts.
        EXPECT_EQ(e.osCode(), EADDRINUSE);
    }
}

} // namespace
