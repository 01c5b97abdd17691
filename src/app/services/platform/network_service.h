#pragma once

#include "clock/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mv {

enum class NetKind { none, wifi, cellular, other };

struct NetStatus {
    NetKind kind = NetKind::none;
    std::optional<QString> ssid; // only for Wi-Fi
    std::optional<QString> ip;

    // "Offline", "Wi-Fi · <name>", "Wi-Fi", "Cellular" or "Connected".
    QString label() const;
    friend bool operator==(const NetStatus &, const NetStatus &) = default;
};

// One network interface as the address picker sees it.
struct NetInterface {
    QString name;
    bool up = false;
    bool loopback = false;
    QList<QHostAddress> addresses;
};

// The address other devices reach this computer at: the IPv4 of the default-route
// interface, else the first IPv4 that is neither loopback nor link-local, else none.
// `routeTable` is the text of /proc/net/route.
std::optional<QString> pickLocalIp(const QList<NetInterface> &interfaces, const QByteArray &routeTable);

// The interface of the lowest-metric default route in a /proc/net/route text.
std::optional<QString> defaultRouteInterface(const QByteArray &routeTable);

// The machine's interfaces, from QNetworkInterface.
QList<NetInterface> systemInterfaces();

// Reads the current status. A reading never fails.
class NetStatusReader {
public:
    virtual ~NetStatusReader() = default;
    virtual QCoro::Task<NetStatus> read() = 0;
    // Calls `onChange` whenever the system reports a connectivity change.
    virtual void watch(std::function<void()> onChange) = 0;
    // Whether the connection is metered (billed by volume); a reader that cannot
    // tell answers false.
    virtual QCoro::Task<bool> metered();
};

// NetworkManager over D-Bus; without it, the interfaces.
class NmStatusReader : public QObject, public NetStatusReader {
    Q_OBJECT
public:
    using LocalIp = std::function<std::optional<QString>()>;
    using Interfaces = std::function<QList<NetInterface>()>;

    explicit NmStatusReader(QDBusConnection bus = QDBusConnection::systemBus(), LocalIp localIp = {},
                            Interfaces interfaces = {}, QObject *parent = nullptr);

    QCoro::Task<NetStatus> read() override;
    void watch(std::function<void()> onChange) override;
    // NetworkManager's Metered: yes or guess-yes; without NetworkManager, false.
    QCoro::Task<bool> metered() override;

private Q_SLOTS:
    void onNmSignal();

private:
    QCoro::Task<std::optional<NetStatus>> readFromNm();
    NetStatus readFromInterfaces(const QString &why);

    QDBusConnection m_bus;
    LocalIp m_localIp;
    Interfaces m_interfaces;
    std::function<void()> m_onChange;
    bool m_fallbackWarned = false;
    QString m_lastError;
};

// What kind of network this computer is on; tells listeners when it changes.
class NetworkService : public QObject {
    Q_OBJECT
public:
    // Signals that come in a burst cause one reading.
    static constexpr std::chrono::milliseconds kChangeDebounce{250};

    static NetworkService &instance();

    explicit NetworkService(std::unique_ptr<NetStatusReader> reader, Clock &clock = Clock::system(),
                            QObject *parent = nullptr);

    // Reads once, then follows the system's connectivity changes for good.
    QCoro::Task<> init();
    // Reads now, stores, broadcasts and answers the status.
    QCoro::Task<NetStatus> refresh();
    NetStatus current() const { return m_current; }
    // Whether the current connection is metered; read now.
    QCoro::Task<bool> metered();

    static std::optional<QString> localIpAddress();

Q_SIGNALS:
    // Every reading, from init, a change or refresh.
    void changed(const mv::NetStatus &status);

private:
    QCoro::Task<> refreshAfterChange();

    std::unique_ptr<NetStatusReader> m_reader;
    Clock &m_clock;
    NetStatus m_current;
    // Readings may overlap: the latest started one sets `current`, whatever order they finish in.
    quint64 m_started = 0;
    quint64 m_applied = 0;
    bool m_watching = false;
    std::shared_ptr<TimerHandle> m_pendingChange;
};

} // namespace mv
