#pragma once

#include "app/core/providers.h"
#include "app/data/models/json.h"
#include "app/data/stores/preference_store.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/first_load.h"
#include "clock/timestamp.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace mv {

class Clock;
class TimerHandle;

template <> struct EnumNames<SourceKind> {
    static constexpr std::array<const char *, 5> names = {"camera", "volume", "peer", "server", "wifiOnly"};
};

// A device seen once, kept so that the Devices tab can list it while it is away.
struct SavedDevice {
    QString key; // the source's reference key; unique in the list
    SourceKind kind = SourceKind::camera;
    QString name;
    QString detail; // without the parts that change while it is connected
    bool isPhone = false;
    Timestamp lastSeen;
    // The user connected to it: plugged it in (a camera, a card, a drive) or opened it.
    // Such a device outranks one that was only seen (a peer that announced itself)
    // when the list is full.
    bool connected = false;

    friend bool operator==(const SavedDevice &, const SavedDevice &) = default;

    // None for an element that is not an object, has no text "key", no known "kind",
    // or a "name" or "detail" of another type. A missing name reads "Device"; isPhone
    // is true only for JSON true; a missing or unreadable lastSeen is 1970-01-01 00:00 local;
    // "connected" is true for JSON true and for the kinds one plugs in.
    static std::optional<SavedDevice> fromJson(const Json &json);
    Json toJson() const;

    // The record of a live source seen `now` (its ref must be set).
    static SavedDevice describe(const ExplorerSource &source, Timestamp now);
    // Cameras (phones on a cable among them) and volumes are there because the user
    // plugged them in.
    static bool pluggedIn(SourceKind kind);
    // The source's detail without "USB", "Wi-Fi", "<n> items" and "<…> free".
    static QString steadyDetail(const QString &detail);

    // The placeholder source "saved:<key>" of a device that is away.
    ExplorerSource toSource() const;
    // One line on how to bring the device back.
    QString howToConnect() const;
    // "6 May, 14:03": English month names whatever the locale.
    static QString lastSeenText(Timestamp lastSeen);
};

// Every device seen, newest first, at most 50, kept in the preference store under
// "saved_devices". Reads the store once (started on first use); `remember` and
// `forget` wait for that read, so they never work on the empty list it replaces.
// The store is written only when the list really changed, one write at a time; what
// `remember` changes is written at most once per kSaveInterval, the latest list each
// time, since a crowded network changes it with every announcement. When more than 50 are known,
// devices the user connected to are kept first, then those seen now that were already
// known, then new ones, then the rest; each group newest first.
class SavedDevicesController : public StateHolder<QList<SavedDevice>>, public SavedDevicesApi {
    Q_OBJECT
public:
    static constexpr int kMaxDevices = 50;
    static constexpr std::int64_t kSeenAgainUs = 300LL * 1000 * 1000;
    static constexpr std::chrono::milliseconds kSaveInterval{5000};

    struct Deps {
        PreferenceStore store;
        Clock *clock = nullptr; // null: the system clock
    };

    explicit SavedDevicesController(Deps deps, QObject *parent = nullptr);

    // Completes once the stored list has been read; unreadable text leaves it empty.
    QCoro::Task<> loaded();
    QCoro::Task<> firstLoad() override { return loaded(); }

    // Merges the live sources in; saves when a device was added or changed (at once,
    // or after the interval when the last write was recent).
    QCoro::Task<> remember(QList<ExplorerSource> sources);
    // Remembers `sources` once the remember in flight is done; lists that come
    // meanwhile replace each other, and only the latest is remembered.
    void rememberLatest(QList<ExplorerSource> sources);
    // Drops every device with `key`, publishes and saves (also when none was there).
    QCoro::Task<> forget(QString key);
    // The user opened the device with `key`: it counts as connected to from now on.
    QCoro::Task<> markConnected(QString key);

    // Kept: has a ref, is not the home folder, not a placeholder, not a server.
    static bool worthSaving(const ExplorerSource &source);

    // The devices of `saved` that are absent from `live`, as placeholders, in order.
    static QList<ExplorerSource> placeholders(const QList<SavedDevice> &saved, const QList<ExplorerSource> &live);

    // `devices` cut to kMaxDevices by the ranking above and sorted newest first. `live`:
    // the keys seen now; `known`: those of them that were in the list before.
    static QList<SavedDevice> kept(QList<SavedDevice> devices, const QSet<QString> &live, const QSet<QString> &known);

Q_SIGNALS:
    // A write of the list has ended.
    void written();

private:
    QCoro::Task<> read();
    QCoro::Task<> save();
    // Writes the list now, or schedules it for when the interval since the last write is over.
    QCoro::Task<> saveSoon();
    // Writes the list once the write in flight is done.
    QCoro::Task<> saveNow();
    QCoro::Task<> write();
    void deferSave(std::chrono::milliseconds delay);
    QCoro::Task<> rememberQueued();
    Clock &clock() const;

    Deps m_deps;
    FirstLoad m_firstLoad;
    QSet<QString> m_opened; // keys opened in this run
    bool m_writing = false;
    bool m_dirty = false; // the list changed since the last write began
    std::optional<std::int64_t> m_lastWriteMs;
    std::shared_ptr<TimerHandle> m_saveTimer;
    std::optional<QList<ExplorerSource>> m_queued;
    bool m_remembering = false;
};

// The controller, remembering the registry's sources on every change and once at once.
extern const Provider<SavedDevicesController> savedDevicesProvider;
// The placeholders of the remembered devices that are away.
extern const Provider<ComputedProvider<QList<ExplorerSource>>> savedSourcesProvider;

// The controller over `deps`, fed by `sources` (kept watched) from now on; the source
// `selected` names (the one the user opens), when given, counts as connected to.
std::unique_ptr<SavedDevicesController>
makeSavedDevicesController(SavedDevicesController::Deps deps, StateHolder<QList<ExplorerSource>> &sources,
                           StateHolder<std::optional<QString>> *selected = nullptr);

// What App's entry puts in the saved-devices slot: the root container's controller,
// made when the start-up first waits for it.
SavedDevicesApi &rootSavedDevices();

} // namespace mv
