#pragma once

#include "app/services/platform/apple_device.h"
#include "clock/clock.h"
#include "engine/method_channel.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace mv {

class EventSubscription;

struct AirDropResult {
    bool ok = false;
    bool cancelled = false;
    std::optional<QString> error;
};

// The volume a folder lives on, as the host reports it.
struct VolumeLocation {
    std::optional<QString> uuid;
    std::optional<QString> root;
};

class MacSystem;

// The Apple devices the host sees, polled every 3 s while this object lives. Emits the
// first list as soon as the host answers, afterwards only when the list changes.
class AppleDeviceWatch : public QObject {
    Q_OBJECT
public:
    ~AppleDeviceWatch() override;
    struct State; // shared with the polling loop, which may outlive this object

Q_SIGNALS:
    void devices(const QList<mv::AppleDevice> &devices);

private:
    friend class MacSystem;
    explicit AppleDeviceWatch(MacSystem &system);
    std::shared_ptr<State> m_state;
};

// App's end of the host's system bridge: calls on "murnavelle/macos" and the
// events of "murnavelle/macos/events".
class MacSystem : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{3000};

    // The process-wide instance, on App's messenger and the system clock.
    static MacSystem &instance();

    explicit MacSystem(BinaryMessenger *messenger, Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~MacSystem() override;

    const MethodChannel &channel() const { return m_channel; }
    Clock &clock() const { return m_clock; }

    // Starts the one subscription to the host's events (also done by the first
    // connection to `event`); it lasts as long as this object.
    void listenToEvents();
    // How many receivers `event` has: each waiting AirDrop send holds one.
    int eventReceivers() const { return receivers(SIGNAL(event(mv::Value))); }

    // A list of maps; an empty list when the host answers nothing. Channel errors and
    // a missing handler are thrown (ChannelError, NotImplementedError), like a bad answer.
    QCoro::Task<ValueList> invokeList(QString method, Value arguments = {});
    QCoro::Task<bool> hasFullDiskAccess();
    QCoro::Task<> openFullDiskAccessSettings();
    QCoro::Task<> setLauncherWindow(bool on);
    QCoro::Task<> setIPhoneWifi(bool on);
    QCoro::Task<bool> airDropAvailable();
    QCoro::Task<AirDropResult> airDropSend(QStringList paths);
    // None when the host answers nothing (its device service is not reachable).
    QCoro::Task<std::optional<QList<AppleDevice>>> appleDevices();
    std::unique_ptr<AppleDeviceWatch> watchAppleDevices();
    // "file.pickFolder": the folder the user chose, none when they cancelled. The
    // dialog opens at `start` when given. Host failures are thrown (ChannelError,
    // NotImplementedError, BadHostValue).
    QCoro::Task<std::optional<QString>> pickFolder(QString title, std::optional<QString> start = std::nullopt);
    // (none, none) on any failure.
    QCoro::Task<VolumeLocation> volumeOf(QString path);
    // "volume.list" as (path, uuid) pairs; empty on any failure.
    QCoro::Task<std::vector<std::pair<QString, std::optional<QString>>>> volumes();

Q_SIGNALS:
    // One host event: a map with a "type" key.
    void event(const mv::Value &event);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    MethodChannel m_channel;
    BinaryMessenger *m_messenger;
    Clock &m_clock;
    std::unique_ptr<EventSubscription> m_events;
};

} // namespace mv
