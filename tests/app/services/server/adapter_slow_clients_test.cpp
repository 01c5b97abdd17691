// The adapter against clients that trickle: header blocks and bodies sent a few
// bytes at a time, and enough such connections from several addresses to take
// every slot while another client needs an answer.

#include "app/services/server/http_server_adapter.h"

#include "app/core/unique_fd.h"
#include "mv_test/connect_from.h"
#include "raw_http.h"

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
    explicit Sink(std::atomic<int> *cut) : m_cut(cut) {}
    bool take(QByteArrayView) override { return true; }
    http::Response finish(http::RequestBody::End end, const QString &) override {
        if (end == http::RequestBody::End::cut)
            ++*m_cut;
        return http::Response::text(200, QStringLiteral("taken"));
    }

private:
    std::atomic<int> *m_cut;
};

class QuickService : public http::Service {
public:
    mutable std::atomic<int> cut{0};
    http::Opening open(const http::Request &request) const override {
        if (request.method == "POST")
            return http::Opening{std::nullopt, std::make_shared<Sink>(&cut)};
        return http::Opening::answered(http::Response::text(200, QStringLiteral("hello")));
    }
    bool answersAtOnce(const http::Request &request) const override { return request.method == "GET"; }
};

using test::sendAll;

// The server has ended the connection (an end of stream or a reset is waiting).
bool endedByServer(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    if (!(p.revents & POLLIN))
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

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

} // namespace
