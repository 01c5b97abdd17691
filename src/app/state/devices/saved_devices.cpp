/*
 * Remembers the devices seen among the explorer's sources, stores them as a JSON array under one
 * key, and offers the absent ones as placeholder sources. Changes of the source list go through
 * rememberLatest to remember, and a selected source goes to markConnected; both wait for the first
 * load, change a copy of the list, publish it and then save. saveSoon spaces the writes by
 * kSaveInterval, while saveNow waits only for a write in flight. Publishing has to come before
 * saving, because save serializes the current state.
 */
#include "app/state/devices/saved_devices.h"

#include "app/core/errors.h"
#include "app/core/iso_time.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/services/explorer/source_ref.h"
#include "app/state/common/app_providers.h"
#include "clock/clock.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace mv {

namespace {

const QString kSavedDevicesKey = QStringLiteral("saved_devices");
const QString kSeparator = QStringLiteral(" · ");

Timestamp epochStartLocal() {
    // Midnight of 1 January 1970 in local time, so a device without a readable date sorts as very
    // old. In a zone one hour ahead of UTC on that day this is -3600000 ms.
    return Timestamp::fromMs(QDateTime(QDate(1970, 1, 1), QTime(0, 0)).toMSecsSinceEpoch());
}

// A text field: missing or null gives `fallback`, another type makes the element unreadable.
std::optional<QString> jsonTextField(const Json &json, const char *key, const QString &fallback) {
    const Json *value = json::find(json, key);
    if (!value)
        return fallback;
    if (!value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

} // namespace

// The key and a known kind are required, and a name or detail of the wrong type rejects the
// device. The remaining fields are lenient: a flag that is not a boolean reads as false, and an
// unreadable date leaves the epoch start.
std::optional<SavedDevice> SavedDevice::fromJson(const Json &json) {
    if (!json.is_object())
        return std::nullopt;
    const Json *key = json::find(json, "key");
    const Json *kind = json::find(json, "kind");
    if (!key || !key->is_string() || !kind || !kind->is_string())
        return std::nullopt;
    const std::optional<SourceKind> parsedKind =
        enumFromName<SourceKind>(QString::fromStdString(kind->get<std::string>()));
    if (!parsedKind)
        return std::nullopt;
    const std::optional<QString> name = jsonTextField(json, "name", QStringLiteral("Device"));
    const std::optional<QString> detail = jsonTextField(json, "detail", QString());
    if (!name || !detail)
        return std::nullopt;
    SavedDevice device;
    device.key = QString::fromStdString(key->get<std::string>());
    device.kind = *parsedKind;
    device.name = *name;
    device.detail = *detail;
    const Json *isPhone = json::find(json, "isPhone");
    device.isPhone = isPhone && isPhone->is_boolean() && isPhone->get<bool>();
    const Json *connected = json::find(json, "connected");
    // The kind decides first, so a stored flag matters just for kinds that are not plugged in;
    // toJson leaves the flag out for the others.
    device.connected = pluggedIn(device.kind) || (connected && connected->is_boolean() && connected->get<bool>());
    device.lastSeen = epochStartLocal();
    const Json *lastSeen = json::find(json, "lastSeen");
    if (lastSeen && lastSeen->is_string())
        if (const auto parsed = parseIsoTimestamp(QString::fromStdString(lastSeen->get<std::string>())))
            device.lastSeen = *parsed;
    return device;
}

Json SavedDevice::toJson() const {
    Json json = Json::object();
    json["key"] = key.toStdString();
    json["kind"] = toName(kind).toStdString();
    json["name"] = name.toStdString();
    json["detail"] = detail.toStdString();
    json["isPhone"] = isPhone;
    json["lastSeen"] = lastSeen.toLocalIso().toStdString();
    // The kinds one plugs in are connected by nature; the flag is written for the others.
    if (connected && !pluggedIn(kind))
        json["connected"] = true;
    return json;
}

// Drops the parts that change from one sighting to the next, so that remember, which compares
// details, does not take a new item count or free space for a changed device. "Card · 12 GB free"
// becomes "Card".
QString SavedDevice::steadyDetail(const QString &detail) {
    QStringList kept;
    for (const QString &part : detail.split(kSeparator)) {
        if (part == QLatin1String("Wi-Fi") || part == QLatin1String("USB") || part.endsWith(QLatin1String(" items")) ||
            part.endsWith(QLatin1String(" free")))
            continue;
        kept << part;
    }
    return kept.join(kSeparator);
}

SavedDevice SavedDevice::describe(const ExplorerSource &source, Timestamp now) {
    SavedDevice device;
    // The key is empty for a source without a ref; remember avoids this by asking worthSaving
    // first.
    device.key = source.ref ? source.ref->key() : QString();
    device.kind = source.kind;
    device.name = source.name;
    device.detail = steadyDetail(source.detail);
    device.isPhone = source.isPhone;
    device.lastSeen = now;
    device.connected = pluggedIn(source.kind);
    return device;
}

bool SavedDevice::pluggedIn(SourceKind kind) { return kind == SourceKind::camera || kind == SourceKind::volume; }

QString SavedDevice::lastSeenText(Timestamp lastSeen) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(lastSeen.ms());
    // The C locale keeps the month names English whatever the system's language: "5 Mar, 14:07".
    return QLocale::c().toString(local, QStringLiteral("d MMM, HH:mm"));
}

ExplorerSource SavedDevice::toSource() const {
    ExplorerSource source;
    // The prefix marks a placeholder and keeps its id apart from a live source's.
    // makeSavedDevicesController cuts these six characters off again to get the key.
    source.id = QStringLiteral("saved:") + key;
    source.kind = kind;
    source.name = name;
    // A key that does not parse leaves the ref unset, and the placeholder is still returned.
    if (const std::optional<SourceRef> parsed = SourceRef::parse(key))
        source.ref = std::make_shared<const SourceRef>(*parsed);
    QStringList parts;
    if (!detail.isEmpty())
        parts << detail;
    // Joined with the stored detail when there is one: "Card · Last seen 5 Mar, 14:07".
    parts << QStringLiteral("Last seen ") + lastSeenText(lastSeen);
    source.detail = parts.join(kSeparator);
    source.note = howToConnect();
    source.isPhone = isPhone;
    return source;
}

QString SavedDevice::howToConnect() const {
    switch (kind) {
    case SourceKind::camera:
        if (isPhone)
            return QStringLiteral("Plug %1 in with a cable, or have it unlocked on this Wi-Fi network.").arg(name);
        return QStringLiteral("Plug %1 in with a cable.").arg(name);
    case SourceKind::volume:
        return QStringLiteral("Plug the card or drive in.");
    case SourceKind::peer:
        return QStringLiteral("Open Murnavelle on %1 and turn on Receive.").arg(name);
    case SourceKind::wifiOnly:
        return platform_texts::kWifiOnlyHowToConnect.toString().arg(name);
    // Leaves the switch for the general advice below. With no default branch, compilers can warn
    // when a new kind is not handled.
    case SourceKind::server:
        break;
    }
    return QStringLiteral("Check the connection in Settings.");
}

SavedDevicesController::SavedDevicesController(Deps deps, QObject *parent)
    : StateHolder<QList<SavedDevice>>({}, parent), m_deps(std::move(deps)) {}

QCoro::Task<> SavedDevicesController::loaded() {
    // Callers share one first load through m_firstLoad. read logs a failure instead of passing it
    // on, so those waiting here continue with the list as it stood.
    QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
    co_await std::move(joined);
}

QCoro::Task<> SavedDevicesController::read() {
    // The read runs on its own (the first load drives it): the controller may be
    // gone by the time the store answers.
    const QPointer<SavedDevicesController> self(this);
    std::exception_ptr failure;
    QList<SavedDevice> devices;
    try {
        QCoro::Task<std::optional<QString>> reading = m_deps.store.getString(kSavedDevicesKey);
        const std::optional<QString> stored = co_await std::move(reading);
        if (!self)
            co_return;
        if (stored) {
            // Text that is not JSON throws here and ends in the same catch as a failing store;
            // nothing is published then.
            const Json parsed = Json::parse(stored->toStdString());
            if (!parsed.is_array())
                throw ModelJsonError("saved devices: not a JSON array");
            // One unreadable device is left out; the rest are kept (and saved again).
            for (const Json &element : parsed)
                if (std::optional<SavedDevice> device = SavedDevice::fromJson(element))
                    devices.append(*device);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::w(QStringLiteral("devices"), QStringLiteral("saved devices not read: %1").arg(describeError(failure)));
        co_return;
    }
    publish(std::move(devices));
}

QCoro::Task<> SavedDevicesController::save() {
    // The array is built before the wait, so it holds the list as it was when the write began. A
    // change made during the wait is missing from it and relies on m_dirty for another write.
    Json array = Json::array();
    for (const SavedDevice &device : state())
        array.push_back(device.toJson());
    QCoro::Task<> writing = m_deps.store.setString(kSavedDevicesKey, QString::fromStdString(array.dump()));
    co_await std::move(writing);
}

Clock &SavedDevicesController::clock() const { return m_deps.clock ? *m_deps.clock : Clock::system(); }

QCoro::Task<> SavedDevicesController::write() {
    m_writing = true;
    // Cleared before save takes the list: a change during the write sets it again, which is how
    // the end of this function knows that another write is due.
    m_dirty = false;
    m_lastWriteMs = clock().monotonicMs();
    const QPointer<SavedDevicesController> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = save();
        co_await std::move(saving);
    } catch (...) {
        // Held rather than left to propagate, because m_writing has to be reset and `written`
        // emitted after a failure too; otherwise saveNow would wait on.
        failure = std::current_exception();
    }
    if (!self)
        co_return; // the controller went during the write
    m_writing = false;
    // What changed during the write goes in the next one, after the interval.
    if (m_dirty)
        deferSave(kSaveInterval);
    // Emitted after m_writing is reset, since saveNow tests that flag again when it wakes. No
    // member is touched after this line, so a slot may let the controller go.
    Q_EMIT written();
    if (failure)
        std::rethrow_exception(failure);
}

void SavedDevicesController::deferSave(std::chrono::milliseconds delay) {
    // A timer already pending stays as it is, even if the new delay is shorter. Its callback
    // writes the list of that later moment.
    if (m_saveTimer && m_saveTimer->pending())
        return;
    m_saveTimer = clock().schedule(delay, this, [this] {
        // A write begun meanwhile schedules the next one itself when it ends.
        if (m_dirty && !m_writing)
            launch(write(), QStringLiteral("devices"));
    });
}

QCoro::Task<> SavedDevicesController::saveSoon() {
    m_dirty = true;
    if (m_writing || (m_saveTimer && m_saveTimer->pending()))
        co_return; // the write in flight or the one scheduled takes the latest list
    // Without an earlier write the full interval counts as passed, so the first save goes out at
    // once. After a write begun 400 ms ago, the delay is kSaveInterval less 400 ms.
    const std::int64_t since = m_lastWriteMs ? clock().monotonicMs() - *m_lastWriteMs : kSaveInterval.count();
    if (since < kSaveInterval.count()) {
        deferSave(std::chrono::milliseconds(kSaveInterval.count() - since));
        co_return;
    }
    QCoro::Task<> writing = write();
    co_await std::move(writing);
}

QCoro::Task<> SavedDevicesController::saveNow() {
    m_dirty = true;
    // A loop, because several callers may wake on the same signal and the first of them may have
    // begun the next write already.
    while (m_writing) {
        auto ended = qCoro(this, &SavedDevicesController::written);
        co_await std::move(ended);
    }
    // A write that began after this change has taken it already.
    if (!m_dirty)
        co_return;
    // Runs even with a timer pending; if nothing changes afterwards, the timer finds m_dirty false
    // and writes nothing.
    QCoro::Task<> writing = write();
    co_await std::move(writing);
}

void SavedDevicesController::rememberLatest(QList<ExplorerSource> sources) {
    // Replaces a list still waiting, so only the latest is kept. If B and then C arrive while A is
    // being remembered, B is skipped and C comes next.
    m_queued = std::move(sources);
    if (!m_remembering)
        launch(rememberQueued(), QStringLiteral("devices"));
}

QCoro::Task<> SavedDevicesController::rememberQueued() {
    m_remembering = true;
    const QPointer<SavedDevicesController> self(this);
    while (m_queued) {
        QList<ExplorerSource> sources = std::move(*m_queued);
        // Moving the list out leaves the optional engaged; without the reset the loop would not
        // end. A list that arrives during the wait fills it again and gets the next round.
        m_queued.reset();
        std::exception_ptr failure;
        try {
            QCoro::Task<> remembering = remember(std::move(sources));
            co_await std::move(remembering);
        } catch (...) {
            failure = std::current_exception();
        }
        // Checked before the loop reads m_queued again, as the controller may have been destroyed
        // during the wait.
        if (!self)
            co_return;
        if (failure)
            Log::w(QStringLiteral("devices"), QStringLiteral("devices not remembered: %1").arg(describeError(failure)));
    }
    m_remembering = false;
}

bool SavedDevicesController::worthSaving(const ExplorerSource &source) {
    // The ref is required because its key identifies the device; makeSavedDevicesController relies
    // on this test before it dereferences the ref.
    return source.ref && source.id != QLatin1String("vol:~") && !source.isSaved() && source.kind != SourceKind::server;
}

QCoro::Task<> SavedDevicesController::remember(QList<ExplorerSource> sources) {
    QCoro::Task<> loading = loaded();
    co_await std::move(loading);
    const Clock &clock = m_deps.clock ? *m_deps.clock : Clock::system();
    const Timestamp now = clock.now();
    // Copied after the load has been awaited. From here to publish there is no further wait, so no
    // other coroutine's change on this thread can slip in between and be overwritten.
    QList<SavedDevice> devices = state();
    QSet<QString> live;
    QSet<QString> known;
    for (const ExplorerSource &source : sources) {
        if (!worthSaving(source))
            continue;
        SavedDevice seen = SavedDevice::describe(source, now);
        // Covers a device opened before it was in the list: markConnected noted its key in
        // m_opened, and the flag is set when the device is added.
        seen.connected = seen.connected || m_opened.contains(seen.key);
        live.insert(seen.key);
        const auto found =
            std::find_if(devices.begin(), devices.end(), [&](const SavedDevice &d) { return d.key == seen.key; });
        if (found == devices.end()) {
            devices.append(seen);
            continue;
        }
        known.insert(seen.key);
        // Once set, the flag survives later sightings, which for kinds not plugged in would
        // describe the device as not connected.
        seen.connected = seen.connected || found->connected;
        const bool same = found->name == seen.name && found->detail == seen.detail && found->kind == seen.kind &&
                          found->connected == seen.connected;
        // An unchanged device gets a new last-seen time only once kSeenAgainUs has passed, so
        // frequent source updates do not each cause a write.
        if (same && now.us - found->lastSeen.us < kSeenAgainUs)
            continue;
        *found = seen;
    }
    devices = kept(std::move(devices), live, known);
    // Many devices at once (a crowded network) change nothing when the same ones are
    // kept: nothing is written.
    if (devices == state())
        co_return;
    publish(std::move(devices));
    QCoro::Task<> saving = saveSoon();
    co_await std::move(saving);
}

// Cuts the list to kMaxDevices and returns it newest first. `live` holds the keys seen in this
// round and `known` those of them that were already listed.
QList<SavedDevice> SavedDevicesController::kept(QList<SavedDevice> devices, const QSet<QString> &live,
                                                const QSet<QString> &known) {
    const auto newestFirst = [](const SavedDevice &a, const SavedDevice &b) { return a.lastSeen > b.lastSeen; };
    std::stable_sort(devices.begin(), devices.end(), newestFirst);
    if (devices.size() <= kMaxDevices)
        return devices;
    // Lower ranks are kept first: connected, then seen now and already listed, then seen now for
    // the first time, then absent. Newcomers on a crowded network thus cannot push out known
    // devices that are present.
    const auto rank = [&](const SavedDevice &d) {
        if (d.connected)
            return 0;
        if (known.contains(d.key))
            return 1;
        return live.contains(d.key) ? 2 : 3;
    };
    // Stable, so each rank stays newest first and the cut takes the oldest of the last rank. With
    // room for two, an old connected device and two newcomers leave the connected one and the
    // first newcomer; the final sort then puts the newcomer on top.
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const SavedDevice &a, const SavedDevice &b) { return rank(a) < rank(b); });
    devices.resize(kMaxDevices);
    std::stable_sort(devices.begin(), devices.end(), newestFirst);
    return devices;
}

QCoro::Task<> SavedDevicesController::markConnected(QString key) {
    QCoro::Task<> loading = loaded();
    co_await std::move(loading);
    // Noted before the lookup, so that a key not listed yet still counts when remember adds its
    // device.
    m_opened.insert(key);
    QList<SavedDevice> devices = state();
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const SavedDevice &d) { return d.key == key; });
    if (found == devices.end() || found->connected)
        co_return;
    found->connected = true;
    publish(std::move(devices));
    QCoro::Task<> saving = saveNow();
    co_await std::move(saving);
}

QCoro::Task<> SavedDevicesController::forget(QString key) {
    QCoro::Task<> loading = loaded();
    co_await std::move(loading);
    QList<SavedDevice> devices = state();
    // Removes by key; a device still among the live sources is added again the next time remember
    // runs.
    devices.removeIf([&](const SavedDevice &d) { return d.key == key; });
    publish(std::move(devices));
    QCoro::Task<> saving = saveNow();
    co_await std::move(saving);
}

QList<ExplorerSource> SavedDevicesController::placeholders(const QList<SavedDevice> &saved,
                                                           const QList<ExplorerSource> &live) {
    // Compared by ref key, not by id, since a placeholder's id differs from the live one. A live
    // source without a ref hides no placeholder.
    QSet<QString> present;
    for (const ExplorerSource &source : live)
        if (source.ref)
            present.insert(source.ref->key());
    QList<ExplorerSource> out;
    for (const SavedDevice &device : saved)
        if (!present.contains(device.key))
            out.append(device.toSource());
    return out;
}

std::unique_ptr<SavedDevicesController>
makeSavedDevicesController(SavedDevicesController::Deps deps, StateHolder<QList<ExplorerSource>> &sources,
                           StateHolder<std::optional<QString>> *selected) {
    auto controller = std::make_unique<SavedDevicesController>(std::move(deps));
    SavedDevicesController *raw = controller.get();
    // With `raw` as the context object, Qt drops the connection when the controller is destroyed.
    // `sources` is captured by reference and has to outlive the connections made here.
    QObject::connect(&sources, &ProviderBase::changed, raw, [raw, &sources] { raw->rememberLatest(sources.state()); });
    if (selected) {
        QObject::connect(selected, &ProviderBase::changed, raw, [raw, &sources, selected] {
            const std::optional<QString> id = selected->state();
            if (!id)
                return;
            // A placeholder names its key; a live source has it in its ref.
            if (id->startsWith(QLatin1String("saved:"))) {
                launch(raw->markConnected(id->mid(6)), QStringLiteral("devices"));
                return;
            }
            for (const ExplorerSource &source : sources.state())
                if (source.id == *id && SavedDevicesController::worthSaving(source))
                    launch(raw->markConnected(source.ref->key()), QStringLiteral("devices"));
        });
    }
    // Takes in the sources already present, for which no change signal will come.
    raw->rememberLatest(sources.state());
    return controller;
}

const Provider<SavedDevicesController> savedDevicesProvider{[](ProviderContainer &container) {
    // The null clock makes the controller fall back to the system clock.
    return makeSavedDevicesController({PreferenceStore(), nullptr}, container.read(explorerSourcesProvider),
                                      &container.read(selectedSourceProvider));
}};

const Provider<ComputedProvider<QList<ExplorerSource>>> savedSourcesProvider{[](ProviderContainer &container) {
    auto &sources = container.read(explorerSourcesProvider);
    auto &saved = container.read(savedDevicesProvider);
    auto provider = std::make_unique<ComputedProvider<QList<ExplorerSource>>>(
        [&sources, &saved] { return SavedDevicesController::placeholders(saved.state(), sources.state()); });
    // Both inputs matter: a placeholder goes when its device turns up live, and comes or goes as
    // the saved list changes. The rebuild below computes the first value without waiting for a
    // change.
    provider->watchInput(&sources);
    provider->watchInput(&saved);
    provider->rebuild();
    return provider;
}};

namespace {
class RootSavedDevices : public SavedDevicesApi {
public:
    // Looks up the root container at each call, so the static object in rootSavedDevices holds no
    // state of its own.
    QCoro::Task<> firstLoad() override { return ProviderContainer::root().read(savedDevicesProvider).loaded(); }
};
} // namespace

SavedDevicesApi &rootSavedDevices() {
    static RootSavedDevices entry;
    return entry;
}

} // namespace mv
