/*
 * Checks and opens the file first, then asks the portal, and turns to the opener only when the bus
 * is down or the portal's service did not answer. A refusal by the portal is final. The slot at
 * the end holds the service the rest of the process uses.
 */
#include "app/services/platform/share_service.h"

#include "app/core/log.h"
#include "app/core/unique_fd.h"
#include "app/services/platform/dbus_call.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>

#include <fcntl.h>

namespace mv {
namespace {

const QString kShareServiceTag = QStringLiteral("share");

} // namespace

PortalShareService::PortalShareService(QDBusConnection bus, Opener fallback)
    : m_bus(std::move(bus)), m_fallback(std::move(fallback))
{
}

QCoro::Task<bool> PortalShareService::share(QString path)
{
    // A relative path would depend on the process's working directory.
    if (!QDir::isAbsolutePath(path)) {
        Log::w(kShareServiceTag, QStringLiteral("not shared: the path is not absolute"));
        co_return false;
    }
    const QByteArray native = QFile::encodeName(path);
    // Opening here shows that this process can read the file before the desktop is asked.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    UniqueFd file(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        Log::w(kShareServiceTag, QStringLiteral("not shared: the file cannot be opened"));
        co_return false;
    }
    if (m_bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.OpenURI"), QStringLiteral("OpenFile"));
        QVariantMap options;
        options.insert(QStringLiteral("ask"), true);
        // The descriptor is copied into the message; ours closes with `file`.
        call << QString() << QVariant::fromValue(QDBusUnixFileDescriptor(file.get())) << options;
        QCoro::Task<QDBusMessage> calling = dbus::call(m_bus, call);
        const QDBusMessage reply = co_await std::move(calling);
        // True means that the portal accepted the request, not that the user picked an
        // application.
        if (reply.type() != QDBusMessage::ErrorMessage)
            co_return true;
        const QString error = dbus::errorText(reply);
        if (!dbus::serviceDidNotAnswer(error)) {
            Log::w(kShareServiceTag, QStringLiteral("the portal refused the file: %1").arg(error));
            co_return false;
        }
    }
    if (!m_fallback) {
        Log::w(kShareServiceTag, QStringLiteral("not shared: no portal and no opener"));
        co_return false;
    }
    co_return m_fallback(QUrl::fromLocalFile(path));
}

// Returns the pointer by reference, so assigning to the result installs a service. The slot never
// deletes it; whoever sets it must keep it alive.
ShareService *&shareServiceSlot()
{
    static ShareService *service = nullptr;
    return service;
}

} // namespace mv
