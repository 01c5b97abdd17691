#pragma once

#include "engine/event_channel.h"
#include "engine/method_channel.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// Runs `fn` on the main thread: at once when already there, else queued. Replies and
// events leave from there.
void onMainThread(std::function<void()> fn);

// One bridge behind "murnavelle/macos" (cameras, volumes and files, iPhones, AirDrop).
class SystemBridge {
public:
    virtual ~SystemBridge() = default;
    // True when the bridge knows the method: it then owns the reply and answers it
    // exactly once, now or later. False when it does not: it has sent nothing.
    virtual bool handle(const MethodCall &call, const MethodResult &result) = 0;
    // Starts the bridge's watchers; called once, at registration.
    virtual void start() {}
};

// The window's compact launcher mode.
class LauncherWindow {
public:
    virtual ~LauncherWindow() = default;
    virtual void setLauncher(bool on) = 0;
};

// Lists the connected Apple devices. Runs on the bridge's own worker thread, one
// listing at a time; it may block. Answers none when the device daemon cannot be asked.
class AppleDeviceLister {
public:
    virtual ~AppleDeviceLister() = default;
    virtual std::optional<ValueList> listDevices() = 0;
};

// The stream handler of "murnavelle/macos/events" and the one way host code sends
// an event to App. The sink is read and written on the main thread only.
class EventHandler : public QObject {
    Q_OBJECT
public:
    using Sink = std::function<void(const Value &event)>;

    static EventHandler &shared();

    // Sends `event` to App's current listener, or drops it when App does not listen.
    // Callable from any thread; delivery happens on the main thread.
    void emit(const ValueMap &event);

    // The channel's listen and cancel.
    void listen(Sink sink);
    void cancel();
    bool listening() const { return static_cast<bool>(m_sink); }

    StreamHandler streamHandler();

private:
    EventHandler();
    void deliver(const ValueMap &event);

    Sink m_sink;
    // The registration whose channel the sink belongs to; its end clears the sink.
    const void *m_owner = nullptr;
    friend class MacSystemBridge;
};

// What plugs into the system channel. An empty slot is skipped (logged once as
// "<name> not available").
struct SystemBridges {
    std::shared_ptr<SystemBridge> camera;
    std::shared_ptr<SystemBridge> volume;
    std::shared_ptr<SystemBridge> iphone;
    std::shared_ptr<SystemBridge> airdrop;
    // The four above when they come later, from the device module: offered every call
    // the dispatcher does not answer itself. With it, the four empty slots are expected.
    std::shared_ptr<SystemBridge> devices;
    std::shared_ptr<LauncherWindow> launcher;
    std::shared_ptr<AppleDeviceLister> appleDevices;
    // The handler of "murnavelle/library".
    MethodCallHandler library;
};

// The host's entry point for everything App asks of the system: registers
// "murnavelle/macos", its events and "murnavelle/library", and dispatches calls.
class MacSystemBridge : public QObject {
    Q_OBJECT
public:
    ~MacSystemBridge() override;

    // Registers the three channels and starts the bridges' watchers. The bridge lives
    // as long as the messenger keeps its handler.
    static std::shared_ptr<MacSystemBridge> registerBridge(BinaryMessenger *messenger, SystemBridges bridges = {});

    // Offers the call to the bridges in order, then answers the own methods.
    void handle(const MethodCall &call, const MethodResult &result);

    // True for the methods the dispatcher answers itself, without a bridge.
    static bool answersItself(const QString &method);

    // What registration did, in order ("channel:<name>", "start:<bridge>").
    const QStringList &registrationSteps() const { return m_steps; }

private:
    explicit MacSystemBridge(SystemBridges bridges);
    void listAppleDevices(const MethodResult &result);

    SystemBridges m_bridges;
    QStringList m_steps;
    QThread *m_usbmuxThread = nullptr;
    QObject *m_usbmuxWorker = nullptr;
};

} // namespace mv::host
