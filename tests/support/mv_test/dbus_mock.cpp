/*
 * Runs a python-dbusmock process and talks to it over the session bus. The mock lives as long as
 * its DbusMock object: the constructor waits for its name to appear, the destructor for it to go.
 * The helpers make blocking calls, so the mock has to be up first.
 */
#include "mv_test/dbus_mock.h"

#include "mv_test/async.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVariant>

using namespace std::chrono_literals;

namespace mv::test {
namespace {

const char *kPython = "/usr/bin/python3";

QVariant unwrap(const QVariant &v) { return v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v; }

} // namespace

bool nameOnBus(const QString &name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

DbusMock::DbusMock(const QString &busName, QStringList args) : m_name(busName) {
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QString::fromLatin1(kPython), QStringList{"-m", "dbusmock"} + args);
    // A running process is not enough: the mock can be called by name once it owns that name. When
    // either wait fails, started is false and nothing is thrown.
    started = m_process.waitForStarted(5000) && processEventsUntil([&] { return nameOnBus(m_name); }, 15s);
}

DbusMock::~DbusMock() {
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    // The name should be free again before a next mock asks for the same one.
    processEventsUntil([&] { return !nameOnBus(m_name); }, 5s);
}

QDBusMessage callMock(const QString &service, const QString &path, const QString &method, const QVariantList &args) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

QList<QVariantList> recordedCalls(const QString &service, const QString &path, const QString &method) {
    const QDBusMessage reply = callMock(service, path, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> out;
    // An error reply gives an empty list, the same as no recorded calls.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return out;
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        arg.beginStructure();
        qulonglong time = 0;
        QVariantList callArgs;
        // The timestamp comes first in each entry, so it is read to reach the arguments and then
        // dropped.
        arg >> time >> callArgs;
        arg.endStructure();
        for (QVariant &a : callArgs)
            a = unwrap(a);
        out << callArgs;
    }
    arg.endArray();
    return out;
}

QString sourceFile(const QString &relative) {
    return qEnvironmentVariable("MV_SOURCE_DIR") + QLatin1Char('/') + relative;
}

} // namespace mv::test
