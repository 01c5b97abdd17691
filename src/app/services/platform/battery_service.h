#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace mv {

// The power state as rules see it: full also stands for "on mains at a charge limit"
// and for a computer without a battery.
enum class BatteryState { charging, full, discharging };

// "charging", "full", "discharging".
QString batteryStateName(BatteryState state);

// The battery: its state, whether it runs low, and its changes.
class BatterySource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual QCoro::Task<BatteryState> state() = 0;
    // The battery is low enough that background work should wait.
    virtual QCoro::Task<bool> low() = 0;
    // Starts following the state, once; `changed` follows.
    virtual void watch() = 0;

Q_SIGNALS:
    // Only when the state differs from the last one seen.
    void changed(mv::BatteryState state);
};

// UPower's display device over D-Bus (the system bus). Without UPower the computer
// counts as having no battery: full, never low; that is said once, as a warning.
class BatteryService : public BatterySource {
    Q_OBJECT
public:
    // UPower's DeviceState values and the warning level from which the battery is low.
    static constexpr uint kStateCharging = 1;
    static constexpr uint kStateFullyCharged = 4;
    static constexpr uint kStatePendingCharge = 5;
    static constexpr uint kWarningLow = 3;

    static BatteryService &instance();

    explicit BatteryService(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);

    QCoro::Task<BatteryState> state() override;
    QCoro::Task<bool> low() override;
    void watch() override;

    // The state from the display device's IsPresent and State.
    static BatteryState stateOf(bool present, uint upowerState);

private Q_SLOTS:
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    struct Reading {
        BatteryState state = BatteryState::full;
        bool low = false;
    };
    QCoro::Task<Reading> read();
    QCoro::Task<> readAndAnnounce();
    void announce(BatteryState state);

    QDBusConnection m_bus;
    bool m_watching = false;
    bool m_absenceWarned = false;
    std::optional<BatteryState> m_last;
    // Readings may overlap; only the latest started one may announce.
    quint64 m_started = 0;
};

} // namespace mv
