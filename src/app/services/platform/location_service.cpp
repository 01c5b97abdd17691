/*
 * Supplies positions from GeoClue over D-Bus, either as a stream of updates or as a single
 * reading. Both ways go through the same steps: obtain a client, set its properties, start it.
 * Each update signal carries only an object path, so the coordinates are fetched by a further
 * call, then stored and emitted. The client path, running flag and last position are shared by all
 * callers, which is why they are checked again after a wait.
 */
#include "app/services/platform/location_service.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/one_shot.h"
#include "app/services/platform/dbus_call.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cmath>
#include <numbers>

namespace mv {
namespace {

const QString kLocationServiceTag = QStringLiteral("location");
const QString kGeoClue = QStringLiteral("org.freedesktop.GeoClue2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/GeoClue2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.GeoClue2.Manager");
const QString kClient = QStringLiteral("org.freedesktop.GeoClue2.Client");
const QString kLocation = QStringLiteral("org.freedesktop.GeoClue2.Location");
const QString kLocationProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
// The desktop file's name, which the location service shows and its settings list.
const QString kDesktopId = QStringLiteral("murnavelle");

constexpr double kEarthRadiusMeters = 6'378'137.0;

QDBusMessage clientCall(const QString &path, const QString &method) {
    return QDBusMessage::createMethodCall(kGeoClue, path, kClient, method);
}

// Nobody waits for the stop, so a failure is only logged at debug level.
QCoro::Task<> sendStop(QDBusConnection bus, QDBusMessage message) {
    QCoro::Task<QDBusMessage> calling = dbus::call(bus, message);
    const QDBusMessage reply = co_await std::move(calling);
    if (reply.type() != QDBusMessage::ReplyMessage)
        Log::d(kLocationServiceTag, QStringLiteral("stop: %1").arg(dbus::errorText(reply)));
}

} // namespace

// Great-circle distance by the haversine formula on a sphere. One degree of latitude along a
// meridian gives about 111,319 m.
double distanceMeters(const GeoPosition &a, const GeoPosition &b) {
    const auto radians = [](double degrees) { return degrees * std::numbers::pi / 180.0; };
    const double dLat = radians(b.latitude - a.latitude);
    const double dLon = radians(b.longitude - a.longitude);
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(radians(a.latitude)) * std::cos(radians(b.latitude)) * std::sin(dLon / 2) *
                         std::sin(dLon / 2);
    // Rounding can push h slightly above 1 for nearly opposite points, and asin would then return
    // NaN; the clamp prevents that.
    return 2 * kEarthRadiusMeters * std::asin(std::sqrt(std::min(1.0, h)));
}

LocationDenied::LocationDenied(const QString &message) : std::runtime_error(message.toStdString()) {}

LocationService &LocationService::instance() {
    static LocationService *service = new LocationService(); // Lives until exit.
    return *service;
}

LocationService::LocationService(QDBusConnection bus, Clock &clock, QObject *parent)
    : LocationSource(parent), m_bus(std::move(bus)), m_clock(clock) {}

// Returns the path of the configured client, creating it on first use. A failure at any step
// throws before the path is stored, so the next call starts over from GetClient.
QCoro::Task<QString> LocationService::ensureClient() {
    if (!m_client.isEmpty()) {
        const QString known = m_client; // co_return would move the member out
        co_return known;
    }
    QCoro::Task<QDBusMessage> asking =
        dbus::call(m_bus, QDBusMessage::createMethodCall(kGeoClue, kManagerPath, kManager, QStringLiteral("GetClient")));
    const QDBusMessage reply = co_await std::move(asking);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw std::runtime_error(dbus::errorText(reply).toStdString());
    const QString path = dbus::objectPath(reply.arguments().constFirst());
    if (path.isEmpty())
        throw std::runtime_error("the location service answered no client");

    // The client's settings go in before its first start, which asks the user.
    QCoro::Task<> naming = setClientProperty(path, QStringLiteral("DesktopId"), kDesktopId);
    co_await std::move(naming);
    QCoro::Task<> accuracy =
        setClientProperty(path, QStringLiteral("RequestedAccuracyLevel"), QVariant::fromValue(kAccuracyStreet));
    co_await std::move(accuracy);
    QCoro::Task<> threshold =
        setClientProperty(path, QStringLiteral("DistanceThreshold"), QVariant::fromValue(kDistanceThresholdMeters));
    co_await std::move(threshold);

    // Every co_await above lets other callers run. Connecting only when the member is still empty
    // keeps one update from reaching the slot twice.
    if (m_client.isEmpty()) { // another caller may have set it up meanwhile
        m_client = path;
        m_bus.connect(kGeoClue, path, kClient, QStringLiteral("LocationUpdated"), this,
                      SLOT(onLocationUpdated(QDBusObjectPath, QDBusObjectPath)));
    }
    // Returns the stored path, which may be another caller's and not the one obtained here, so
    // that everyone starts and stops the same client.
    const QString client = m_client;
    co_return client;
}

// The parameters are taken by value because the coroutine outlives the caller's expression while
// it is suspended. Any refusal throws with the property's name in front.
QCoro::Task<> LocationService::setClientProperty(QString path, QString name, QVariant value) {
    QDBusMessage message = QDBusMessage::createMethodCall(kGeoClue, path, kLocationProperties, QStringLiteral("Set"));
    // Properties.Set expects a variant as its last argument. Without the QDBusVariant wrapper the
    // bare value would be sent and the signature would not match.
    message << kClient << name << QVariant::fromValue(QDBusVariant(value));
    QCoro::Task<QDBusMessage> calling = dbus::call(m_bus, message);
    const QDBusMessage answer = co_await std::move(calling);
    if (answer.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error(QStringLiteral("%1: %2").arg(name, dbus::errorText(answer)).toStdString());
}

// Returns at once when the client is running; otherwise it completes only after Start has been
// accepted. A refusal throws LocationDenied and other failures throw a plain runtime_error, so
// callers can tell the two apart.
QCoro::Task<> LocationService::ensureStarted() {
    if (m_running)
        co_return;
    // A refusal recorded by an earlier start ends the call here, without asking the service again.
    if (m_permission == LocationPermission::deniedForever)
        throw LocationDenied(QStringLiteral("location access was refused"));
    QCoro::Task<QString> making = ensureClient();
    const QString path = co_await std::move(making);
    QCoro::Task<QDBusMessage> starting = dbus::call(m_bus, clientCall(path, QStringLiteral("Start")));
    const QDBusMessage reply = co_await std::move(starting);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // Only this error name counts as a refusal. A time-out or missing service leaves the
        // permission as it was, so a later call can try again.
        if (reply.errorName() == kAccessDenied) {
            m_permission = LocationPermission::deniedForever;
            throw LocationDenied(dbus::errorText(reply));
        }
        throw std::runtime_error(dbus::errorText(reply).toStdString());
    }
    m_permission = LocationPermission::granted;
    m_running = true;
}

QCoro::Task<> LocationService::startUpdates() {
    QCoro::Task<> starting = ensureStarted();
    co_await std::move(starting);
    // Set only after a successful start; if starting throws, updates are not marked as wanted.
    m_updating = true;
}

void LocationService::stopUpdates() {
    m_updating = false;
    stopClient();
}

void LocationService::stopClient() {
    if (!m_running)
        return;
    // Cleared before the stop is sent, so that a position read still in flight is discarded when
    // it returns and a second call sends no second stop. The client path is kept, so the next
    // start reuses the same client and its signal connection.
    m_running = false;
    m_last.reset(); // a later reading must be a fresh one
    launch(sendStop(m_bus, clientCall(m_client, QStringLiteral("Stop"))), kLocationServiceTag);
}

// Answers the last position at once while the client runs. Otherwise it starts the client if
// needed and waits for the next position or the time-out, whichever comes first; a time-out gives
// none.
QCoro::Task<std::optional<GeoPosition>> LocationService::currentPosition() {
    if (m_running && m_last) {
        const std::optional<GeoPosition> last = m_last;
        co_return last;
    }
    // Remembered before starting, because ensureStarted sets the running flag and it would no
    // longer show who started the client.
    const bool wasRunning = m_running;
    QCoro::Task<> starting = ensureStarted();
    co_await std::move(starting);

    OneShot arrived;
    std::optional<GeoPosition> position;
    // The handler and the timer below both refer to locals of this coroutine, so both are removed
    // as soon as the wait is over.
    const QMetaObject::Connection connection =
        connect(this, &LocationSource::positionChanged, this, [&position, &arrived](const GeoPosition &p) {
            position = p;
            arrived.fire();
        });
    const std::shared_ptr<TimerHandle> timeout = m_clock.schedule(kReadingTimeout, this, [&arrived] { arrived.fire(); });
    auto waiting = arrived.wait();
    co_await waiting;
    disconnect(connection);
    timeout->cancel();
    // The client is stopped only if this call found it idle and no one has asked for continuous
    // updates meanwhile.
    if (!wasRunning && !m_updating)
        stopClient();
    co_return position;
}

// The signal gives the previous and the new location object; only the new one is read.
void LocationService::onLocationUpdated(const QDBusObjectPath &, const QDBusObjectPath &current) {
    launch(readPosition(current.path()), kLocationServiceTag);
}

// Fetches the coordinates behind one location object and publishes them. A failed read is logged
// and skipped, leaving the last position unchanged.
QCoro::Task<> LocationService::readPosition(QString path) {
    QDBusMessage message = QDBusMessage::createMethodCall(kGeoClue, path, kLocationProperties, QStringLiteral("GetAll"));
    message << kLocation;
    QCoro::Task<QDBusMessage> reading = dbus::call(m_bus, message);
    const QDBusMessage reply = co_await std::move(reading);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Log::w(kLocationServiceTag, QStringLiteral("position not read: %1").arg(dbus::errorText(reply)));
        co_return;
    }
    QVariantMap properties;
    reply.arguments().constFirst().value<QDBusArgument>() >> properties;
    const auto number = [&properties](const char *name) {
        QVariant v = properties.value(QLatin1String(name));
        // Map values may still be wrapped in a D-Bus variant, which does not convert to a number
        // directly.
        if (v.canConvert<QDBusVariant>())
            v = v.value<QDBusVariant>().variant();
        return v.toDouble();
    };
    const GeoPosition position{number("Latitude"), number("Longitude")};
    // Checked after the wait: storing a position now would undo the reset in stopClient and let
    // the next start answer with an old reading.
    if (!m_running)
        co_return; // stopped meanwhile
    // Stored before the signal, so a listener that asks for the current position already gets this
    // one.
    m_last = position;
    Q_EMIT positionChanged(position);
}

} // namespace mv
