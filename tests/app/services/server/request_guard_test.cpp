// The guard in front of the server against web pages: which Host names this
// computer, and which pages may send a request that changes something.

#include "app/services/server/request_guard.h"

#include "qt_printers.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkInterface>

#include <gtest/gtest.h>

#include <atomic>

using namespace mv;
using namespace mv::server;

namespace {

// Answers everything with 200 and counts what reached it.
class Reached : public http::Service {
public:
    // The request is ignored and the answer is always 200, so any other status in these tests is
    // the guard's own.
    http::Opening open(const http::Request &) const override {
        ++count;
        return http::Opening::answered(http::Response::text(200, QStringLiteral("reached")));
    }
    // False for every request, so when the guard answers true for one it refuses, that is its own
    // decision and not this service's answer passed on.
    bool answersAtOnce(const http::Request &) const override { return false; }
    // `open` is const, so the counter has to be mutable to move inside it.
    mutable std::atomic<int> count = 0;
};

std::shared_ptr<const ThisComputer> desk(std::function<QList<QHostAddress>()> addresses = {}) {
    if (!addresses)
        addresses = [] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("192.168.1.20")),
                                       QHostAddress(QStringLiteral("fe80::1c2:3ff:fe04:506%eth0")),
                                       QHostAddress(QStringLiteral("2001:db8::20"))};
        };
    return std::make_shared<const ThisComputer>(
        QStringList{QStringLiteral("localhost"), QStringLiteral("desk"), QStringLiteral("desk.local")}, addresses);
}

// One request and the status expected for it. A header left as `{}` is not sent at all, while ""
// sends it with an empty value; the rows "no Host" and "an empty Host" differ only in this.
struct GuardCase {
    const char *what;
    QByteArray method;
    std::optional<QByteArray> host;
    std::optional<QByteArray> origin;
    std::optional<QByteArray> referer;
    int status;
};

// Builds the request of one case, puts it through the guard and returns the status. With no
// immediate answer it returns 0, which no case expects, so the caller's comparison fails too.
int statusOf(const RequestGuard &guard, const GuardCase &c) {
    http::Request request;
    request.method = c.method;
    // The path is the same for every case, so only the method and the headers can change the
    // outcome.
    request.path = QStringLiteral("/api/upload");
    if (c.host)
        request.headers.append({"Host", *c.host});
    if (c.origin)
        request.headers.append({"Origin", *c.origin});
    if (c.referer)
        request.headers.append({"Referer", *c.referer});
    const http::Opening opening = guard.open(request);
    EXPECT_TRUE(opening.answer.has_value()) << c.what;
    // A refusal never waits for a worker.
    if (opening.answer && opening.answer->status != 200)
        EXPECT_TRUE(guard.answersAtOnce(request)) << c.what;
    return opening.answer ? opening.answer->status : 0;
}

TEST(RequestGuard, HostMustNameThisComputer) {
    // Addresses must be compared as addresses, not as text: 2001:0db8:0:0::0020 is 2001:db8::20
    // written long, and %25eth0 is the URL form of the zone %eth0. Names must match whole, in any
    // case and with one trailing dot allowed, so neither a longer name that contains "desk.local"
    // nor a subdomain of localhost passes. Port 65536 is one past the highest there is, and a
    // header that does not parse is refused with 421 like a foreign name.
    const std::vector<GuardCase> cases{
        {"an interface address with the port", "GET", "192.168.1.20:5580", {}, {}, 200},
        {"an interface address without a port", "GET", "192.168.1.20", {}, {}, 200},
        {"IPv6 in brackets with the port", "GET", "[2001:db8::20]:5580", {}, {}, 200},
        {"IPv6 written long", "GET", "[2001:0db8:0:0::0020]:5580", {}, {}, 200},
        {"IPv6 without a port", "GET", "[2001:db8::20]", {}, {}, 200},
        {"a link-local address with its zone", "GET", "[fe80::1c2:3ff:fe04:506%25eth0]:5580", {}, {}, 200},
        {"loopback v4", "GET", "127.0.0.1:5580", {}, {}, 200},
        {"another loopback address", "GET", "127.0.0.2:5580", {}, {}, 200},
        {"loopback v6", "GET", "[::1]:5580", {}, {}, 200},
        {"the host name", "GET", "desk:5580", {}, {}, 200},
        {"the host name in capitals", "GET", "DESK:5580", {}, {}, 200},
        {"the .local name", "GET", "desk.local:5580", {}, {}, 200},
        {"the .local name with a trailing dot", "GET", "desk.local.:5580", {}, {}, 200},
        {"localhost", "GET", "localhost:5580", {}, {}, 200},
        {"another computer's name (DNS rebinding)", "GET", "attacker.example:5580", {}, {}, 421},
        {"a name that ends with this computer's", "GET", "evil-desk.local:5580", {}, {}, 421},
        {"a name that begins with this computer's", "GET", "desk.local.attacker.example", {}, {}, 421},
        {"a subdomain of localhost", "GET", "x.localhost:5580", {}, {}, 421},
        {"an address of another computer", "GET", "192.168.1.21:5580", {}, {}, 421},
        {"another IPv6 address", "GET", "[2001:db8::21]:5580", {}, {}, 421},
        {"the unspecified address", "GET", "0.0.0.0:5580", {}, {}, 421},
        {"no Host", "GET", {}, {}, {}, 421},
        {"an empty Host", "GET", "", {}, {}, 421},
        {"IPv6 without brackets", "GET", "2001:db8::20", {}, {}, 421},
        {"a port that is no number", "GET", "desk:http", {}, {}, 421},
        {"a port out of range", "GET", "desk:65536", {}, {}, 421},
        {"an empty port", "GET", "desk:", {}, {}, 421},
        {"userinfo", "GET", "desk@attacker.example", {}, {}, 421},
        {"a path", "GET", "desk/x", {}, {}, 421},
        {"an unclosed bracket", "GET", "[::1:5580", {}, {}, 421},
        {"a foreign Host on an upload too", "POST", "attacker.example:5580", {}, {}, 421},
    };
    auto inner = std::make_shared<Reached>();
    const RequestGuard guard(inner, desk());
    int passed = 0;
    for (const GuardCase &c : cases) {
        EXPECT_EQ(statusOf(guard, c), c.status) << c.what << ": Host " << c.host.value_or("(none)").toStdString();
        // Counted from the status the table expects, not from the one received, so the total
        // checked after the loop is independent of what the guard did.
        passed += c.status == 200;
    }
    // `statusOf` opens each request once and the inner service counts only in `open`, so the two
    // numbers agree only if every 200 went through and every 421 stopped at the guard.
    EXPECT_EQ(inner->count, passed) << "a refused request never reaches the routes";
}

TEST(RequestGuard, ChangesComeOnlyFromTheServersOwnPage) {
    const std::vector<GuardCase> cases{
        {"the program's peers and apps: no Origin, no Referer", "POST", "192.168.1.20:5580", {}, {}, 200},
        {"the page itself", "POST", "192.168.1.20:5580", "http://192.168.1.20:5580", {}, 200},
        {"the page itself, by name", "POST", "desk.local:5580", "http://DESK.local:5580", {}, 200},
        {"the page itself over IPv6", "POST", "[2001:db8::20]:5580", "http://[2001:0db8::20]:5580", {}, 200},
        {"the default port written and not", "POST", "desk", "http://desk:80", {}, 200},
        {"the page's address as the Referer", "POST", "desk:5580", {}, "http://desk:5580/?x=1", 200},
        {"a foreign page", "POST", "192.168.1.20:5580", "http://attacker.example", {}, 403},
        {"a foreign page on this computer's other port", "POST", "127.0.0.1:5580", "http://127.0.0.1:8000", {}, 403},
        {"this computer under another of its names", "POST", "127.0.0.1:5580", "http://localhost:5580", {}, 403},
        {"the page over https", "POST", "desk:5580", "https://desk:5580", {}, 403},
        {"a sandboxed frame or a file: null", "POST", "desk:5580", "null", {}, 403},
        {"an Origin that does not parse", "POST", "desk:5580", "http://", {}, 403},
        {"a foreign Referer without an Origin", "POST", "desk:5580", {}, "http://attacker.example/page", 403},
        {"the Origin is what counts", "POST", "desk:5580", "http://attacker.example", "http://desk:5580/", 403},
        {"a delete from a foreign page", "DELETE", "desk:5580", "http://attacker.example", {}, 403},
        {"a put from a foreign page", "PUT", "desk:5580", {}, "http://attacker.example/", 403},
        {"a read from a foreign page: the browser keeps the answer", "GET", "desk:5580", "http://attacker.example", {}, 200},
        {"a preflight", "OPTIONS", "desk:5580", "http://attacker.example", {}, 200},
        {"HEAD with a null Origin", "HEAD", "desk:5580", "null", {}, 200},
    };
    const RequestGuard guard(std::make_shared<Reached>(), desk());
    for (const GuardCase &c : cases)
        EXPECT_EQ(statusOf(guard, c), c.status) << c.what;
}

TEST(RequestGuard, HostHeadersThatCouldDeceive) {
    const RequestGuard guard(std::make_shared<Reached>(), desk());
    http::Request two;
    two.method = "GET";
    two.path = QStringLiteral("/");
    // The first Host alone would pass. The guard has to see that "Host" and "host" are one header
    // given twice, and refuse instead of choosing one of them. These requests are built by hand
    // because a GuardCase holds a single Host.
    two.headers = {{"Host", "desk:5580"}, {"host", "attacker.example:5580"}};
    EXPECT_EQ(guard.open(two).answer->status, 421) << "two Host headers";
    http::Request lower;
    lower.method = "GET";
    lower.path = QStringLiteral("/");
    lower.headers = {{"hOsT", "desk:5580"}};
    EXPECT_EQ(guard.open(lower).answer->status, 200) << "header names ignore case";
}

// A new address is learnt at the first request that names it; strangers cost one
// reading of the interfaces a second, not one per request.
TEST(RequestGuard, InterfaceAddressesAreReadAgainOnlyForAStranger) {
    // The address reader below counts its calls in `reads`, and `leased` decides whether it
    // reports the second address.
    std::atomic<int> reads = 0;
    std::atomic<bool> leased = false;
    const auto computer = desk([&] {
        ++reads;
        QList<QHostAddress> addresses{QHostAddress(QStringLiteral("192.168.1.20"))};
        if (leased)
            addresses << QHostAddress(QStringLiteral("10.0.0.7"));
        return addresses;
    });
    EXPECT_TRUE(computer->isNamed(QStringLiteral("192.168.1.20")));
    EXPECT_TRUE(computer->isNamed(QStringLiteral("desk")));
    // The address and the name together have cost a single reading.
    EXPECT_EQ(reads, 1);

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2000; ++i)
        EXPECT_FALSE(computer->isNamed(QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1)));
    // Two readings are allowed for the one made above and the first stranger's, then one more for
    // each full second: 300 ms allow 2, 2500 ms allow 4.
    EXPECT_LE(reads, 2 + clock.elapsed() / 1000) << "one reading a second at most";
    EXPECT_TRUE(computer->isNamed(QStringLiteral("192.168.1.20"))) << "known addresses need no reading";

    // The computer gets a new address: it is known within the next reading.
    leased = true;
    clock.restart();
    bool learnt = false;
    // The next reading may be up to a second away, so the question is repeated. The limit of 60
    // seconds makes a failure end the test instead of hanging it.
    while (!learnt && clock.elapsed() < 60000)
        learnt = computer->isNamed(QStringLiteral("10.0.0.7"));
    EXPECT_TRUE(learnt);
}

TEST(RequestGuard, ThisComputersOwnNamesAndAddressesPass) {
    // Takes the names and addresses of the machine that runs the test, so the expectations below
    // are drawn from Qt's own view of that machine.
    const auto computer = ThisComputer::local();
    EXPECT_TRUE(computer->isNamed(QStringLiteral("localhost")));
    EXPECT_TRUE(computer->isNamed(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(computer->isNamed(QStringLiteral("::1")));
    const QString name = QHostInfo::localHostName();
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(computer->isNamed(name));
    // Only the part before the first dot is combined with .local: a host called desk.example must
    // answer to desk.local. A name without a dot is used whole.
    EXPECT_TRUE(computer->isNamed(name.section(u'.', 0, 0) + QStringLiteral(".local")));
    // For link-local IPv6 addresses the text includes the zone, such as %eth0, so that form has to
    // be recognised here as well.
    for (const QHostAddress &address : QNetworkInterface::allAddresses())
        EXPECT_TRUE(computer->isNamed(address.toString())) << address.toString().toStdString();
    EXPECT_FALSE(computer->isNamed(QStringLiteral("attacker.example")));
}

} // namespace
