/*
 * Reads the battery from UPower's display device and reduces it to a three-value state and a low
 * flag. Direct queries make a fresh bus call each time. Watching makes one first reading as a
 * baseline, then reads again when a relevant property changes, and emits only when the resulting
 * state differs. The singleton shares its warning flag, last state and reading counter between
 * these paths.
 */
#include "app/services/platform/battery_service.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/dbus_call.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

namespace mv {
namespace {

const QString kBatteryServiceTag = QStringLiteral("battery");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kDisplayDevice = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.UPower.Device");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Unwraps one level of D-Bus variant and passes plain values through, so later conversions see the
// real value.
QVariant plain(const QVariant &value) {
    return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
}

// The a{sv} of a GetAll reply.
QVariantMap propertyMap(const QDBusMessage &reply) {
    // An empty reply gives an empty map, whose lookups then fall back to false and 0.
    QVariantMap out;
    if (reply.arguments().isEmpty())
        return out;
    const QVariant first = reply.arguments().constFirst();
    // A map arrives either as an undecoded D-Bus argument, which has to be streamed out, or as an
    // already converted variant map.
    if (first.canConvert<QDBusArgument>())
        first.value<QDBusArgument>() >> out;
    else
        out = first.toMap();
    for (auto it = out.begin(); it != out.end(); ++it)
        it.value() = plain(it.value());
    return out;
}

} // namespace

QString batteryStateName(BatteryState state) {
    switch (state) {
    case BatteryState::charging:
        return QStringLiteral("charging");
    case BatteryState::full:
        return QStringLiteral("full");
    case BatteryState::discharging:
        return QStringLiteral("discharging");
    }
    return {};
}

BatteryService &BatteryService::instance() {
    static BatteryService *service = new BatteryService(); // Lives until exit.
    return *service;
}

BatteryService::BatteryService(QDBusConnection bus, QObject *parent) : BatterySource(parent), m_bus(std::move(bus)) {}

BatteryState BatteryService::stateOf(bool present, uint upowerState) {
    // Presence is checked first, so without a battery the reported state number does not matter.
    if (!present)
        return BatteryState::full;
    switch (upowerState) {
    case kStateCharging:
        return BatteryState::charging;
    case kStateFullyCharged:
    case kStatePendingCharge: // on mains, held at a charge limit
        return BatteryState::full;
    // Everything else counts as running on battery, including a state of 0 from a missing
    // property: stateOf(true, 0) gives discharging.
    default:
        return BatteryState::discharging;
    }
}

// Gets all properties in one call so that state and low come from the same moment. A failed call
// is not an error for the caller: the default reading, full and not low, is returned.
QCoro::Task<BatteryService::Reading> BatteryService::read() {
    QDBusMessage message = QDBusMessage::createMethodCall(kUPower, kDisplayDevice, kProperties, QStringLiteral("GetAll"));
    message << kDeviceInterface;
    QCoro::Task<QDBusMessage> calling = dbus::call(m_bus, message);
    const QDBusMessage reply = co_await std::move(calling);
    Reading reading;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Repeated failures are logged once. A later successful reading clears the flag, so a new
        // outage is reported again.
        if (!m_absenceWarned) {
            m_absenceWarned = true;
            Log::w(kBatteryServiceTag, QStringLiteral("no battery information (UPower unavailable: %1); counted as on mains")
                             .arg(dbus::errorText(reply)));
        }
        co_return reading;
    }
    m_absenceWarned = false;
    const QVariantMap properties = propertyMap(reply);
    reading.state = stateOf(properties.value(QStringLiteral("IsPresent")).toBool(),
                            properties.value(QStringLiteral("State")).toUInt());
    // The comparison includes the more severe levels above the threshold: 3 and 4 are both low, 2
    // is not. A missing property reads as 0, which is not low.
    reading.low = properties.value(QStringLiteral("WarningLevel")).toUInt() >= kWarningLow;
    co_return reading;
}

QCoro::Task<BatteryState> BatteryService::state() {
    QCoro::Task<Reading> reading = read();
    const Reading now = co_await std::move(reading);
    co_return now.state;
}

QCoro::Task<bool> BatteryService::low() {
    QCoro::Task<Reading> reading = read();
    const Reading now = co_await std::move(reading);
    co_return now.low;
}

void BatteryService::watch() {
    if (m_watching)
        return;
    // Set before anything else, so a second call neither connects the slot twice nor starts
    // another baseline reading.
    m_watching = true;
    // Without a bus there is nothing to subscribe to, but the reading below still runs and records
    // full as the baseline.
    if (m_bus.isConnected())
        m_bus.connect(kUPower, kDisplayDevice, kProperties, QStringLiteral("PropertiesChanged"), this,
                      SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    // The state now is the one later changes are measured against.
    launch(readAndAnnounce(), kBatteryServiceTag);
}

void BatteryService::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                         const QStringList &invalidated) {
    if (interface != kDeviceInterface)
        return;
    // UPower reports every percentage step; only these two can change the state.
    const auto touches = [&](const char *name) {
        // A property may be sent with its new value or only be named as invalidated. Both count,
        // because the value is read again in either case.
        return changed.contains(QLatin1String(name)) || invalidated.contains(QLatin1String(name));
    };
    if (touches("State") || touches("IsPresent"))
        launch(readAndAnnounce(), kBatteryServiceTag);
}

QCoro::Task<> BatteryService::readAndAnnounce() {
    // With readings 1 and 2 in flight, the counter stands at 2. If reading 1 finishes last, 1 no
    // longer matches and its older state is dropped instead of overwriting the newer one.
    const quint64 seq = ++m_started;
    QCoro::Task<Reading> reading = read();
    const Reading now = co_await std::move(reading);
    if (seq == m_started)
        announce(now.state);
}

void BatteryService::announce(BatteryState state) {
    // The first state is stored silently. Emitting it would report a change when nothing had
    // changed yet.
    const bool first = !m_last.has_value();
    if (!first && *m_last == state)
        return;
    m_last = state;
    if (!first)
        Q_EMIT changed(state);
}

} // namespace mv
