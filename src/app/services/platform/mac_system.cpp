/*
 * Sends requests to the host over one method channel and turns each reply into a typed result.
 * Helpers near the top build the arguments and check the answers; some calls pass host failures on
 * as exceptions, while others log them or fall back to an empty result. Host events come through a
 * single subscription that opens when something first connects to the event signal. An AirDrop
 * send uses both paths: its call starts the transfer, and an event carrying the same token ends
 * it. Device polling runs as its own coroutine and shares a small state block with the watch
 * object, whose destruction ends the loop.
 */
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

    // The first value wins; later calls change nothing, so the coroutine is resumed at most once.
    void set(Value v) {
        if (value)
            return;
        // The value must be stored before the resume, because await_resume reads it straight away.
        value = std::move(v);
        // The coroutine runs inside this call and may drop its hold on the Handoff, so the waiter
        // is cleared first and no member is touched afterwards.
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }

    struct Awaiter {
        Handoff *h;
        // A value that is already there skips the suspension, which covers a callback that fires
        // before the wait begins.
        bool await_ready() const noexcept { return h->value.has_value(); }
        // There is room for one waiter; a second coroutine waiting on the same Handoff would
        // replace the first, which would then never resume.
        void await_suspend(std::coroutine_handle<> c) noexcept { h->waiter = c; }
        Value await_resume() const { return *h->value; }
    };
};

// Built outside the coroutines: GCC 12 mis-compiles braced maps of literals there.
Value onArgument(bool on) { return ValueMap{{"on", on}}; }
Value pathArgument(const QString &path) { return ValueMap{{"path", path}}; }
// "start" is left out without a start folder.
Value pickFolderArguments(const QString &title, const std::optional<QString> &start) {
    ValueMap map{{"title", title}};
    if (start)
        map.emplace_back(Value(QStringLiteral("start")), Value(*start));
    return map;
}
Value sendArguments(const QStringList &paths, const QString &token) {
    ValueList list;
    for (const QString &p : paths)
        list.emplace_back(p);
    return ValueMap{{"paths", std::move(list)}, {"token", token}};
}

// The answer of a list method: null is an empty list; anything but a list of maps is refused.
ValueList listOfMaps(const QString &method, const Value &answer) {
    if (answer.isNull())
        return {};
    if (!answer.isList())
        throw BadHostValue(QStringLiteral("%1 answered %2, not a list").arg(method, answer.debugString()).toStdString());
    // One bad entry refuses the whole list, so callers can treat each entry they get as a map.
    for (const Value &entry : *answer.list()) {
        if (!entry.isMap())
            throw BadHostValue(
                QStringLiteral("%1 answered an entry %2, not a map").arg(method, entry.debugString()).toStdString());
    }
    return *answer.list();
}

// None and an empty list differ: null means the host gave no answer, an empty list means it sees
// no devices.
std::optional<QList<AppleDevice>> devicesFrom(const Value &answer) {
    if (answer.isNull())
        return std::nullopt;
    if (!answer.isList())
        throw BadHostValue("listAppleDevices answered " + answer.debugString().toStdString());
    QList<AppleDevice> devices;
    for (const Value &entry : *answer.list())
        devices << AppleDevice::fromMap(entry);
    return devices;
}

// A malformed list counts as no list: finding a moved folder is best effort.
std::vector<std::pair<QString, std::optional<QString>>> volumesFrom(const Value &answer) {
    std::vector<std::pair<QString, std::optional<QString>>> out;
    if (!answer.isList())
        return out;
    for (const Value &v : *answer.list()) {
        const QString *path = v["path"].string();
        if (!path)
            continue;
        // A volume without a UUID stays in the list, but findOnVolumes cannot match it, since
        // sameUuid needs a value on both sides.
        std::optional<QString> uuid;
        if (const QString *u = v["uuid"].string())
            uuid = *u;
        out.emplace_back(*path, uuid);
    }
    return out;
}

// The two fields are read independently, so either can be none while the other is set.
VolumeLocation volumeFrom(const Value &answer) {
    VolumeLocation ref;
    if (const QString *uuid = answer["uuid"].string())
        ref.uuid = *uuid;
    if (const QString *root = answer["root"].string())
        ref.root = *root;
    return ref;
}

// The reply's value; its failures as the exceptions a caller expects.
const Value &valueOrThrow(const MethodChannel &channel, const QString &method, const MethodReply &reply) {
    if (reply.isError())
        throw ChannelError(reply.code, reply.message, reply.details);
    if (reply.isNotImplemented())
        throw NotImplementedError(channel.name(), method);
    return reply.value;
}

QString replyError(const MethodReply &reply) { return reply.code + QStringLiteral(": ") + reply.message; }

// Null counts as false, but any other answer that is not a boolean is thrown as BadHostValue.
bool boolOrFalse(const QString &method, const Value &answer) {
    if (answer.isNull())
        return false;
    if (!answer.isBool())
        throw BadHostValue(QStringLiteral("%1 answered %2").arg(method, answer.debugString()).toStdString());
    return *answer.boolean();
}

AirDropResult airDropResultFrom(const Value &e) {
    AirDropResult r;
    // A flag is set only by a value equal to true; a null value leaves it false.
    r.ok = e["ok"] == Value(true);
    r.cancelled = e["cancelled"] == Value(true);
    if (const QString *error = e["error"].string())
        r.error = *error;
    return r;
}

} // namespace

// ---- AppleDeviceWatch ----

struct AppleDeviceWatch::State {
    // Not owned; the polling loop reaches the channel and the clock through it, so the MacSystem
    // has to outlive the loop.
    MacSystem *system = nullptr;
    // Valid only while alive is true.
    AppleDeviceWatch *owner = nullptr;
    bool alive = true;
    // Kept from one poll to the next, so each list is worked out with what earlier polls left
    // behind.
    AppleDevicePresence presence;
    // None until the first successful poll, which is why even an empty first list is emitted.
    std::optional<QList<AppleDevice>> previous;
};

AppleDeviceWatch::AppleDeviceWatch(MacSystem &system) : m_state(std::make_shared<State>()) {
    m_state->system = &system;
    m_state->owner = this;
}

// Only the flag changes here. The loop sees it when its current wait ends, so the State can
// outlive this object by a pending host call or a sleep of 3 s.
AppleDeviceWatch::~AppleDeviceWatch() { m_state->alive = false; }

namespace {

// One step of the poll: the list to emit, or none when nothing changed or the host failed.
std::optional<QList<AppleDevice>> pollStep(AppleDeviceWatch::State &s, const MethodReply &reply, Timestamp now) {
    try {
        const Value &answer = valueOrThrow(s.system->channel(), QStringLiteral("listAppleDevices"), reply);
        // A null answer is treated as an empty list here, whereas appleDevices reports it as none.
        const QList<AppleDevice> list = s.presence.apply(devicesFrom(answer).value_or(QList<AppleDevice>()), now);
        if (s.previous && *s.previous == list)
            return std::nullopt;
        // Only entries without an equal in the previous list are logged. Going from [A] to [A, B]
        // logs B alone, and going from [A, B] to [A] logs nothing although the shorter list is
        // still emitted.
        for (const AppleDevice &d : list) {
            if (s.previous && s.previous->contains(d))
                continue;
            QStringList links;
            for (AppleLink l : d.links)
                links << appleLinkLabel(l);
            Log::i(QStringLiteral("devices"),
                   QStringLiteral("connected %1 (%2)").arg(d.displayName(), links.join(QStringLiteral(", "))));
        }
        s.previous = list;
        return list;
    } catch (const std::exception &e) {
        // A failed poll leaves previous untouched, so the next good answer is compared with the
        // last list that was emitted.
        Log::w(QStringLiteral("devices"), QStringLiteral("could not list connected devices: ") + errorText(e));
    }
    return std::nullopt;
}

// The shared pointer is taken by value, so the coroutine frame keeps the State alive after the
// watch has gone.
QCoro::Task<> pollAppleDevices(std::shared_ptr<AppleDeviceWatch::State> s) {
    Clock &clock = s->system->clock();
    while (s->alive) {
        MethodReply reply = co_await s->system->channel().invokeMethod(QString::fromUtf8("listAppleDevices"));
        // The watch may have been destroyed during the call, and owner would then dangle.
        if (!s->alive)
            break;
        if (std::optional<QList<AppleDevice>> list = pollStep(*s, reply, clock.now())) {
            Q_EMIT s->owner->devices(*list);
            // A receiver may delete the watch while handling the signal, so the flag is read again
            // before another sleep starts.
            if (!s->alive)
                break;
        }
        // The pause starts after the reply has been handled: a host that needs 1 s to answer is
        // asked about every 4 s.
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

// Qt calls this for each new connection to any signal here; repeated ones to event are harmless
// because listenToEvents returns early once subscribed.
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

// The parameters are taken by value because references could dangle once the coroutine suspends.
QCoro::Task<ValueList> MacSystem::invokeList(QString method, Value arguments) {
    MethodReply reply = co_await m_channel.invokeMethod(method, std::move(arguments));
    co_return listOfMaps(method, valueOrThrow(m_channel, method, reply));
}

QCoro::Task<bool> MacSystem::hasFullDiskAccess() {
    const QString method = QString::fromUtf8("fullDiskAccessStatus");
    MethodReply reply = co_await m_channel.invokeMethod(method);
    co_return boolOrFalse(method, valueOrThrow(m_channel, method, reply));
}

QCoro::Task<> MacSystem::openFullDiskAccessSettings() {
    const QString method = QString::fromUtf8("openFullDiskAccessSettings");
    MethodReply reply = co_await m_channel.invokeMethod(method);
    // The value is dropped; the call is made for the exceptions it throws on a failed or unhandled
    // request.
    valueOrThrow(m_channel, method, reply);
}

QCoro::Task<> MacSystem::setLauncherWindow(bool on) {
    MethodReply reply = co_await m_channel.invokeMethod(QString::fromUtf8("window.launcher"), onArgument(on));
    // A missing handler is a host without the launcher mode: the window stays as it is.
    if (reply.isError())
        Log::w(QString::fromUtf8("window"), QString::fromUtf8("launcher window not applied: ") + replyError(reply));
}

QCoro::Task<> MacSystem::setIPhoneWifi(bool on) {
    MethodReply reply = co_await m_channel.invokeMethod(QString::fromUtf8("iphone.setAutoWifi"), onArgument(on));
    // Only an error is logged; a host without this method is passed over silently.
    if (reply.isError())
        Log::w(QString::fromUtf8("devices"), QString::fromUtf8("iPhone Wi-Fi setting not applied: ") + replyError(reply));
}

QCoro::Task<bool> MacSystem::airDropAvailable() {
    const QString method = QString::fromUtf8("airdrop.available");
    MethodReply reply = co_await m_channel.invokeMethod(method);
    // An error or a missing handler both mean unavailable, so unlike hasFullDiskAccess this does
    // not throw for them.
    if (!reply.isSuccess())
        co_return false;
    co_return boolOrFalse(method, reply.value);
}

QCoro::Task<AirDropResult> MacSystem::airDropSend(QStringList paths) {
    // The token ties the outcome to this send: at clock time 1700 it is "airdrop-1700", and events
    // with another token are ignored.
    const QString token = QString::fromUtf8("airdrop-%1").arg(m_clock.now().us);
    // Subscribed before the call, so an outcome right after the reply is not missed.
    auto outcome = std::make_shared<Handoff>();
    // This connection also opens the event subscription if nothing has yet, through connectNotify.
    // The lambda shares ownership of the Handoff, and the guard removes the connection on every
    // way out.
    ConnectionGuard guard{connect(this, &MacSystem::event, this, [outcome, token](const Value &e) {
        if (e["type"] == Value(QStringLiteral("airdrop")) && e["token"] == Value(token))
            outcome->set(e);
    })};
    MethodReply reply = co_await m_channel.invokeMethod(QString::fromUtf8("airdrop.send"), sendArguments(paths, token));
    if (reply.isError()) {
        Log::w(QString::fromUtf8("airdrop"), QString::fromUtf8("send refused: %1 %2").arg(reply.code, reply.message));
        // The message is preferred, with the code standing in when the message is empty.
        co_return AirDropResult{false, false, reply.message.isEmpty() ? reply.code : reply.message};
    }
    if (reply.isNotImplemented())
        co_return AirDropResult{false, false, QString::fromUtf8("AirDrop isn’t built into this copy of Murnavelle")};
    // No time limit: the host ends every accepted send with exactly one outcome.
    Handoff::Awaiter arrival{outcome.get()};
    // If the event arrived while the reply was still awaited, this continues at once with the
    // stored value.
    Value e = co_await arrival;
    co_return airDropResultFrom(e);
}

QCoro::Task<std::optional<QList<AppleDevice>>> MacSystem::appleDevices() {
    const QString method = QString::fromUtf8("listAppleDevices");
    MethodReply reply = co_await m_channel.invokeMethod(method);
    co_return devicesFrom(valueOrThrow(m_channel, method, reply));
}

std::unique_ptr<AppleDeviceWatch> MacSystem::watchAppleDevices() {
    std::unique_ptr<AppleDeviceWatch> watch(new AppleDeviceWatch(*this));
    // The loop gets the shared State and not the watch, so the caller may destroy the returned
    // object at any time.
    launch(pollAppleDevices(watch->m_state), QStringLiteral("devices"));
    return watch;
}

QCoro::Task<std::optional<QString>> MacSystem::pickFolder(QString title, std::optional<QString> start) {
    const QString method = QString::fromUtf8("file.pickFolder");
    MethodReply reply = co_await m_channel.invokeMethod(method, pickFolderArguments(title, start));
    const Value &answer = valueOrThrow(m_channel, method, reply);
    if (answer.isNull())
        co_return std::nullopt;
    const QString *path = answer.string();
    if (!path)
        throw BadHostValue(QStringLiteral("%1 answered %2").arg(method, answer.debugString()).toStdString());
    // An empty path counts as cancelled, just like null.
    if (path->isEmpty())
        co_return std::nullopt;
    const QString chosen = *path;
    co_return chosen;
}

QCoro::Task<VolumeLocation> MacSystem::volumeOf(QString path) {
    MethodReply reply = co_await m_channel.invokeMethod(QString::fromUtf8("file.volumeInfo"), pathArgument(path));
    // On failure both fields are none, so resolveFolderOnVolume does not accept the original
    // folder for a known volume and goes on to search the mounted ones.
    co_return reply.isSuccess() ? volumeFrom(reply.value) : VolumeLocation();
}

QCoro::Task<std::vector<std::pair<QString, std::optional<QString>>>> MacSystem::volumes() {
    MethodReply reply = co_await m_channel.invokeMethod(QString::fromUtf8("volume.list"));
    co_return reply.isSuccess() ? volumesFrom(reply.value) : std::vector<std::pair<QString, std::optional<QString>>>();
}

} // namespace mv
