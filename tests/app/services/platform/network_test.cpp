/*
 * Drives the network service with a hand-released reader and a fake clock, then checks labels, the
 * choice of local address and the notification text on plain values. A refresh or an init starts a
 * reading that suspends inside the reader; the test ends it by index, which resumes the service
 * and, through it, the `changed` signal and the waiting task. Indexes follow the order of
 * starting, so the finish calls can come in another order. Change signals pass a debounce, so a
 * reading appears only after the clock has advanced and events have run.
 */
#include "app/services/platform/network_service.h"
#include "app/services/platform/notifications.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <gtest/gtest.h>

#include <coroutine>

using namespace mv;

namespace {

// A reader whose readings finish when the test says so, in any order.
class GatedReader : public NetStatusReader {
public:
    struct Reading {
        std::optional<NetStatus> result;
        std::coroutine_handle<> waiter;
    };
    QCoro::Task<NetStatus> read() override {
        // Shared between the list and the suspended coroutine, so the reading stays valid when
        // `readings` grows and moves its elements.
        auto r = std::make_shared<Reading>();
        readings.push_back(r);
        Awaiter awaiter{r};
        co_await awaiter;
        co_return *r->result;
    }
    void watch(std::function<void()> onChange) override { this->onChange = std::move(onChange); }

    void finish(size_t i, NetStatus s) {
        // The result must be in place before the resume, since the coroutine reads it as soon as
        // it runs on. Index `i` must name a reading already started.
        readings[i]->result = std::move(s);
        // Taking the handle out first means a second finish of the same reading cannot resume a
        // coroutine that has already gone on.
        if (auto h = std::exchange(readings[i]->waiter, {}))
            h.resume();
    }

    struct Awaiter {
        std::shared_ptr<Reading> r;
        // A reading that already has its result does not suspend, so no handle is stored that
        // nobody would resume.
        bool await_ready() const noexcept { return r->result.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { r->waiter = h; }
        void await_resume() const noexcept {}
    };
    std::vector<std::shared_ptr<Reading>> readings;
    std::function<void()> onChange;
};

NetStatus wifi(const char *ssid) { return {NetKind::wifi, QString::fromUtf8(ssid), QStringLiteral("192.168.1.2")}; }

// Takes the task by value so that it lives in this coroutine's frame while suspended; `answers`
// must outlive it.
QCoro::Task<> keep(QCoro::Task<NetStatus> task, std::vector<NetStatus> *answers) {
    answers->push_back(co_await std::move(task));
}

} // namespace

TEST(NetworkService, NewestStartedReadingWinsAndAllAreBroadcast) {
    test::FakeClock clock;
    auto owned = std::make_unique<GatedReader>();
    GatedReader *reader = owned.get();
    NetworkService service(std::move(owned), clock);
    std::vector<NetStatus> broadcasts, answers;
    QObject::connect(&service, &NetworkService::changed, [&](const NetStatus &s) { broadcasts.push_back(s); });

    auto older = keep(service.refresh(), &answers);
    auto newer = keep(service.refresh(), &answers);
    // QCoro tasks run at once up to their first suspension, so both readings exist without the
    // event loop.
    ASSERT_EQ(reader->readings.size(), 2u);
    reader->finish(1, wifi("Newer"));
    reader->finish(0, wifi("Older")); // finishes last, yet started first
    // The older reading finished after the newer one but did not replace it; it was only
    // broadcast.
    EXPECT_EQ(service.current(), wifi("Newer"));
    ASSERT_EQ(broadcasts.size(), 2u);
    EXPECT_EQ(broadcasts[0], wifi("Newer"));
    EXPECT_EQ(broadcasts[1], wifi("Older"));
    EXPECT_EQ(answers.size(), 2u);

    // A burst of change signals makes one reading.
    auto init = keep([](NetworkService &s) -> QCoro::Task<NetStatus> {
        // The service comes in as a parameter because the lambda object is gone once this
        // statement ends, while the coroutine is still suspended; a capture would dangle.
        co_await s.init();
        co_return s.current();
    }(service), &answers);
    reader->finish(2, wifi("Init"));
    ASSERT_TRUE(reader->onChange);
    for (int i = 0; i < 3; ++i)
        reader->onChange();
    // Three signals fall within one debounce period, so the count goes from 3 readings to 4, not
    // to 6.
    clock.advance(NetworkService::kChangeDebounce);
    test::drainEvents();
    ASSERT_EQ(reader->readings.size(), 4u);
    reader->finish(3, NetStatus{NetKind::other, std::nullopt, QStringLiteral("10.0.0.2")});
    EXPECT_EQ(service.current().kind, NetKind::other);
    // Newer, Older, Init and the reading after the burst: one broadcast each.
    EXPECT_EQ(broadcasts.size(), 4u);
}

TEST(NetworkService, Labels) {
    EXPECT_EQ(NetStatus{}.label(), "Offline");
    EXPECT_EQ(wifi("Home").label(), "Wi-Fi · Home");
    // An empty network name and an absent one give the same label, without a dangling separator.
    EXPECT_EQ((NetStatus{NetKind::wifi, QString(), std::nullopt}.label()), "Wi-Fi");
    EXPECT_EQ((NetStatus{NetKind::wifi, std::nullopt, std::nullopt}.label()), "Wi-Fi");
    EXPECT_EQ((NetStatus{NetKind::cellular, std::nullopt, std::nullopt}.label()), "Cellular");
    EXPECT_EQ((NetStatus{NetKind::other, std::nullopt, std::nullopt}.label()), "Connected");
}

TEST(NetworkService, LocalIpAddress) {
    auto iface = [](const char *name, std::initializer_list<const char *> addresses, bool loopback = false) {
        NetInterface i;
        i.name = name;
        i.up = true;
        i.loopback = loopback;
        for (const char *a : addresses)
            i.addresses << QHostAddress(QString::fromLatin1(a));
        return i;
    };
    // The order matters: without a default route, loopback is passed over and docker0 is the first
    // with a usable IPv4 address.
    const QList<NetInterface> busy{iface("lo", {"127.0.0.1", "::1"}, true), iface("docker0", {"172.17.0.1"}),
                                   iface("tun0", {"10.8.0.6"}), iface("usb0", {"169.254.10.20"}),
                                   iface("eth0", {"fe80::1", "192.168.1.40"})};
    const QByteArray header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // Laid out like the kernel's route table, with addresses in little-endian hex: 0101A8C0 is
    // 192.168.1.1. tun0 and eth0 both have a default route, destination and mask zero; eth0 is
    // expected although tun0 comes first, and its metric is 100 against 600.
    const QByteArray routes = header +
                              "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                              "tun0\t00000000\t0100080A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                              "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    struct Row {
        const char *what;
        QList<NetInterface> interfaces;
        QByteArray routes;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {"default route beside docker, tunnel, link-local", busy, routes, QString("192.168.1.40")},
        {"no default route: first usable IPv4", busy, header, QString("172.17.0.1")},
        {"link-local only", {iface("usb0", {"169.254.10.20"})}, header, std::nullopt},
        {"IPv6 only", {iface("eth0", {"fe80::1", "2001:db8::5"})}, routes, std::nullopt},
        {"default route without IPv4 falls back", {iface("eth0", {"fe80::1"}), iface("wlan0", {"10.1.1.9"})}, routes,
         QString("10.1.1.9")},
        {"loopback only", {iface("lo", {"127.0.0.1"}, true)}, header, std::nullopt},
        {"garbage route table", busy, QByteArray("nonsense\nmore nonsense"), QString("172.17.0.1")},
    };
    for (const Row &row : rows)
        EXPECT_EQ(pickLocalIp(row.interfaces, row.routes), row.expected) << row.what;
    EXPECT_EQ(defaultRouteInterface(routes), QString("eth0"));
}

TEST(Notifications, ProgressBody) {
    // 3 of 8 is 37.5 percent, which rounds up to 38.
    EXPECT_EQ(Notifications::progressBody(3, 8), "3 of 8 · 38%");
    // A total of zero must give 0 percent, not a division by zero.
    EXPECT_EQ(Notifications::progressBody(0, 0), "0 of 0 · 0%");
    EXPECT_EQ(Notifications::progressBody(1, 8), "1 of 8 · 13%"); // 12.5 rounds away from zero
    EXPECT_EQ(Notifications::progressBody(8, 8), "8 of 8 · 100%");
}
