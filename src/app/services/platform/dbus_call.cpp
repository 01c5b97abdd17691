/*
 * Wraps asynchronous D-Bus calls so that failures come back as reply messages or empty optionals,
 * and unpacks the value shapes the platform services return. Property reads build on the general
 * call and turn its reply into an optional value plus an error text. That text has a fixed "name:
 * message" form, which the check for an unresponsive service takes apart again, so the two must
 * change together.
 */
#include "app/services/platform/dbus_call.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>

namespace mv::dbus {

QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message) {
    // A missing connection is answered with an ordinary error reply, so callers need only one
    // check, on the message type, for every kind of failure.
    if (!bus.isConnected())
        co_return message.createErrorReply(QDBusError::Disconnected, bus.lastError().message());
    QDBusPendingCall pending = bus.asyncCall(message, kTimeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
}

namespace {

std::optional<QVariant> unpackProperty(const QDBusMessage &reply, QString *error) {
    // A reply without arguments is a failure too. It is no error message, so its text becomes
    // "unexpected reply".
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (error)
            *error = errorText(reply);
        return std::nullopt;
    }
    QVariant v = reply.arguments().constFirst();
    // Properties.Get wraps its result in a variant; callers get the inner value.
    if (v.canConvert<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

} // namespace

// `error` is written after the call has been awaited, so it must stay valid until this task
// finishes. It is left untouched on success.
QCoro::Task<std::optional<QVariant>> property(QDBusConnection bus, QString service, QString path, QString interface,
                                              QString name, QString *error) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, QString::fromUtf8("org.freedesktop.DBus.Properties"),
                                                          QString::fromUtf8("Get"));
    message << interface << name;
    QDBusMessage reply = co_await call(bus, message);
    co_return unpackProperty(reply, error);
}

QString errorText(const QDBusMessage &reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    return QStringLiteral("unexpected reply");
}

bool serviceDidNotAnswer(const QString &errorText) {
    static const char *const kNames[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",       "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",
    };
    // Takes the part before the first ": ". For "org.freedesktop.DBus.Error.NoReply: no answer"
    // that is the bare error name, which is in the list. "unexpected reply" has no separator,
    // stays whole and matches nothing.
    const QString name = errorText.section(QStringLiteral(": "), 0, 0);
    for (const char *known : kNames)
        if (name == QLatin1String(known))
            return true;
    return false;
}

QStringList objectPaths(const QVariant &value) {
    QStringList out;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = value.value<QDBusArgument>();
        // The signature is checked before decoding, since streaming an argument of another type
        // into the list would not give valid paths. A mismatch yields an empty list.
        if (arg.currentSignature() != QLatin1String("ao"))
            return out;
        QList<QDBusObjectPath> paths;
        arg >> paths;
        for (const QDBusObjectPath &p : paths)
            out << p.path();
    } else if (value.canConvert<QList<QDBusObjectPath>>()) {
        for (const QDBusObjectPath &p : value.value<QList<QDBusObjectPath>>())
            out << p.path();
    }
    return out;
}

// An empty string stands for a value that is not an object path; callers test for that.
QString objectPath(const QVariant &value) {
    if (value.canConvert<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return {};
}

QList<QVariantMap> mapList(const QVariant &value) {
    QList<QVariantMap> out;
    if (!value.canConvert<QDBusArgument>())
        return out;
    const QDBusArgument arg = value.value<QDBusArgument>();
    // Only an array of string-to-variant maps is decoded; anything else gives an empty list, the
    // same as an array without entries.
    if (arg.currentSignature() != QLatin1String("aa{sv}"))
        return out;
    // The array is opened by hand and read one map at a time until its end, then closed to leave
    // the argument's cursor consistent.
    arg.beginArray();
    while (!arg.atEnd()) {
        QVariantMap m;
        arg >> m;
        out << m;
    }
    arg.endArray();
    return out;
}

} // namespace mv::dbus
