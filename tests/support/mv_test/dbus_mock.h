#pragma once

// A python3-dbusmock service for the length of a test, on the private bus the test
// runs on (scripts/test-servers/dbus-session.sh makes it both session and system bus).

#include "mv_test/async.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QProcess>
#include <QStringList>
#include <QVariantList>

#include <chrono>

namespace mv::test {

inline bool nameOnBus(const QString &name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// Calls `method` of the mock interface of `service` on `path`.
inline QDBusMessage mockCall(const QString &service, const QString &path, const QString &method,
                             const QVariantList &args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// The argument lists of the calls of `method` a mock recorded on `path`, oldest
// first; string arrays as QStringList, other containers as D-Bus arguments.
inline QList<QVariantList> mockCalls(const QString &service, const QString &path, const QString &method) {
    const QDBusMessage reply = mockCall(service, path, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> out;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return out;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        arg.beginStructure();
        qulonglong time = 0;
        QVariantList callArgs;
        arg >> time >> callArgs;
        arg.endStructure();
        for (QVariant &a : callArgs) {
            if (a.canConvert<QDBusVariant>())
                a = a.value<QDBusVariant>().variant();
            if (a.userType() == qMetaTypeId<QDBusArgument>() &&
                a.value<QDBusArgument>().currentSignature() == QLatin1String("as"))
                a = qdbus_cast<QStringList>(a.value<QDBusArgument>());
        }
        out << callArgs;
    }
    arg.endArray();
    return out;
}

class DBusMock {
public:
    // Starts `python3 -m dbusmock ARGS` and waits until `busName` is on the bus.
    DBusMock(QString busName, const QStringList &args) : m_name(std::move(busName)) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock")} + args);
        started = m_process.waitForStarted(60000) &&
                  processEventsUntil([&] { return nameOnBus(m_name); }, std::chrono::seconds(60));
    }
    ~DBusMock() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        processEventsUntil([&] { return !nameOnBus(m_name); }, std::chrono::seconds(30));
    }
    DBusMock(const DBusMock &) = delete;
    DBusMock &operator=(const DBusMock &) = delete;

    QDBusMessage mockCall(const QString &path, const QString &method, const QVariantList &args = {}) const {
        return test::mockCall(m_name, path, method, args);
    }
    QList<QVariantList> calls(const QString &path, const QString &method) const {
        return mockCalls(m_name, path, method);
    }

    bool started = false;

private:
    QString m_name;
    QProcess m_process;
};

// A path of the source tree (MV_SOURCE_DIR).
inline QString sourceFile(const QString &relative) {
    return qEnvironmentVariable("MV_SOURCE_DIR") + QLatin1Char('/') + relative;
}

} // namespace mv::test
