/*
 * Connects the engine's channels to the host's bridges. A method call is offered to the plugged-in
 * bridges until one accepts it, and what none accepts is answered here or reported as not
 * implemented. Registration sets up the method and event channels first, starts the watchers next
 * and sets up the library channel last. Events from any thread and the answers of the
 * device-listing thread pass through onMainThread, so the event sink needs no lock. The event
 * handler is one object for the whole process, and its owner pointer tells which registration the
 * current sink belongs to.
 */
#include "host/system_bridge.h"

#include <QCoreApplication>
#include <QThread>
#include <QtDebug>

#include <cstring>

namespace mv::host {
namespace {

const QString kMacosChannel = QStringLiteral("murnavelle/macos");
const QString kEventsChannel = QStringLiteral("murnavelle/macos/events");
const QString kLibraryChannel = QStringLiteral("murnavelle/library");

} // namespace

// Without an application object there is no event loop to queue on, so `fn` runs at once on the
// calling thread. A queued `fn` has usually not run yet when this returns, so a caller on another
// thread must not rely on its effect.
void onMainThread(std::function<void()> fn) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// ---- EventHandler ----

EventHandler::EventHandler() = default;

EventHandler &EventHandler::shared() {
    static EventHandler *handler = [] {
        auto *h = new EventHandler; // Lives until the process ends.
        // The first call may come from any thread, and a new object belongs to the thread that
        // made it, so it is handed to the main thread here.
        if (QCoreApplication::instance())
            h->moveToThread(QCoreApplication::instance()->thread());
        return h;
    }();
    return *handler;
}

void EventHandler::emit(const ValueMap &event) {
    // The event is captured by value because the caller's map may be gone when a queued delivery
    // runs. `this` stays valid since the shared handler is never deleted.
    onMainThread([this, event] { deliver(event); });
}

// The sink is tested at delivery, not when the event was emitted: an event still queued when App
// cancels is dropped.
void EventHandler::deliver(const ValueMap &event) {
    if (m_sink)
        m_sink(Value(event));
}

void EventHandler::listen(Sink sink) { m_sink = std::move(sink); }

void EventHandler::cancel() { m_sink = nullptr; }

// Listening replaces an earlier sink and reports no error; the channel's arguments are ignored.
StreamHandler EventHandler::streamHandler() {
    return {[this](const Value &, EventSink sink) {
                listen([sink](const Value &event) { sink.success(event); });
                return std::optional<StreamError>();
            },
            [this](const Value &) { cancel(); }};
}

// ---- MacSystemBridge ----

MacSystemBridge::MacSystemBridge(SystemBridges bridges) : m_bridges(std::move(bridges)) {}

MacSystemBridge::~MacSystemBridge() {
    EventHandler &events = EventHandler::shared();
    // If bridge A is registered, then B, and A ends last, the owner is B and its sink must stay.
    // Only the current owner may clear it.
    if (events.m_owner == this) {
        // The channel the sink sends on goes away with this registration.
        events.cancel();
        events.m_owner = nullptr;
    }
    // The order matters: the worker object lives in the thread, so it is deleted only after wait()
    // has seen the thread end. A listing in progress holds up this destructor until it returns.
    if (m_usbmuxThread) {
        m_usbmuxThread->quit();
        m_usbmuxThread->wait();
        delete m_usbmuxWorker;
        delete m_usbmuxThread;
    }
}

std::shared_ptr<MacSystemBridge> MacSystemBridge::registerBridge(BinaryMessenger *messenger, SystemBridges bridges) {
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<MacSystemBridge> bridge(new MacSystemBridge(std::move(bridges)));
    SystemBridges &b = bridge->m_bridges;

    const std::pair<const char *, bool> parts[] = {
        {"camera bridge", b.camera != nullptr},   {"volume bridge", b.volume != nullptr},
        {"iPhone link", b.iphone != nullptr},     {"AirDrop bridge", b.airdrop != nullptr},
        {"launcher window", b.launcher != nullptr}, {"Apple-device lister", b.appleDevices != nullptr},
        {"library bridge", static_cast<bool>(b.library)},
    };
    // With a device module only a missing launcher is logged; an empty lister or library slot then
    // stays quiet as well.
    for (const auto &[name, present] : parts) {
        // The device module brings its bridges later and says so itself.
        if (!present && (!b.devices || std::strcmp(name, "launcher window") == 0))
            qInfo("Murnavelle host: %s not available", name);
    }

    // 1. The method channel; the handler keeps the bridge alive.
    MethodChannel(kMacosChannel, messenger).setMethodCallHandler([bridge](const MethodCall &call, MethodResult result) {
        bridge->handle(call, result);
    });
    bridge->m_steps << QStringLiteral("channel:") + kMacosChannel;

    // 2. The event channel. A new registration starts without a listener.
    EventHandler &events = EventHandler::shared();
    // The handler outlives registrations, so a sink left by an earlier one is cleared before this
    // bridge becomes the owner. From then on the earlier bridge's destructor leaves the handler
    // alone.
    events.cancel();
    events.m_owner = bridge.get();
    EventChannel(kEventsChannel, messenger).setStreamHandler(events.streamHandler());
    bridge->m_steps << QStringLiteral("channel:") + kEventsChannel;

    // 3–5. The watchers: cameras, volumes, then the iPhone link.
    const std::pair<const char *, std::shared_ptr<SystemBridge>> watchers[] = {
        {"camera", b.camera}, {"volume", b.volume}, {"iphone", b.iphone}};
    for (const auto &[name, watcher] : watchers) {
        if (!watcher)
            continue;
        watcher->start();
        bridge->m_steps << QStringLiteral("start:") + QLatin1String(name);
    }

    // 6. The photo-library analysis channel.
    MethodCallHandler library = b.library;
    // The library channel is set up even without a handler, so its callers still get a definite
    // reply.
    if (!library)
        library = [](const MethodCall &, MethodResult result) { result.notImplemented(); };
    MethodChannel(kLibraryChannel, messenger).setMethodCallHandler(std::move(library));
    bridge->m_steps << QStringLiteral("channel:") + kLibraryChannel;
    return bridge;
}

// The first bridge to return true ends the search, and the ones after it never see the call. These
// four are asked even for the methods listed in answersItself; only the device module is kept from
// those.
void MacSystemBridge::handle(const MethodCall &call, const MethodResult &result) {
    for (SystemBridge *bridge : {m_bridges.camera.get(), m_bridges.volume.get(), m_bridges.iphone.get(),
                                 m_bridges.airdrop.get()}) {
        if (bridge && bridge->handle(call, result))
            return;
    }
    if (m_bridges.devices && !answersItself(call.method) && m_bridges.devices->handle(call, result))
        return;

    const QString &method = call.method;
    if (method == QLatin1String("fullDiskAccessStatus")) {
        // No such grant exists here: every file the user can read is readable.
        result.success(true);
    } else if (method == QLatin1String("openFullDiskAccessSettings")) {
        result.success();
    } else if (method == QLatin1String("window.launcher")) {
        if (!m_bridges.launcher) {
            result.notImplemented();
            return;
        }
        // Anything but a map holding a boolean "on" means off.
        const bool on = call.arguments["on"].boolean().value_or(false);
        m_bridges.launcher->setLauncher(on);
        result.success();
    } else if (method == QLatin1String("listAppleDevices")) {
        listAppleDevices(result);
    } else {
        result.notImplemented();
    }
}

// Must name the same methods as the branches in handle(). One missing here would be offered to the
// device module first, which could then take it over.
bool MacSystemBridge::answersItself(const QString &method) {
    return method == QLatin1String("fullDiskAccessStatus") || method == QLatin1String("openFullDiskAccessSettings") ||
           method == QLatin1String("window.launcher") || method == QLatin1String("listAppleDevices");
}

void MacSystemBridge::listAppleDevices(const MethodResult &result) {
    std::shared_ptr<AppleDeviceLister> lister = m_bridges.appleDevices;
    if (!lister) {
        result.success();
        return;
    }
    // The thread is made on the first listing, so a host that is never asked has none. The test
    // has no lock, so calls must come from one thread.
    if (!m_usbmuxThread) {
        // One serial worker: listings run one after the other, in call order.
        m_usbmuxThread = new QThread;
        m_usbmuxThread->setObjectName(QStringLiteral("murnavelle.usbmux"));
        m_usbmuxWorker = new QObject;
        m_usbmuxWorker->moveToThread(m_usbmuxThread);
        m_usbmuxThread->start();
    }
    // The closure holds its own share of the lister and a copy of the result, so neither depends
    // on this bridge's members while the listing runs.
    QMetaObject::invokeMethod(
        m_usbmuxWorker,
        [lister, result] {
            // Stays a default value when the lister answers none or throws. Exceptions are caught
            // here because Qt's event loop does not support them passing through it.
            Value answer;
            try {
                if (std::optional<ValueList> devices = lister->listDevices())
                    answer = Value(std::move(*devices));
            } catch (const std::exception &e) {
                qWarning("Murnavelle host: listing Apple devices failed: %s", e.what());
            } catch (...) {
                qWarning("Murnavelle host: listing Apple devices failed");
            }
            onMainThread([result, answer] { result.success(answer); });
        },
        Qt::QueuedConnection);
}

} // namespace mv::host
