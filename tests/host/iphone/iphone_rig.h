#pragma once

// The iPhone bridge behind the real system channel, on the fake library and a fake
// clock, with App's end of the channel and its events. Replies and events leave the
// bridge through a queue of the rig's own (a standard mutex, which a thread sanitizer
// sees) that the main thread drains.

#include "fake_mobile_device_api.h"

#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/iphone/afc_connection.h"
#include "host/iphone/iphone.h"
#include "host/iphone/mobile_device_bridge.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"
#include "mv_test/qt_messages.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

namespace mv::test {

// What the bridge hands the phone-request bodies, recorded; bodies answer what the
// test says and may be held.
class RecordingRequests : public host::iphone::PhoneRequests {
public:
    struct Request {
        std::string method;
        std::string udid;
        QString path = {};
        int px = 0;
        QString target = {};
        QString token = {};
        std::thread::id thread = {};
    };

    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int bodyRuns() const {
        std::lock_guard lock(m_mutex);
        return m_bodyRuns;
    }
    // Bodies of this udid wait until released.
    void hold(const std::string &udid) {
        std::lock_guard lock(m_mutex);
        m_held = udid;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held.clear();
        }
        m_cv.notify_all();
    }
    bool holding() const {
        std::lock_guard lock(m_mutex);
        return m_holding > 0;
    }
    // "iphone.children" lists "/DCIM/<path>" on the control connection.
    Value children(host::iphone::IPhone &phone, host::iphone::AFCConnection &control, const QString &path) override {
        add({"children", phone.udid(), path});
        ValueList names;
        for (const std::string &n : control.list("/DCIM" + (path.isEmpty() ? std::string() : "/" + path.toStdString())))
            names.emplace_back(QString::fromStdString(n));
        return names;
    }
    Value media(host::iphone::IPhone &phone, host::iphone::AFCConnection &) override {
        add({"media", phone.udid()});
        return ValueList{};
    }
    Value photosIndex(host::iphone::IPhone &phone, host::iphone::AFCConnection &) override {
        add({"photosIndex", phone.udid()});
        return ValueMap{{"copied", false}};
    }
    Value thumbnail(host::iphone::IPhone &phone, const QString &path, int px) override {
        Request r{"thumbnail", phone.udid(), path};
        r.px = px;
        add(r);
        return QByteArray("jpeg");
    }
    void download(host::iphone::IPhone &phone, const host::iphone::DownloadRequest &request,
                  host::iphone::DownloadServices services) override {
        Request r{"download", phone.udid(), request.path};
        r.target = request.target;
        r.token = request.token;
        add(r);
        services.reply(request.target);
    }

private:
    void add(Request r) {
        r.thread = std::this_thread::get_id();
        std::unique_lock lock(m_mutex);
        m_requests.push_back(r);
        ++m_bodyRuns;
        if (!m_held.empty() && m_held == r.udid) {
            ++m_holding;
            m_cv.wait(lock, [&] { return m_held != r.udid; });
            --m_holding;
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Request> m_requests;
    int m_bodyRuns = 0;
    std::string m_held;
    int m_holding = 0;
};

inline QCoro::Task<> into(QCoro::Task<MethodReply> task, std::optional<MethodReply> *out) {
    MethodReply reply = co_await std::move(task);
    *out = std::move(reply);
}

class IPhoneRig {
public:
    // What the main thread has to run, in order.
    struct Posts {
        std::mutex mutex;
        std::deque<std::function<void()>> work;
        std::atomic<int> offMain{0};
        std::atomic<bool> inHandle{false};
        std::atomic<int> insideHandle{0};
    };

    // Passes calls to the bridge and notes while it is inside `handle`.
    class Gate : public host::SystemBridge {
    public:
        Gate(std::shared_ptr<host::iphone::MobileDeviceBridge> b, std::shared_ptr<Posts> p)
            : bridge(std::move(b)), posts(std::move(p)) {}
        bool handle(const MethodCall &call, const MethodResult &result) override {
            posts->inHandle = true;
            const bool taken = bridge->handle(call, result);
            posts->inHandle = false;
            return taken;
        }
        void start() override { bridge->start(); }
        std::shared_ptr<host::iphone::MobileDeviceBridge> bridge;
        std::shared_ptr<Posts> posts;
    };

    // `bodies`: the request bodies the bridge runs; the recording ones when none.
    explicit IPhoneRig(bool start = true, std::function<void(FakeMobileDeviceApi &)> setUp = {},
                       std::shared_ptr<host::iphone::PhoneRequests> bodies = {})
        : api(std::make_shared<FakeMobileDeviceApi>()), requests(std::make_shared<RecordingRequests>()),
          posts(std::make_shared<Posts>()), macos(QStringLiteral("murnavelle/macos"), engine.appMessenger()) {
        if (setUp)
            setUp(*api);
        // Posting only queues under the mutex; the main thread drains it on a timer, so
        // nothing crosses threads through Qt (whose hand-offs the sanitizer cannot see).
        std::weak_ptr<Posts> weak = posts;
        if (!bodies)
            bodies = requests;
        bridge = std::make_shared<host::iphone::MobileDeviceBridge>(api, bodies, clock,
                                                                    [weak](std::function<void()> fn) {
                                                                        if (std::shared_ptr<Posts> p = weak.lock()) {
                                                                            std::lock_guard lock(p->mutex);
                                                                            p->work.push_back(std::move(fn));
                                                                        }
                                                                    });
        pump.setInterval(1);
        QObject::connect(&pump, &QTimer::timeout, [this] { drain(posts); });
        pump.start();
        gate = std::make_shared<Gate>(bridge, posts);
        if (start) {
            host::SystemBridges b;
            b.iphone = gate;
            system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), b);
            events = EventChannel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger())
                         .listen({}, [this](const Value &event) {
                             if (QThread::currentThread() != QCoreApplication::instance()->thread())
                                 ++posts->offMain;
                             received.push_back(event);
                         });
        }
    }
    ~IPhoneRig() { shutDown(); }

    // The registration ends: the bridge goes with it.
    void shutDown() {
        events.reset();
        system.reset();
        gate.reset();
        bridge.reset();
    }

    static void drain(const std::shared_ptr<Posts> &p) {
        if (!p)
            return;
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(p->mutex);
                if (p->work.empty())
                    return;
                fn = std::move(p->work.front());
                p->work.pop_front();
            }
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                ++p->offMain;
            if (p->inHandle)
                ++p->insideHandle;
            fn();
        }
    }

    MethodReply call(const QString &method, Value arguments = {}) {
        return runSync(macos.invokeMethod(method, std::move(arguments)), std::chrono::seconds(60));
    }
    // Starts a call; its reply lands in `*out` on the main thread.
    void callInto(const QString &method, Value arguments, std::optional<MethodReply> *out) {
        into(macos.invokeMethod(method, std::move(arguments)), out);
    }
    // A call during which `each` runs on the main thread while waiting (to move the
    // clock, say).
    MethodReply callWhile(const QString &method, Value arguments, const std::function<void()> &each) {
        std::optional<MethodReply> reply;
        callInto(method, std::move(arguments), &reply);
        if (!waitFor([&] {
                each();
                return reply.has_value();
            }))
            qFatal("no reply to %s", qPrintable(method));
        return *reply;
    }
    // Moves the clock past a link wait whenever one is pending.
    std::function<void()> timeOutWaits() {
        return [this] {
            if (clock.pendingTimers() > 0)
                clock.advance(host::iphone::IPhone::kLinkWait);
        };
    }
    int iphonesEvents() const {
        int n = 0;
        for (const Value &e : received)
            n += e == Value(ValueMap{{"type", "iphones"}}) ? 1 : 0;
        return n;
    }
    // The most a start or a quit may take that sits out none of the bridge's waits (the
    // link wait of 25 s, the muxer's retry of 30 s, an answer's 120 s): a bound on a
    // hang, far above what they take on the busiest machine, far below those waits.
    static constexpr qint64 kPromptMs = 10000;
    // Waits (bounded) until `condition` holds, running the main thread meanwhile.
    static bool waitFor(const std::function<bool()> &condition) {
        return processEventsUntil(condition, std::chrono::seconds(30));
    }
    // Waits until every phone's queue has run what it was given so far.
    void settle(const std::string &udid) {
        auto phone = bridge->phone(udid);
        if (!phone)
            return;
        std::atomic<bool> done{false};
        phone->queue().post([&] { done = true; });
        waitFor([&] { return done.load(); });
        drainEvents();
    }

    QtMessages log;
    QTimer pump;
    FakeClock clock;
    std::shared_ptr<FakeMobileDeviceApi> api;
    std::shared_ptr<RecordingRequests> requests;
    std::shared_ptr<Posts> posts;
    Engine engine;
    MethodChannel macos;
    std::shared_ptr<host::iphone::MobileDeviceBridge> bridge;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<host::MacSystemBridge> system;
    std::unique_ptr<EventSubscription> events;
    std::vector<Value> received;
};

} // namespace mv::test
