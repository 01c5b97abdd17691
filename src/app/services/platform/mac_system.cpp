#include "app/services/platform/mac_system.h"

#include "app/core/channels.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "engine/event_channel.h"

#include <QMetaMethod>

#include <coroutine>

namespace mv {
namespace {

const QString kMacosChannel = QString::fromUtf8("murnavelle/macos");
const QString kEventsChannel = QString::fromUtf8("murnavelle/macos/events");

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Disconnects when it goes, whichever way the coroutine leaves.
struct ConnectionGuard {
    QMetaObject::Connection connection;
    ~ConnectionGuard() { QObject::disconnect(connection); }
};

// One value handed from a callback to a waiting coroutine, in either order.
struct Handoff {
    std::optional<Value> value;
    std::coroutine_handle<> waiter;

    void set(Value v) {
        if (value)
            return;
        value = std::move(v);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }

    struct Awaiter {
        Handoff *h;
        bool await_ready() const noexcept { return h->value.has_value(); }
        void await_suspend(std::coroutine_handle<> c) noexcept { h->waiter = c; }
        Value await_resume() const { return *h->value; }
    };
};

// Built outside the coroutines: GCC 12 mis-compiles braced maps of literals there.
Value onArgument(bool on) { return ValueMap{{"on", on}}; }
Value pathArgument(const QString &path) { return ValueMap{{"path", path}}; }
Value sendArguments(const QStringList &paths, const QString &token) {
    ValueList list;
    for (const QString &p : paths)
        list.emplace_back(p);
    return ValueMap{{"paths", std::move(list)}, {"token", token}};
}

} // namespace

// ---- AppleDeviceWatch ----

struct AppleDeviceWatch::State {
    MacSystem *system = nullptr;
    AppleDeviceWatch *owner = nullptr;
    bool alive = true;
    AppleDevicePresence presence;
    std::optional<QList<AppleDevice>> previous;
};

namespace {

QCoro::Task<> pollAppleDevices(std::shared_ptr<AppleDeviceWatch::State> s);

} // namespace

AppleDeviceWatch::AppleDeviceWatch(MacSystem &system) : m_state(std::make_shared<State>()) {
    m_state->system = &system;
    m_state->owner = this;
}

AppleDeviceWatch::~AppleDeviceWatch() { m_state->alive = false; }

namespace {

QCoro::Task<> pollAppleDevices(std::shared_ptr<AppleDeviceWatch::State> s) {
    Clock &clock = s->system->clock();
    while (s->alive) {
        try {
            std::optional<QList<AppleDevice>> answer = co_await s->system->appleDevices();
            if (!s->alive)
                break;
            const QList<AppleDevice> list = s->presence.apply(answer.value_or(QList<AppleDevice>()), clock.now());
            if (!s->previous || *s->previous != list) {
                for (const AppleDevice &d : list) {
                    if (s->previous && s->previous->contains(d))
                        continue;
                    QStringList links;
                    for (AppleLink l : d.links)
                        links << appleLinkLabel(l);
                    Log::i(QString::fromUtf8("devices"),
                           QString::fromUtf8("connected %1 (%2)").arg(d.displayName(), links.join(QString::fromUtf8(", "))));
                }
                s->previous = list;
                Q_EMIT s->owner->devices(list);
            }
        } catch (const std::exception &e) {
            Log::w(QString::fromUtf8("devices"), QString::fromUtf8("could not list connected devices: ") + errorText(e));
        }
        if (!s->alive)
            break;
        co_await clock.sleep(MacSystem::kPollInterval);
    }
}

} // namespace

// ---- MacSystem ----

MacSystem &MacSystem::instance() {
    static MacSystem *system = new MacSystem(appMessenger()); // Lives until the process ends.
    return *system;
}

MacSystem::MacSystem(BinaryMessenger *messenger, Clock &clock, QObject *parent)
    : QObject(parent), m_channel(kMacosChannel, messenger), m_messenger(messenger), m_clock(clock) {}

MacSystem::~MacSystem() = default;

void MacSystem::connectNotify(const QMetaMethod &signal) {
    if (signal == QMetaMethod::fromSignal(&MacSystem::event))
        listenToEvents();
}

void MacSystem::listenToEvents() {
    if (m_events)
        return;
    m_events = EventChannel(kEventsChannel, m_messenger).listen(Value(), [this](const Value &e) {
        if (e.isMap())
            Q_EMIT event(e);
        else
            Log::w(QString::fromUtf8("system"), QString::fromUtf8("ignored a host event that is not a map: ") + e.debugString());
    });
}

QCoro::Task<ValueList> MacSystem::invokeList(QString method, Value arguments) {
    const Value answer = co_await m_channel.invoke(method, std::move(arguments));
    if (answer.isNull())
        co_return ValueList();
    if (!answer.isList())
        throw BadHostValue(QString::fromUtf8("%1 answered %2, not a list").arg(method, answer.debugString()).toStdString());
    for (const Value &entry : *answer.list()) {
        if (!entry.isMap())
            throw BadHostValue(
                QString::fromUtf8("%1 answered an entry %2, not a map").arg(method, entry.debugString()).toStdString());
    }
    co_return *answer.list();
}

QCoro::Task<bool> MacSystem::hasFullDiskAccess() {
    const Value answer = co_await m_channel.invoke(QString::fromUtf8("fullDiskAccessStatus"));
    if (answer.isNull())
        co_return false;
    if (!answer.isBool())
        throw BadHostValue("fullDiskAccessStatus answered " + answer.debugString().toStdString());
    co_return *answer.boolean();
}

QCoro::Task<> MacSystem::openFullDiskAccessSettings() {
    co_await m_channel.invoke(QString::fromUtf8("openFullDiskAccessSettings"));
}

QCoro::Task<> MacSystem::setLauncherWindow(bool on) {
    try {
        co_await m_channel.invoke(QString::fromUtf8("window.launcher"), onArgument(on));
    } catch (const ChannelError &e) {
        Log::w(QString::fromUtf8("window"), QString::fromUtf8("launcher window not applied: ") + errorText(e));
    } catch (const NotImplementedError &) {
        // A host without the launcher mode: the window simply stays as it is.
    }
}

QCoro::Task<> MacSystem::setIPhoneWifi(bool on) {
    try {
        co_await m_channel.invoke(QString::fromUtf8("iphone.setAutoWifi"), onArgument(on));
    } catch (const ChannelError &e) {
        Log::w(QString::fromUtf8("devices"), QString::fromUtf8("iPhone Wi-Fi setting not applied: ") + errorText(e));
    } catch (const NotImplementedError &) {
    }
}

QCoro::Task<bool> MacSystem::airDropAvailable() {
    Value answer;
    try {
        answer = co_await m_channel.invoke(QString::fromUtf8("airdrop.available"));
    } catch (const ChannelError &) {
        co_return false;
    } catch (const NotImplementedError &) {
        co_return false;
    }
    if (answer.isNull())
        co_return false;
    if (!answer.isBool())
        throw BadHostValue("airdrop.available answered " + answer.debugString().toStdString());
    co_return *answer.boolean();
}

QCoro::Task<AirDropResult> MacSystem::airDropSend(QStringList paths) {
    const QString token = QString::fromUtf8("airdrop-%1").arg(m_clock.now().us);
    // Subscribed before the call, so an outcome right after the reply is not missed.
    auto outcome = std::make_shared<Handoff>();
    ConnectionGuard guard{connect(this, &MacSystem::event, this, [outcome, token](const Value &e) {
        if (e["type"] == Value("airdrop") && e["token"] == Value(token))
            outcome->set(e);
    })};
    Value arguments = sendArguments(paths, token);
    try {
        co_await m_channel.invoke(QString::fromUtf8("airdrop.send"), std::move(arguments));
    } catch (const ChannelError &e) {
        Log::w(QString::fromUtf8("airdrop"), QString::fromUtf8("send refused: %1 %2").arg(e.code, e.message));
        co_return AirDropResult{false, false, e.message.isEmpty() ? e.code : e.message};
    } catch (const NotImplementedError &) {
        co_return AirDropResult{false, false, QString::fromUtf8("AirDrop isn’t built into this copy of Murnavelle")};
    }
    // No time limit: the host ends every accepted send with exactly one outcome.
    const Value e = co_await Handoff::Awaiter{outcome.get()};
    AirDropResult r;
    r.ok = e["ok"] == Value(true);
    r.cancelled = e["cancelled"] == Value(true);
    if (const QString *error = e["error"].string())
        r.error = *error;
    co_return r;
}

QCoro::Task<std::optional<QList<AppleDevice>>> MacSystem::appleDevices() {
    const Value answer = co_await m_channel.invoke(QString::fromUtf8("listAppleDevices"));
    if (answer.isNull())
        co_return std::nullopt;
    if (!answer.isList())
        throw BadHostValue("listAppleDevices answered " + answer.debugString().toStdString());
    QList<AppleDevice> devices;
    for (const Value &entry : *answer.list())
        devices << AppleDevice::fromMap(entry);
    co_return devices;
}

std::unique_ptr<AppleDeviceWatch> MacSystem::watchAppleDevices() {
    std::unique_ptr<AppleDeviceWatch> watch(new AppleDeviceWatch(*this));
    launch(pollAppleDevices(watch->m_state), QString::fromUtf8("devices"));
    return watch;
}

QCoro::Task<VolumeRef> MacSystem::volumeOf(QString path) {
    try {
        Value arguments = pathArgument(path);
        const Value answer = co_await m_channel.invoke(QString::fromUtf8("file.volumeInfo"), std::move(arguments));
        VolumeRef ref;
        if (const QString *uuid = answer["uuid"].string())
            ref.uuid = *uuid;
        if (const QString *root = answer["root"].string())
            ref.root = *root;
        co_return ref;
    } catch (const std::exception &e) {
        Log::d(QString::fromUtf8("system"), QString::fromUtf8("no volume for %1: %2").arg(path, errorText(e)));
    }
    co_return VolumeRef();
}

QCoro::Task<std::vector<std::pair<QString, std::optional<QString>>>> MacSystem::volumes() {
    std::vector<std::pair<QString, std::optional<QString>>> out;
    try {
        const ValueList list = co_await invokeList(QString::fromUtf8("volume.list"));
        for (const Value &v : list) {
            const QString *path = v["path"].string();
            if (!path)
                continue;
            std::optional<QString> uuid;
            if (const QString *u = v["uuid"].string())
                uuid = *u;
            out.emplace_back(*path, uuid);
        }
    } catch (const std::exception &e) {
        Log::d(QString::fromUtf8("system"), QString::fromUtf8("volume list unavailable: ") + errorText(e));
        out.clear();
    }
    co_return out;
}

} // namespace mv
