#pragma once

#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace mv {

struct GeoPosition {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const GeoPosition &, const GeoPosition &) = default;
};

// The great-circle distance in metres on a sphere of the equator's radius.
double distanceMeters(const GeoPosition &a, const GeoPosition &b);

// Whether positions may be read. On this system the first start of updates is the
// question; a refusal holds for the life of the process.
enum class LocationPermission { notDetermined, granted, deniedForever };

// The location service refused this program.
class LocationDenied : public std::runtime_error {
public:
    explicit LocationDenied(const QString &message);
};

// The computer's position.
class LocationSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual LocationPermission permission() const = 0;
    // Starts position updates (street accuracy, after moves of 80 m); `positionChanged`
    // follows. Throws LocationDenied when refused, another error when it cannot start.
    virtual QCoro::Task<> startUpdates() = 0;
    virtual void stopUpdates() = 0;
    // One reading of the current position; none when none came in time. Throws as
    // `startUpdates` does.
    virtual QCoro::Task<std::optional<GeoPosition>> currentPosition() = 0;

Q_SIGNALS:
    void positionChanged(mv::GeoPosition position);
};

// GeoClue2 over D-Bus (the system bus): one client of this program, asked for street
// accuracy.
class LocationService : public LocationSource {
    Q_OBJECT
public:
    static constexpr uint kAccuracyStreet = 6;
    static constexpr uint kDistanceThresholdMeters = 80;
    static constexpr std::chrono::seconds kReadingTimeout{30};

    static LocationService &instance();

    explicit LocationService(QDBusConnection bus = QDBusConnection::systemBus(), Clock &clock = Clock::system(),
                             QObject *parent = nullptr);

    LocationPermission permission() const override { return m_permission; }
    QCoro::Task<> startUpdates() override;
    void stopUpdates() override;
    QCoro::Task<std::optional<GeoPosition>> currentPosition() override;

private Q_SLOTS:
    void onLocationUpdated(const QDBusObjectPath &previous, const QDBusObjectPath &current);

private:
    QCoro::Task<QString> ensureClient();
    QCoro::Task<> setClientProperty(QString path, QString name, QVariant value);
    QCoro::Task<> ensureStarted();
    QCoro::Task<> readPosition(QString path);
    void stopClient();

    QDBusConnection m_bus;
    Clock &m_clock;
    LocationPermission m_permission = LocationPermission::notDetermined;
    QString m_client;
    bool m_running = false;  // the client was started
    bool m_updating = false; // someone follows the updates
    std::optional<GeoPosition> m_last;
};

} // namespace mv
