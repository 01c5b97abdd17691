// The adapter against clients that trickle: header blocks and bodies sent a few
// bytes at a time, and enough such connections from several addresses to take
// every slot while another client needs an answer.

#include "app/services/server/http_server_adapter.h"

#include "app/core/unique_fd.h"
#include "mv_test/connect_from.h"
#include "raw_http.h"
#include "slow_flood.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace mv;
using namespace mv::server;
using test::RawHttp;

namespace {

class Sink : public http::BodyReceiver {
public:
    Sink(std::atomic<int> *cut, std::atomic<qint64> *taken) : m_cut(cut), m_taken(taken) {}
    bool take(QByteArrayView piece) override {
        *m_taken += piece.size();
        return true;
    }
    http::Response finish(http::RequestBody::End end, const QString &) override {
        if (end == http::RequestBody::End::cut)
            ++*m_cut;
        return http::Response::text(200, QStringLiteral("taken"));
    }

private:
    std::atomic<int> *m_cut;
    std::atomic<qint64> *m_taken;
};

class QuickService : public http::Service {
public:
    mutable std::atomic<int> cut{0};
    mutable std::atomic<int> bodies{0}; // bodies taken up
    mutable std::atomic<qint64> taken{0};
    http::Opening open(const http::Request &request) const override {
        if (request.method == "POST") {
            ++bodies;
            return http::Opening{std::nullopt, std::make_shared<Sink>(&cut, &taken)};
        }
        return http::Opening::answered(http::Response::text(200, QStringLiteral("hello")));
    }
    bool answersAtOnce(const http::Request &request) const override { return request.method == "GET"; }
};

using test::sendAll;

using test::endedByServer;

// Sends `piece` on `fd` every `every` until the server ends the connection or
// `limit` passes; answers how long the server took, or none.
std::optional<qint64> trickleUntilEnded(int fd, const QByteArray &piece, std::chrono::milliseconds every,
                                        std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit.count()) {
        if (endedByServer(fd) || !sendAll(fd, piece))
            return timer.elapsed();
        std::this_thread::sleep_for(every);
    }
    return std::nullopt;
}

struct Crowd {
    int addresses;
    unsigned perAddress;
};

class SlowClientsTest : public ::testing::TestWithParam<Crowd> {};

// Every slot is held by connections whose header blocks never end, from several
// addresses each within its own limit; the one a closed connection frees is taken
// again at once. Another client is still answered, and long before a trickler's
// header deadline could have freed a slot for it.
TEST_P(SlowClientsTest, ACrowdOfTricklersLeavesRoomForAnotherClient) {
    const Crowd crowd = GetParam();
    const unsigned total = unsigned(crowd.addresses) * crowd.perAddress;
    ServerLimits limits;
    limits.connections = total;
    limits.connectionsPerAddress = crowd.perAddress;
    limits.headerDeadline = std::chrono::seconds(30);
    auto service = std::make_shared<QuickService>();
    HttpServerAdapter adapter(service, limits);
    const int port = adapter.listen(QStringLiteral("127.0.0.1"), 0);

    struct Trickler {
        QByteArray from;
        UniqueFd fd;
    };
    std::vector<Trickler> crowdFds;
    const auto open = [&](const QByteArray &from) {
        UniqueFd fd(test::connectFrom(from.constData(), port));
        if (fd.valid())
            sendAll(fd.get(), "GET / HTTP/1.1\r\nHost: t\r\n");
        return fd;
    };
    for (int a = 0; a < crowd.addresses; ++a) {
        const QByteArray from = "127.0.0." + QByteArray::number(2 + a);
        for (unsigned i = 0; i < crowd.perAddress; ++i) {
            UniqueFd fd = open(from);
            ASSERT_TRUE(fd.valid()) << from.constData() << " #" << i;
            crowdFds.push_back({from, std::move(fd)});
        }
    }
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread trickle([&] {
        for (int line = 0; !done; ++line, ++rounds) {
            for (Trickler &t : crowdFds) {
                if (endedByServer(t.fd.get()) ||
                    !sendAll(t.fd.get(), "X-" + QByteArray::number(line) + ": 1\r\n"))
                    t.fd = open(t.from); // the attacker comes straight back
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Stopped however the test ends.
    const std::unique_ptr<std::atomic<bool>, std::function<void(std::atomic<bool> *)>> stopper(&done, [&](auto *d) {
        *d = true;
        trickle.join();
    });
    // The crowd has sent a few lines on every connection.
    while (rounds < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A client that waited for a slot would be answered only once a trickler is closed
    // at the header deadline: half of it is the bound.
    const int bound = int(std::chrono::milliseconds(limits.headerDeadline).count() / 2);
    for (int i = 0; i < 5; ++i) {
        RawHttp phone{quint16(port)};
        phone.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::optional<test::RawAnswer> answer = phone.read(false, bound);
        ASSERT_TRUE(answer) << "try " << i << ": no answer within " << bound << " ms";
        EXPECT_EQ(answer->status, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, SlowClientsTest,
                         ::testing::Values(Crowd{4, 64}, Crowd{16, 16}),
                         [](const auto &info) { return std::to_string(info.param.addresses) + "Addresses"; });

// One connection that sends a byte now and then is closed when its header block or
// its body is overdue, however often the bytes come; a steady body is left alone.
TEST(SlowClientDeadlines, HeaderBlocksAndBodiesThatTrickleAreClosed) {
    ServerLimits limits;
    limits.headerDeadline = std::chrono::seconds(1);
    limits.bodyRateWindow = std::chrono::seconds(1);
    limits.minBodyBytesPerSecond = 1000;
    auto service = std::make_shared<QuickService>();
    HttpServerAdapter adapter(service, limits);
    const int port = adapter.listen(QStringLiteral("127.0.0.1"), 0);
    const QByteArray post = "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n";
    using std::chrono::milliseconds;

    struct Row {
        const char *name;
        QByteArray opening;
        QByteArray piece;
        bool closed;
    };
    const Row rows[] = {
        {"header block, a line at a time", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", true},
        {"body, ten bytes at a time", post, QByteArray(10, 'x'), true},
        {"body, steady", post, QByteArray(20000, 'x'), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int cutBefore = service->cut;
        UniqueFd fd(test::connectFrom("127.0.0.2", port));
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(sendAll(fd.get(), row.opening));
        // A connection to be closed gets a generous ceiling; the steady one, at two hundred
        // times the least rate, must outlast four rate windows.
        const std::optional<qint64> ended =
            trickleUntilEnded(fd.get(), row.piece, milliseconds(100), milliseconds(row.closed ? 30000 : 4000));
        EXPECT_EQ(ended.has_value(), row.closed);
        // The receiver of a body cut off hears so.
        const int cutWanted = cutBefore + (row.closed && row.opening.startsWith("POST") ? 1 : 0);
        QElapsedTimer told;
        told.start();
        while (service->cut < cutWanted && told.elapsed() < 30000)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_EQ(service->cut, cutWanted);
    }
}

// Waits for `done`, bounded only against a hang.
template <typename Done> bool waitFor(Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

QByteArray postHead(qint64 length) {
    return "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// The status line and headers of the answer on `fd`; empty when the connection ends
// first or nothing comes within a minute.
QByteArray answerHead(int fd) {
    QByteArray bytes;
    while (!bytes.contains("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        if (::poll(&p, 1, 60000) <= 0)
            return {};
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        bytes.append(chunk, n);
    }
    return bytes.left(bytes.indexOf("\r\n\r\n"));
}

// Bodies in flight are bounded: an address beyond its share is told at once to come
// back later, before anything is opened for its body, while other addresses are
// still taken; with every body slot held, a new body closes the slowest one.
TEST(SlowBodies, AnAddressGetsItsShareAndTheSlowestBodyMakesRoom) {
    ServerLimits limits;
    limits.uploads = 4;
    limits.uploadsPerAddress = 2;
    auto service = std::make_shared<QuickService>();
    HttpServerAdapter adapter(service, limits);
    const int port = adapter.listen(QStringLiteral("127.0.0.1"), 0);
    const auto body = [&](const char *from, const QByteArray &sent) {
        UniqueFd fd(test::connectFrom(from, port));
        EXPECT_TRUE(fd.valid() && sendAll(fd.get(), postHead(1 << 20) + sent));
        return fd;
    };
    const auto bodiesTaken = [&](int count, qint64 bytes) {
        return waitFor([&] { return service->bodies == count && service->taken == bytes; });
    };

    // The first body sends one byte and no more: the slowest.
    const UniqueFd slowest = body("127.0.0.2", "s");
    ASSERT_TRUE(bodiesTaken(1, 1));
    const QByteArray steady(5000, 'x');
    const UniqueFd second = body("127.0.0.2", steady);
    ASSERT_TRUE(bodiesTaken(2, 1 + 5000));

    UniqueFd beyond(test::connectFrom("127.0.0.2", port));
    ASSERT_TRUE(sendAll(beyond.get(), postHead(5)));
    const QByteArray refused = answerHead(beyond.get());
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 503")) << refused.toStdString();
    EXPECT_TRUE(refused.toLower().contains("retry-after:")) << refused.toStdString();
    EXPECT_TRUE(waitFor([&] { return endedByServer(beyond.get()); }));
    EXPECT_EQ(service->bodies, 2) << "nothing was opened for the body beyond the share";

    const UniqueFd third = body("127.0.0.3", steady);
    const UniqueFd fourth = body("127.0.0.3", steady);
    ASSERT_TRUE(bodiesTaken(4, 1 + 3 * 5000));

    // Every body slot is held: a fifth body closes the slowest and is taken.
    UniqueFd fifth(test::connectFrom("127.0.0.4", port));
    ASSERT_TRUE(sendAll(fifth.get(), postHead(3) + "abc"));
    const QByteArray taken = answerHead(fifth.get());
    EXPECT_TRUE(taken.startsWith("HTTP/1.1 200")) << taken.toStdString();
    EXPECT_TRUE(waitFor([&] { return endedByServer(slowest.get()) && service->cut == 1; }));
    for (const UniqueFd *kept : {&second, &third, &fourth})
        EXPECT_FALSE(endedByServer(kept->get()));
}

class SlowBodiesTest : public ::testing::TestWithParam<Crowd> {};

// Every slot is held by a body that comes just fast enough not to be closed, from
// several addresses each within its connection limit, and more bodies than may be
// in flight; a body the server ends is sent again at once. Another client's
// requests and uploads are still answered.
TEST_P(SlowBodiesTest, ACrowdOfSlowBodiesLeavesRoomForAnotherClient) {
    const Crowd crowd = GetParam();
    ServerLimits limits;
    limits.connections = unsigned(crowd.addresses) * crowd.perAddress;
    limits.connectionsPerAddress = crowd.perAddress;
    limits.uploads = 32;
    limits.uploadsPerAddress = 8;
    auto service = std::make_shared<QuickService>();
    HttpServerAdapter adapter(service, limits);
    const int port = adapter.listen(QStringLiteral("127.0.0.1"), 0);

    // 40 bytes every 50 ms: above the 512 bytes a second a body must keep up.
    test::SlowBodyFlood flood(port, {crowd.addresses, int(crowd.perAddress), postHead(100 << 20)});
    ASSERT_TRUE(waitFor([&] { return flood.rounds() >= 10 && service->bodies >= int(limits.uploads); }));

    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        RawHttp phone{quint16(port)};
        phone.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::optional<test::RawAnswer> hello = phone.read(false, 30000);
        ASSERT_TRUE(hello) << "refused";
        EXPECT_EQ(hello->status, 200);
        RawHttp uploader{quint16(port)};
        uploader.send(postHead(1000) + QByteArray(1000, 'u'));
        const std::optional<test::RawAnswer> upload = uploader.read(false, 30000);
        ASSERT_TRUE(upload) << "upload refused";
        EXPECT_EQ(upload->status, 200);
        EXPECT_EQ(upload->body, "taken");
    }
    EXPECT_GT(flood.reopened(), 0) << "the crowd never went beyond what the server keeps";
}

INSTANTIATE_TEST_SUITE_P(Addresses, SlowBodiesTest, ::testing::Values(Crowd{4, 64}, Crowd{16, 16}),
                         [](const auto &info) { return std::to_string(info.param.addresses) + "Addresses"; });

} // namespace
