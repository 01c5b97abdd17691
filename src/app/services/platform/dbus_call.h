#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace mv::dbus {

// No system service may hold start-up: every call gives up after this long.
inline constexpr int kTimeoutMs = 2000;

// Sends `message` asynchronously; the reply, or an error message on failure or time-out.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message);

// One property through org.freedesktop.DBus.Properties.Get. None on any failure,
// with the reason in `error` when given.
QCoro::Task<std::optional<QVariant>> property(QDBusConnection bus, QString service, QString path, QString interface,
                                              QString name, QString *error = nullptr);

// "name: message" of an error reply.
QString errorText(const QDBusMessage &reply);

// True when an error (as errorText gives it) means the service itself did not answer:
// not on the bus, gone, or silent past the time-out. False when it answered and
// refused one request, such as a property of an object that no longer exists.
bool serviceDidNotAnswer(const QString &errorText);

// Unpacking of property values that arrive as D-Bus arguments.
QStringList objectPaths(const QVariant &value);
QString objectPath(const QVariant &value);
// The maps of an aa{sv} value.
QList<QVariantMap> mapList(const QVariant &value);

} // namespace mv::dbus
