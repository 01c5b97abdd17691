#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QString>

#include <functional>

namespace mv {

// This computer's name, read once at start-up, and the platform App announces.
class DeviceInfo {
public:
    static DeviceInfo &instance();

    explicit DeviceInfo(QDBusConnection bus = QDBusConnection::systemBus(),
                        std::function<QString()> hostName = {});

    // The pretty host name from hostname1, else the machine's host name; a blank
    // one leaves the name as it was. Never fails.
    QCoro::Task<> init();

    QString name() const { return m_name; }
    QString platform() const { return QStringLiteral("linux"); }

private:
    QDBusConnection m_bus;
    std::function<QString()> m_hostName;
    QString m_name = QStringLiteral("My Phone");
};

} // namespace mv
