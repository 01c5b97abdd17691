#pragma once

// python3-dbusmock services for tests that run on a private bus standing for both the
// session and the system bus (scripts/test-servers/dbus-session.sh).

#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace mv::test {

// Whether `name` has an owner on the session bus.
bool nameOnBus(const QString &name);

// One dbusmock process serving `busName`, stopped (and its name gone) when this goes.
// `args` follow `python3 -m dbusmock`: a template (`--template upower`), or the bus
// name, path and interface of a bare mock object.
class DbusMock {
public:
    DbusMock(const QString &busName, QStringList args);
    ~DbusMock();
    DbusMock(const DbusMock &) = delete;
    DbusMock &operator=(const DbusMock &) = delete;

    bool started = false;

private:
    QString m_name;
    QProcess m_process;
};

// A call to the org.freedesktop.DBus.Mock interface of one mock object; the reply, or
// an error message.
QDBusMessage callMock(const QString &service, const QString &path, const QString &method, const QVariantList &args);

// The calls a mock object recorded of one method, each as its argument list.
QList<QVariantList> recordedCalls(const QString &service, const QString &path, const QString &method);

// A path of the source tree (MV_SOURCE_DIR).
QString sourceFile(const QString &relative);

} // namespace mv::test
