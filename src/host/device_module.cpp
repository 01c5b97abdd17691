#include "host/device_module.h"

#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "engine/private_libraries.h"
#include "host/device_module_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtDebug>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace mv::host {

QString defaultDeviceModulePath() {
    return privateLibraryFile(QLatin1String(kMvDeviceModuleName));
}

namespace {

const QString kLibraryChannel = QStringLiteral("murnavelle/library");
constexpr const char *kDeviceModuleStatus = "deviceModule.status";
const QString kUnavailable = QStringLiteral("unavailable");

// How long a listing of Apple devices waits for the module before it answers that
// the daemon cannot be asked.
constexpr std::chrono::seconds kListerWait{60};

// What an opener thread shares with the module that started it: once the module has
// gone, the opener posts nothing to the application, which may be gone too.
struct OpenerGate {
    std::mutex mutex;
    bool abandoned = false;
};

// The openers still running. The program does not wait for one when the module goes:
// the window and the rest of the program end at once. Only the process's own end,
// once everything else has ended, waits for them, since ending a process while the
// loader is running the constructors of the libraries it maps crashes in them.
struct RunningOpeners {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

RunningOpeners &runningOpeners() {
    // Never destroyed: the wait at exit runs after the statics go.
    static auto *running = new RunningOpeners;
    return *running;
}

void waitForOpenersAtExit() {
    RunningOpeners &running = runningOpeners();
    std::unique_lock lock(running.mutex);
    running.done.wait(lock, [&running] { return running.count == 0; });
}

void openerStarted() {
    // Registered at the first opening, after the application and the libraries' statics
    // were made: it runs before they go.
    static const bool registered = std::atexit(waitForOpenersAtExit) == 0;
    (void)registered;
    std::lock_guard lock(runningOpeners().mutex);
    ++runningOpeners().count;
}

void openerEnded() {
    RunningOpeners &running = runningOpeners();
    {
        std::lock_guard lock(running.mutex);
        --running.count;
    }
    running.done.notify_all();
}

// What the lister's worker thread shares with the main thread.
struct ListerGate {
    std::mutex mutex;
    std::condition_variable settledChanged;
    bool settled = false;
    std::shared_ptr<AppleDeviceLister> lister;
};

} // namespace

struct DeviceModule::Shared : std::enable_shared_from_this<DeviceModule::Shared> {
    struct HeldMessage {
        QByteArray message;
        BinaryReply reply;
    };
    struct HeldCall {
        MethodCall call;
        MethodResult result;
    };

    QString path;
    State state = State::waiting;
    QString error;
    BinaryMessenger *messenger = nullptr;
    SystemBridges bridges; // the module's, once it is in
    std::vector<HeldCall> heldCalls;
    // The channels held, each with the messages waiting on it.
    std::map<QString, std::vector<HeldMessage>> heldChannels;
    std::shared_ptr<ListerGate> gate = std::make_shared<ListerGate>();
    QPointer<QObject> frameWatcher;
    QElapsedTimer loading;
    DeviceModule::Opener open;
    std::shared_ptr<OpenerGate> openerGate = std::make_shared<OpenerGate>();

    ~Shared() { delete frameWatcher.data(); }

    void load();
    void opened(void *handle, const QString &why);
    void fail(const QString &why);
    void settleLister(std::shared_ptr<AppleDeviceLister> lister);
    void hold(BinaryMessenger *on, const QString &channel);
    void answerWaiting(const QString &channel, const BinaryMessageHandler &handler);
    bool offer(const MethodCall &call, const MethodResult &result) const;
    QString unavailableText() const {
        return QStringLiteral("Device support is not available: %1").arg(error);
    }
};

namespace {

// The messenger the module registers its channels on: the host's, with the messages
// held for a channel handed to the handler that the module sets there. Kept for the
// life of the process, as the module is: its handlers send through it.
class RelayMessenger : public BinaryMessenger {
public:
    RelayMessenger(BinaryMessenger *real, std::weak_ptr<DeviceModule::Shared> shared)
        : m_real(real), m_shared(std::move(shared)) {}

    void send(const QString &channel, const QByteArray &message, BinaryReply reply) override {
        m_real->send(channel, message, std::move(reply));
    }

    void setMessageHandler(const QString &channel, BinaryMessageHandler handler) override {
        m_real->setMessageHandler(channel, handler);
        // While the module's entry runs, its handlers are only noted: the held messages
        // go to them once the module has finished making its bridges.
        if (m_collecting) {
            m_set.emplace_back(channel, std::move(handler));
            return;
        }
        if (auto shared = m_shared.lock())
            shared->answerWaiting(channel, handler);
    }

    // Hands the held messages to the handlers set while collecting, in order.
    void release() {
        m_collecting = false;
        auto set = std::exchange(m_set, {});
        if (auto shared = m_shared.lock()) {
            for (const auto &[channel, handler] : set)
                shared->answerWaiting(channel, handler);
        }
    }

private:
    BinaryMessenger *m_real;
    std::weak_ptr<DeviceModule::Shared> m_shared;
    bool m_collecting = true;
    std::vector<std::pair<QString, BinaryMessageHandler>> m_set;
};

// The stand-in for the device bridges behind the system channel.
class HeldBridge : public SystemBridge {
public:
    explicit HeldBridge(std::weak_ptr<DeviceModule::Shared> shared) : m_shared(std::move(shared)) {}

    bool handle(const MethodCall &call, const MethodResult &result) override {
        const auto shared = m_shared.lock();
        if (!shared)
            return false;
        switch (shared->state) {
        case DeviceModule::State::loaded:
            return shared->offer(call, result);
        case DeviceModule::State::failed:
            result.error(kUnavailable, shared->unavailableText());
            return true;
        case DeviceModule::State::waiting:
        case DeviceModule::State::loading:
            break;
        }
        shared->heldCalls.push_back({call, result});
        shared->load();
        return true;
    }

private:
    std::weak_ptr<DeviceModule::Shared> m_shared;
};

// The stand-in for the Apple-device listing: runs on the dispatcher's worker and may
// block there until the module is in.
class HeldLister : public AppleDeviceLister {
public:
    HeldLister(std::shared_ptr<ListerGate> gate, std::weak_ptr<DeviceModule::Shared> shared)
        : m_gate(std::move(gate)), m_shared(std::move(shared)) {}

    std::optional<ValueList> listDevices() override {
        std::shared_ptr<AppleDeviceLister> lister;
        {
            std::unique_lock lock(m_gate->mutex);
            if (!m_gate->settled) {
                onMainThread([shared = m_shared] {
                    if (auto s = shared.lock())
                        s->load();
                });
                if (!m_gate->settledChanged.wait_for(lock, kListerWait, [this] { return m_gate->settled; }))
                    return std::nullopt;
            }
            lister = m_gate->lister;
        }
        if (!lister)
            return std::nullopt;
        return lister->listDevices();
    }

private:
    std::shared_ptr<ListerGate> m_gate;
    std::weak_ptr<DeviceModule::Shared> m_shared;
};

// Opens the module once the window's first frame is painted: the expose event that
// shows a widget window paints it before it returns.
class FirstFrameWatcher : public QObject {
public:
    FirstFrameWatcher(QWindow *window, std::weak_ptr<DeviceModule::Shared> shared)
        : m_window(window), m_shared(std::move(shared)) {
        if (window->isExposed())
            later();
        else
            window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == m_window && event->type() == QEvent::Expose && m_window->isExposed()) {
            m_window->removeEventFilter(this);
            later();
        }
        return false;
    }

private:
    void later() {
        QTimer::singleShot(0, this, [shared = m_shared] {
            if (auto s = shared.lock())
                s->load();
        });
    }

    QPointer<QWindow> m_window;
    std::weak_ptr<DeviceModule::Shared> m_shared;
};

} // namespace

void DeviceModule::Shared::load() {
    if (state != State::waiting)
        return;
    state = State::loading;
    loading.start();
    if (frameWatcher)
        frameWatcher->deleteLater();
    const std::weak_ptr<Shared> weak = weak_from_this();
    // The module and the libraries it needs are opened and relocated on a thread of
    // their own, so the window and App's start-up go on meanwhile. The file is checked
    // first and every symbol bound at once (openModule): a module cut short or one
    // that no longer fits its libraries is "not loaded", with the reason.
    auto open = [open = this->open, file = path] {
        QString why;
        void *handle = open(file, &why);
        return std::make_pair(handle, why);
    };
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        const auto [handle, why] = open();
        opened(handle, why);
        return;
    }
    openerStarted();
    std::thread([open, weak, app, gate = openerGate] {
        const auto [handle, why] = open();
        {
            // The application outlives the module (main, runBackgroundPass): while the
            // module is here, so is the application.
            std::lock_guard lock(gate->mutex);
            if (!gate->abandoned) {
                QMetaObject::invokeMethod(
                    app,
                    [weak, handle = handle, why = why] {
                        if (auto s = weak.lock())
                            s->opened(handle, why);
                    },
                    Qt::QueuedConnection);
            }
        }
        openerEnded();
    }).detach();
}

void DeviceModule::Shared::opened(void *handle, const QString &why) {
    if (!handle) {
        fail(QStringLiteral("cannot open %1: %2").arg(path, why));
        return;
    }
    // The module stays open for the life of the process, as App does.
    auto entry = reinterpret_cast<MvDeviceModuleFn>(::dlsym(handle, kMvDeviceModuleEntrySymbol));
    if (!entry) {
        fail(QStringLiteral("%1 has no entry point %2").arg(path, QLatin1String(kMvDeviceModuleEntrySymbol)));
        return;
    }
    // Without a messenger (no channel held) the module still makes the bridges.
    RelayMessenger *relay = messenger ? new RelayMessenger(messenger, weak_from_this()) : nullptr;
    SystemBridges made;
    MvDeviceModuleContext context{kMvDeviceModuleVersion, relay, &made};
    int rc = -1;
    try {
        rc = entry(&context);
    } catch (...) {
    }
    if (relay)
        relay->release();
    if (rc == 1) {
        // The entry refuses a context of another version (device_module_entry.cpp).
        fail(QStringLiteral("%1 is not the device module this program was built with").arg(path));
        return;
    }
    if (rc != 0) {
        fail(QStringLiteral("%1 did not start (%2)").arg(path).arg(rc));
        return;
    }
    bridges = std::move(made);
    state = State::loaded;
    // The watchers as the dispatcher starts them: cameras, volumes, then the iPhone link.
    for (const std::shared_ptr<SystemBridge> &watcher : {bridges.camera, bridges.volume, bridges.iphone}) {
        if (watcher)
            watcher->start();
    }
    if (heldChannels.count(kLibraryChannel)) {
        MethodCallHandler library = bridges.library;
        if (!library)
            library = [](const MethodCall &, MethodResult result) { result.notImplemented(); };
        MethodChannel(kLibraryChannel, relay).setMethodCallHandler(std::move(library));
    }
    // A held channel the module did not take is not served by it.
    std::vector<QString> left;
    for (const auto &[channel, waiting] : heldChannels)
        left.push_back(channel);
    for (const QString &channel : left) {
        qWarning("Murnavelle host: the device module does not serve %s", qPrintable(channel));
        MethodChannel(channel, relay).setMethodCallHandler(
            [](const MethodCall &, MethodResult result) { result.notImplemented(); });
    }
    settleLister(bridges.appleDevices);
    QStringList held;
    for (const HeldCall &call : heldCalls)
        held << call.call.method;
    qInfo("Murnavelle host: device module in after %lld ms (%s); answering the calls held meanwhile: %s",
          static_cast<long long>(loading.elapsed()), qPrintable(path), held.isEmpty() ? "none" : qPrintable(held.join(QStringLiteral(", "))));
    for (HeldCall &held : std::exchange(heldCalls, {})) {
        if (!offer(held.call, held.result))
            held.result.notImplemented();
    }
}

void DeviceModule::Shared::fail(const QString &why) {
    state = State::failed;
    error = why;
    qWarning("Murnavelle host: device support is not available (%s); cameras, volumes, iPhones and the "
             "photo library's analysis answer with an error",
             qPrintable(why));
    settleLister(nullptr);
    if (messenger) {
        // Kept for the process, as a module's would be.
        auto *relay = new RelayMessenger(messenger, weak_from_this());
        relay->release();
        std::vector<QString> held;
        for (const auto &[channel, waiting] : heldChannels)
            held.push_back(channel);
        const QString text = unavailableText();
        for (const QString &channel : held) {
            MethodChannel(channel, relay).setMethodCallHandler(
                [text](const MethodCall &, MethodResult result) { result.error(kUnavailable, text); });
        }
    }
    for (HeldCall &held : std::exchange(heldCalls, {}))
        held.result.error(kUnavailable, unavailableText());
}

void DeviceModule::Shared::settleLister(std::shared_ptr<AppleDeviceLister> lister) {
    {
        std::lock_guard lock(gate->mutex);
        gate->settled = true;
        gate->lister = std::move(lister);
    }
    gate->settledChanged.notify_all();
}

void DeviceModule::Shared::hold(BinaryMessenger *on, const QString &channel) {
    if (messenger && messenger != on)
        qWarning("Murnavelle host: the device module's channels are held on two messengers");
    messenger = on;
    heldChannels[channel];
    const std::weak_ptr<Shared> weak = weak_from_this();
    on->setMessageHandler(channel, [weak, channel](const QByteArray &message, BinaryReply reply) {
        const auto shared = weak.lock();
        if (!shared) {
            reply(QByteArray());
            return;
        }
        auto waiting = shared->heldChannels.find(channel);
        if (waiting == shared->heldChannels.end()) {
            // Registered after the module settled: nothing is held any more.
            reply(QByteArray());
            return;
        }
        waiting->second.push_back({message, std::move(reply)});
        shared->load();
    });
    if (state == State::loaded || state == State::failed)
        qWarning("Murnavelle host: %s is held after the device module settled", qPrintable(channel));
}

void DeviceModule::Shared::answerWaiting(const QString &channel, const BinaryMessageHandler &handler) {
    const auto found = heldChannels.find(channel);
    if (found == heldChannels.end())
        return;
    std::vector<HeldMessage> waiting = std::move(found->second);
    heldChannels.erase(found);
    for (HeldMessage &held : waiting) {
        if (handler)
            handler(held.message, std::move(held.reply));
        else
            held.reply(QByteArray());
    }
}

bool DeviceModule::Shared::offer(const MethodCall &call, const MethodResult &result) const {
    // How the module came in, for App's diagnostics; held like any call until it
    // settles, and answered with the error that says why where it could not.
    if (call.method == QLatin1String(kDeviceModuleStatus)) {
        result.success(ValueMap{{QStringLiteral("path"), Value(path)}});
        return true;
    }
    for (SystemBridge *bridge : {bridges.camera.get(), bridges.volume.get(), bridges.iphone.get(),
                                 bridges.airdrop.get()}) {
        if (bridge && bridge->handle(call, result))
            return true;
    }
    return false;
}

// ---- DeviceModule ----

DeviceModule::DeviceModule(QString path, Opener open) : m_shared(std::make_shared<Shared>()) {
    m_shared->path = std::move(path);
    m_shared->open = std::move(open);
}

DeviceModule::~DeviceModule() {
    // A listing of Apple devices still waiting for the module is answered now, with
    // none: the module's answer would come through the event loop, which has stopped,
    // and the worker waiting for it would hold up the program's end.
    {
        std::lock_guard lock(m_shared->gate->mutex);
        m_shared->gate->settled = true;
    }
    m_shared->gate->settledChanged.notify_all();
    // A module still being opened is not waited for: its opener finishes on its own
    // and posts nothing once the module has gone (the process's end waits for it).
    std::lock_guard lock(m_shared->openerGate->mutex);
    m_shared->openerGate->abandoned = true;
}

std::shared_ptr<SystemBridge> DeviceModule::bridge() const {
    return std::make_shared<HeldBridge>(m_shared);
}

std::shared_ptr<AppleDeviceLister> DeviceModule::lister() const {
    return std::make_shared<HeldLister>(m_shared->gate, m_shared);
}

void DeviceModule::holdLibrary(BinaryMessenger *messenger) {
    m_shared->hold(messenger, kLibraryChannel);
}

void DeviceModule::loadAfterFirstFrame(QWidget *window) {
    if (m_shared->state != State::waiting || m_shared->frameWatcher)
        return;
    QWindow *handle = window ? window->windowHandle() : nullptr;
    if (!handle) {
        load();
        return;
    }
    m_shared->frameWatcher = new FirstFrameWatcher(handle, m_shared);
}

void DeviceModule::load() {
    m_shared->load();
}

DeviceModule::State DeviceModule::state() const {
    return m_shared->state;
}

QString DeviceModule::error() const {
    return m_shared->error;
}

} // namespace mv::host
