/*
 * Works out the computer's display name from the hostname service, with a replaceable function as
 * the fallback. Until initialisation has finished, or if both sources are blank, the name keeps
 * its default.
 */
#include "app/services/platform/device_info.h"

#include "app/services/platform/dbus_call.h"

#include <QSysInfo>

namespace mv {

DeviceInfo &DeviceInfo::instance() {
    static DeviceInfo *info = new DeviceInfo(); // Lives until the process ends.
    return *info;
}

DeviceInfo::DeviceInfo(QDBusConnection bus, std::function<QString()> hostName)
    : m_bus(std::move(bus)), m_hostName(std::move(hostName)) {
    // An empty function would throw when called, so the default is filled in here.
    if (!m_hostName)
        m_hostName = [] { return QSysInfo::machineHostName(); };
}

QCoro::Task<> DeviceInfo::init() {
    std::optional<QVariant> pretty =
        co_await dbus::property(m_bus, QString::fromUtf8("org.freedesktop.hostname1"),
                                QString::fromUtf8("/org/freedesktop/hostname1"),
                                QString::fromUtf8("org.freedesktop.hostname1"), QString::fromUtf8("PrettyHostname"));
    // A failed read and a pretty name made only of spaces both end up empty and lead to the
    // fallback.
    QString name = pretty ? pretty->toString().trimmed() : QString();
    if (name.isEmpty())
        name = m_hostName().trimmed();
    if (!name.isEmpty())
        m_name = name;
}

} // namespace mv
