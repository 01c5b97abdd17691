/*
 * Drives the host's system bridge through the same method and event channels the app uses, with
 * recording or blocking fakes in its slots. A call goes from a MethodChannel on the app messenger
 * to the dispatcher registered on the host messenger, which offers it to the bridges in turn and
 * then tries its own methods. Replies arrive through the event loop, so the tests pump it before
 * they look at a result. The event handler is shared by the whole process, so the test that uses
 * it must leave it without a listener.
 */
#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/registrations.h"
#include "host/system_bridge.h"

#include "mv_test/async.h"

#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mv;
using namespace mv::host;

namespace {

// Claims the methods it is given, records every call it is offered and answers once.
class RecordingBridge : public SystemBridge {
public:
    // The two lists belong to the test and are shared by its four bridges, so their order shows
    // the order across bridges. They must outlive every bridge.
    RecordingBridge(QString name, QStringList methods, QStringList *offers, QStringList *starts)
        : m_name(std::move(name)), m_methods(std::move(methods)), m_offers(offers), m_starts(starts) {}

    // Returning false without touching the result passes the call on to the next bridge. The offer
    // is noted before the check, so refusals show up in the list too.
    bool handle(const MethodCall &call, const MethodResult &result) override {
        *m_offers << m_name;
        if (!m_methods.contains(call.method))
            return false;
        // The answer carries the bridge's own name, as in "volume:file.volumeInfo", so a reply
        // proves which bridge gave it.
        result.success(m_name + QLatin1Char(':') + call.method);
        return true;
    }
    void start() override { *m_starts << m_name; }

private:
    QString m_name;
    QStringList m_methods;
    QStringList *m_offers;
    QStringList *m_starts;
};

class RecordingLauncher : public LauncherWindow {
public:
    // Keeps each switch rather than the last state, so a test can tell "never called" from "called
    // with false".
    void setLauncher(bool on) override { calls.push_back(on); }
    std::vector<bool> calls;
};

// Fills four bridge slots and leaves the device lister empty. A null launcher leaves that slot
// empty as well.
SystemBridges recordingBridges(QStringList *offers, QStringList *starts, std::shared_ptr<LauncherWindow> launcher) {
    SystemBridges b;
    b.camera = std::make_shared<RecordingBridge>("camera", QStringList{"camera.list", "camera.eject"}, offers, starts);
    // The second method does not begin with the bridge's name: a call goes to whoever claims it,
    // not by its prefix.
    b.volume = std::make_shared<RecordingBridge>("volume", QStringList{"volume.list", "file.volumeInfo"}, offers, starts);
    b.iphone = std::make_shared<RecordingBridge>("iphone", QStringList{"iphone.list"}, offers, starts);
    b.airdrop = std::make_shared<RecordingBridge>("airdrop", QStringList{"airdrop.send"}, offers, starts);
    b.launcher = std::move(launcher);
    return b;
}

} // namespace

TEST(SystemBridgeDispatch, BridgesInOrderThenOwnMethods) {
    Engine engine;
    QStringList offers, starts;
    auto launcher = std::make_shared<RecordingLauncher>();
    auto bridge = MacSystemBridge::registerBridge(engine.hostMessenger(), recordingBridges(&offers, &starts, launcher));
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    // The counter is static and may already hold replies from earlier tests, so only its growth
    // counts.
    const int duplicatesBefore = Engine::duplicateReplies();

    const QStringList all{"camera", "volume", "iphone", "airdrop"};
    struct Case {
        const char *method;
        Value args;
        // The bridges asked, up to and including the one that claims the call.
        QStringList offered;
        std::optional<Value> answer; // none: "not implemented"
        // None means the launcher must not be touched at all.
        std::optional<bool> launcher;
    };
    // The launcher turns on for a map whose "on" is the boolean true and for nothing else here: a
    // missing key, "yes", 1 or a list all switch it off, and the call still succeeds with null.
    // "ListAppleDevices" is refused because method names are case-sensitive.
    const Case cases[] = {
        {"camera.list", {}, {"camera"}, Value("camera:camera.list"), {}},
        {"file.volumeInfo", ValueMap{{"path", "/"}}, {"camera", "volume"}, Value("volume:file.volumeInfo"), {}},
        {"airdrop.send", {}, all, Value("airdrop:airdrop.send"), {}},
        {"iphone.unknown", {}, all, std::nullopt, {}},
        {"ListAppleDevices", {}, all, std::nullopt, {}},
        {"fullDiskAccessStatus", {}, all, Value(true), {}},
        {"openFullDiskAccessSettings", ValueMap{{"x", 1}}, all, Value(), {}},
        {"window.launcher", {}, all, Value(), false},
        {"window.launcher", ValueMap{{"on", "yes"}}, all, Value(), false},
        {"window.launcher", ValueMap{{"on", 1}}, all, Value(), false},
        {"window.launcher", ValueMap{{"on", true}}, all, Value(), true},
        {"window.launcher", ValueList{true}, all, Value(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // Both records grow with each call, so they start empty for every case.
        offers.clear();
        launcher->calls.clear();
        const MethodReply reply = test::runSync(macos.invokeMethod(QString::fromUtf8(c.method), c.args));
        EXPECT_EQ(offers, c.offered);
        if (c.answer) {
            // Stops here on a failed reply, whose value would say nothing.
            ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
            EXPECT_EQ(reply.value, *c.answer) << reply.value.debugString().toStdString();
        } else {
            EXPECT_TRUE(reply.isNotImplemented());
        }
        if (c.launcher)
            EXPECT_EQ(launcher->calls, std::vector<bool>{*c.launcher});
        else
            EXPECT_TRUE(launcher->calls.empty());
    }
    // Gives a second answer to one of the calls time to arrive before the counter is compared.
    test::drainEvents();
    EXPECT_EQ(Engine::duplicateReplies(), duplicatesBefore);
}

TEST(SystemBridgeDispatch, RegistrationOrderAndEmptySlots) {
    Engine engine;
    QStringList offers, starts;
    auto bridge = MacSystemBridge::registerBridge(engine.hostMessenger(), recordingBridges(&offers, &starts, nullptr));
    // The steps are the bridge's own account of its registration; the starts checked below are
    // what the fakes really saw.
    EXPECT_EQ(bridge->registrationSteps(),
              (QStringList{"channel:murnavelle/macos", "channel:murnavelle/macos/events", "start:camera",
                           "start:volume", "start:iphone", "channel:murnavelle/library"}));
    // Only the watchers start; AirDrop is made by its first call.
    EXPECT_EQ(starts, (QStringList{"camera", "volume", "iphone"}));

    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());
    // Without a launcher window the switch is "not implemented", which App ignores.
    EXPECT_TRUE(test::runSync(macos.invokeMethod("window.launcher", ValueMap{{"on", true}})).isNotImplemented());

    // The program as built, with no device daemon to ask, yet the channels answer.
    qputenv("USBMUXD_SOCKET_ADDRESS", QByteArray("UNIX:/nonexistent/usbmuxd"));
    // A second engine, because the first one already has handlers under the same channel names.
    Engine built;
    HostRegistrations r = defaultRegistrations();
    ASSERT_TRUE(r.systemBridge);
    r.systemBridge(built.hostMessenger());
    // The environment belongs to the whole process, so the variable goes before other tests run.
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
    MethodChannel builtMacos(QStringLiteral("murnavelle/macos"), built.appMessenger());
    const MethodReply cameras = test::runSync(builtMacos.invokeMethod("camera.list"));
    ASSERT_TRUE(cameras.isSuccess());
    // Checks the kind of the answer and not its length, which depends on the machine.
    EXPECT_TRUE(cameras.value.list());
    EXPECT_EQ(test::runSync(builtMacos.invokeMethod("fullDiskAccessStatus")).value, Value(true));
    EXPECT_EQ(test::runSync(builtMacos.invokeMethod("airdrop.available")).value, Value(false));
    // The daemon cannot be asked.
    const MethodReply devices = test::runSync(builtMacos.invokeMethod("listAppleDevices"));
    ASSERT_TRUE(devices.isSuccess());
    // Null in a successful reply means the devices could not be listed; an empty list would mean
    // that none are attached.
    EXPECT_TRUE(devices.value.isNull());
    MethodChannel library(QStringLiteral("murnavelle/library"), built.appMessenger());
    EXPECT_TRUE(test::runSync(library.invokeMethod("sizes")).isNotImplemented());
}

namespace {

// Blocks each listing until the test releases it; answers the listing's number.
class BlockingLister : public AppleDeviceLister {
public:
    std::optional<ValueList> listDevices() override {
        // Numbers start at 1, so the default 0 in failWith and noDaemon matches no listing.
        const int n = ++started;
        threads.push_back(QThread::currentThread());
        // Released after the count and the thread are stored, so a test that has acquired it can
        // rely on both.
        entered.release();
        gate.acquire();
        if (failWith == n)
            throw std::runtime_error("usbmux went away");
        if (noDaemon == n)
            return std::nullopt;
        return ValueList{ValueMap{{"udid", QStringLiteral("listing-%1").arg(n)}}};
    }
    // Atomic because the test reads it while the listing thread may still be running.
    std::atomic<int> started{0};
    int failWith = 0;
    int noDaemon = 0;
    std::vector<QThread *> threads;
    // One permit per listing that has begun; the gate below takes one permit per listing that may
    // finish.
    QSemaphore entered;
    QSemaphore gate;
};

// A QCoro task runs at once up to its first suspension, so the calls go out in the order the tasks
// are created. The channel and both lists are held by reference or pointer and must outlive the
// task; the tag is copied into it.
QCoro::Task<> collect(const MethodChannel &channel, std::vector<MethodReply> *replies, QStringList *order,
                      QString tag) {
    MethodReply r = co_await channel.invokeMethod(QStringLiteral("listAppleDevices"));
    // Nothing suspends between this line and the next, so four replies also mean four tags.
    replies->push_back(std::move(r));
    *order << tag;
}

} // namespace

TEST(SystemBridgeDevices, ListingsRunOffTheMainThreadInCallOrder) {
    Engine engine;
    auto lister = std::make_shared<BlockingLister>();
    // Set before the bridge gets the lister, as these plain fields are read on the listing thread.
    lister->failWith = 3;
    lister->noDaemon = 4;
    SystemBridges b;
    b.appleDevices = lister;
    auto bridge = MacSystemBridge::registerBridge(engine.hostMessenger(), b);
    MethodChannel macos(QStringLiteral("murnavelle/macos"), engine.appMessenger());

    std::vector<MethodReply> replies;
    QStringList order;
    // Four calls in quick succession. A listing on the main thread would block here for good.
    auto t1 = collect(macos, &replies, &order, "first");
    auto t2 = collect(macos, &replies, &order, "second");
    auto t3 = collect(macos, &replies, &order, "third");
    auto t4 = collect(macos, &replies, &order, "fourth");
    ASSERT_TRUE(test::processEventsUntil([&] { return lister->entered.tryAcquire(); }));
    // One listing at a time: the second waits for the first.
    test::drainEvents();
    EXPECT_EQ(lister->started.load(), 1);
    EXPECT_TRUE(replies.empty());
    // Each permit lets one listing finish, and the next must then enter by itself: at i = 0
    // listing 1 ends and listing 2 is awaited. After i = 3 there is no fifth to wait for.
    for (int i = 0; i < 4; ++i) {
        lister->gate.release();
        if (i < 3) {
            ASSERT_TRUE(test::processEventsUntil([&] { return lister->entered.tryAcquire(); }));
        }
    }
    ASSERT_TRUE(test::processEventsUntil([&] { return replies.size() == 4; }));
    EXPECT_EQ(order, (QStringList{"first", "second", "third", "fourth"}));
    EXPECT_EQ(replies[0].value, Value(ValueList{ValueMap{{"udid", "listing-1"}}}));
    EXPECT_EQ(replies[1].value, Value(ValueList{ValueMap{{"udid", "listing-2"}}}));
    // A failing lister and an unreachable daemon both answer null, never an error.
    ASSERT_TRUE(replies[2].isSuccess());
    EXPECT_TRUE(replies[2].value.isNull());
    ASSERT_TRUE(replies[3].isSuccess());
    EXPECT_TRUE(replies[3].value.isNull());
    // All four listings have ended, so the list can be read without a lock. They shared one
    // thread, and it was not this one.
    for (QThread *t : lister->threads) {
        EXPECT_NE(t, QThread::currentThread());
        EXPECT_EQ(t, lister->threads.front());
    }
}

TEST(SystemBridgeEvents, DroppedWithoutListenerNewestSinkOnlyMainThread) {
    // One handler for the process: a sink left by another test would make the first check below
    // fail.
    EventHandler &events = EventHandler::shared();
    Engine engine;
    auto bridge = MacSystemBridge::registerBridge(engine.hostMessenger());
    EXPECT_FALSE(events.listening());

    // Through the channel: an event before App listens is lost for good.
    EventChannel channel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger());
    QList<Value> received;
    events.emit(ValueMap{{"type", "volumes"}, {"n", 1}});
    test::drainEvents();
    auto sub = channel.listen({}, [&](const Value &e) { received << e; });
    // The listen request has to reach the host first; an event emitted before that would be
    // dropped like the first one.
    ASSERT_TRUE(test::processEventsUntil([&] { return events.listening(); }));
    events.emit(ValueMap{{"type", "volumes"}, {"n", 2}});
    ASSERT_TRUE(test::processEventsUntil([&] { return received.size() == 1; }));
    // Number 2 comes first, so number 1 was dropped and not queued.
    EXPECT_EQ(received[0]["n"], Value(2));
    sub->cancel();
    ASSERT_TRUE(test::processEventsUntil([&] { return !events.listening(); }));
    events.emit(ValueMap{{"type", "volumes"}, {"n", 3}});
    test::drainEvents();
    EXPECT_EQ(received.size(), 1);

    // Two listens: only the newest sink gets events, on the main thread even from a worker.
    QList<int> first, second;
    QList<QThread *> threads;
    // These sinks go straight to the handler, without a channel, and the second replaces the
    // first.
    events.listen([&](const Value &e) { first << int(*e["n"].integer()); });
    events.listen([&](const Value &e) {
        second << int(*e["n"].integer());
        threads << QThread::currentThread();
    });
    std::thread worker([&] { events.emit(ValueMap{{"type", "iphones"}, {"n", 4}}); });
    // Joined before 5 is emitted, so 4 is already waiting in the main thread's queue. Nothing
    // pumps that queue in between, which is why 5 overtakes it.
    worker.join();
    events.emit(ValueMap{{"type", "iphones"}, {"n", 5}});
    ASSERT_TRUE(test::processEventsUntil([&] { return second.size() == 2; }));
    EXPECT_TRUE(first.isEmpty());
    // The worker's event hops to the main thread; the main thread's goes out at once.
    EXPECT_EQ(second, (QList<int>{5, 4}));
    for (QThread *t : threads)
        EXPECT_EQ(t, QThread::currentThread());
    // The sinks refer to locals of this test, so the shared handler must let go of them before
    // they are destroyed.
    events.cancel();
}
