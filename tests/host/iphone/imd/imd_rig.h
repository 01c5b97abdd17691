#pragma once

// The iPhone bridge on the real phone library (libimobiledevice through libusbmuxd),
// talking to tests/fakes/fake_usbmuxd.py through USBMUXD_SOCKET_ADDRESS. The request
// bodies are the recording ones of the in-memory rig: "iphone.children" lists
// "/DCIM/<path>" on the phone's control connection.

#include "../iphone_rig.h"
#include "fake_usbmuxd.h"

#include "host/iphone/imd/imd_mobile_device_api.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace mv::test {

class ImdRig {
public:
    using Phones = FakeUsbmuxd::Phones;

    // `phones` None: no daemon at all (its socket path does not exist). `bodies` answer
    // the phone requests; none: the recording ones.
    explicit ImdRig(Phones phones = Phones::Plain, std::shared_ptr<host::iphone::PhoneRequests> bodies = {})
        : fake(phones == Phones::None ? nullptr : std::make_unique<FakeUsbmuxd>("{}", phones)),
          api(std::make_shared<host::iphone::ImdMobileDeviceApi>()),
          requests(bodies ? std::move(bodies) : std::make_shared<RecordingRequests>()),
          posts(std::make_shared<IPhoneRig::Posts>()), macos(QStringLiteral("murnavelle/macos"), engine.appMessenger()) {
        const QString socket = fake ? fake->socketPath() : missing.filePath(QStringLiteral("usbmuxd"));
        qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket.toLocal8Bit());
        std::weak_ptr<IPhoneRig::Posts> weak = posts;
        bridge = std::make_shared<host::iphone::MobileDeviceBridge>(api, requests, clock,
                                                                    [weak](std::function<void()> fn) {
                                                                        if (auto p = weak.lock()) {
                                                                            std::lock_guard lock(p->mutex);
                                                                            p->work.push_back(std::move(fn));
                                                                        }
                                                                    });
        pump.setInterval(1);
        QObject::connect(&pump, &QTimer::timeout, [this] { IPhoneRig::drain(posts); });
        pump.start();
    }
    ~ImdRig() { shutDown(); }

    // Registers the bridge on the system channel, which starts it.
    void start() {
        host::SystemBridges b;
        b.iphone = bridge;
        system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), b);
        events = EventChannel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger())
                     .listen({}, [this](const Value &event) { received.push_back(event); });
    }
    void shutDown() {
        events.reset();
        system.reset();
        bridge.reset();
        api.reset();
    }

    QJsonObject control(QJsonObject command) const {
        const QJsonObject reply = fake->control(command);
        EXPECT_FALSE(reply.contains(QStringLiteral("error"))) << QJsonDocument(reply).toJson().toStdString();
        return reply;
    }
    // A phone's link comes; `settings` are the phone's (see the script).
    QJsonObject attach(const QString &udid, const QString &link, QJsonObject settings = {}) {
        settings[QStringLiteral("op")] = QStringLiteral("attach");
        settings[QStringLiteral("udid")] = udid;
        settings[QStringLiteral("link")] = link;
        return control(settings);
    }
    void detach(const QString &udid, const QString &link, bool close = false) {
        control({{"op", "detach"}, {"udid", udid}, {"link", link}, {"close", close}});
    }

    MethodReply call(const QString &method, Value arguments = {}) {
        return runSync(macos.invokeMethod(method, std::move(arguments)), std::chrono::seconds(90));
    }
    MethodReply children(const QString &udid, const QString &path = {}) {
        return call(QStringLiteral("iphone.children"), ValueMap{{"udid", udid}, {"path", path}});
    }
    // The links "iphone.list" shows for a phone; none when it is left out.
    std::optional<QStringList> links(const QString &udid) { return field(udid, u"links"); }
    std::optional<Value> listed(const QString &udid, QStringView key) {
        const MethodReply reply = call(QStringLiteral("iphone.list"));
        const ValueList *phones = reply.value.list();
        for (const Value &p : phones ? *phones : ValueList{}) {
            const Value *u = p.map() ? p.map()->find(u"udid") : nullptr;
            if (u && u->string() && *u->string() == udid) {
                const Value *v = p.map()->find(key);
                return v ? *v : Value();
            }
        }
        return std::nullopt;
    }
    std::optional<QStringList> field(const QString &udid, QStringView key) {
        const std::optional<Value> v = listed(udid, key);
        if (!v)
            return std::nullopt;
        QStringList out;
        for (const Value &l : v->list() ? *v->list() : ValueList{})
            out << (l.string() ? *l.string() : QString());
        return out;
    }
    // The events of one type so far.
    std::vector<ValueMap> eventsOf(const char *type) const {
        std::vector<ValueMap> out;
        for (const Value &e : received)
            if (e.map() && e["type"] == Value(type))
                out.push_back(*e.map());
        return out;
    }
    // The file-service operations of a kind the fake answered (0x0F: reads).
    int afcOps(int op) const {
        int n = 0;
        for (const QJsonObject &r : fake->records())
            n += r[QStringLiteral("kind")] == QStringLiteral("afc") && r[QStringLiteral("op")] == op ? 1 : 0;
        return n;
    }
    int iphonesEvents() const {
        int n = 0;
        for (const Value &e : received)
            n += e == Value(ValueMap{{"type", "iphones"}}) ? 1 : 0;
        return n;
    }
    // Waits, generously bounded, running the main thread meanwhile.
    static bool waitFor(const std::function<bool()> &condition) {
        return processEventsUntil(condition, std::chrono::seconds(60));
    }
    // Lets the phone's queue run what it was given so far.
    void settle(const std::string &udid) {
        if (rigPhone(udid))
            onQueue(udid, [](host::iphone::IPhone &) {});
    }
    std::shared_ptr<host::iphone::IPhone> rigPhone(const std::string &udid) const {
        return bridge ? bridge->phone(udid) : nullptr;
    }
    // Runs `fn` on the phone's queue and waits for it.
    void onQueue(const std::string &udid, const std::function<void(host::iphone::IPhone &)> &fn) {
        auto phone = bridge->phone(udid);
        ASSERT_TRUE(phone);
        std::atomic<bool> done{false};
        phone->queue().post([&] {
            fn(*phone);
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
    }

    // The lockdown requests the fake saw, of one kind, for a phone; `link` "USB" or
    // "Network" narrows them.
    QList<QJsonObject> lockdown(const QString &request, const QString &udid = {}, const QString &link = {}) const {
        QList<QJsonObject> out;
        for (const QJsonObject &r : fake->records()) {
            if (r[QStringLiteral("kind")] != QStringLiteral("lockdown"))
                continue;
            if (r[QStringLiteral("plist")][QStringLiteral("Request")] != request)
                continue;
            if (!udid.isEmpty() && r[QStringLiteral("udid")] != udid)
                continue;
            if (!link.isEmpty() && r[QStringLiteral("link")] != link)
                continue;
            out << r;
        }
        return out;
    }

    QtMessages log;
    QTemporaryDir missing;
    std::unique_ptr<FakeUsbmuxd> fake;
    QTimer pump;
    FakeClock clock;
    std::shared_ptr<host::iphone::ImdMobileDeviceApi> api;
    std::shared_ptr<host::iphone::PhoneRequests> requests;
    std::shared_ptr<IPhoneRig::Posts> posts;
    Engine engine;
    MethodChannel macos;
    std::shared_ptr<host::iphone::MobileDeviceBridge> bridge;
    std::shared_ptr<host::MacSystemBridge> system;
    std::unique_ptr<EventSubscription> events;
    std::vector<Value> received;
};

// A link and a muxer mode for the cases run over each.
struct ImdMode {
    const char *link;
    ImdRig::Phones phones;
};

inline std::string imdModeName(const testing::TestParamInfo<ImdMode> &info) {
    return std::string(info.param.link) + (info.param.phones == ImdRig::Phones::Tls ? "Tls" : "Plain");
}

inline auto imdModes() {
    return testing::Values(ImdMode{"USB", ImdRig::Phones::Plain}, ImdMode{"Network", ImdRig::Phones::Plain},
                           ImdMode{"USB", ImdRig::Phones::Tls}, ImdMode{"Network", ImdRig::Phones::Tls});
}

} // namespace mv::test
