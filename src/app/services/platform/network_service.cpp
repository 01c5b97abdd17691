/*
 * Works out whether and how the computer is connected, its local IPv4 address and whether the
 * connection is metered. A reading asks NetworkManager over D-Bus first and falls back to the
 * plain network interfaces when that fails. The service keeps the latest status, and after its
 * first reading it has the reader report changes, which it gathers into one delayed refresh.
 * Readings may overlap, so they are numbered to keep an older result from replacing a newer one.
 */
#include "app/services/platform/network_service.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/dbus_call.h"

#include <QFile>
#include <QNetworkInterface>

#include <limits>

namespace mv {

// The default for readers that cannot tell: the connection counts as not metered.
QCoro::Task<bool> NetStatusReader::metered() { co_return false; }

namespace {

const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");

// Link-local addresses are left out because they work only on the local link and do not show a
// configured network.
bool isUsableIPv4(const QHostAddress &a) {
    return a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal();
}

// The kind from the active connections' types, by precedence.
NetKind kindOf(const QStringList &types) {
    // Wi-Fi is tested first, so a VPN running over Wi-Fi, with types "vpn" and "802-11-wireless",
    // gives wifi and not other. A list with none of the types named here gives none.
    if (types.contains(QLatin1String("802-11-wireless")))
        return NetKind::wifi;
    for (const char *t : {"gsm", "cdma"})
        if (types.contains(QLatin1String(t)))
            return NetKind::cellular;
    for (const char *t : {"802-3-ethernet", "vpn", "wireguard"})
        if (types.contains(QLatin1String(t)))
            return NetKind::other;
    return NetKind::none;
}

std::optional<QString> ssidFrom(const QVariant &value) {
    const QByteArray raw = value.toByteArray();
    if (raw.isEmpty())
        return std::nullopt;
    // Network names are bytes; invalid UTF-8 turns into replacement characters.
    QString name = QString::fromUtf8(raw);
    // Quotes are removed wherever they stand, so a name made only of quotes ends up empty and
    // label then shows plain "Wi-Fi".
    name.remove(QLatin1Char('"'));
    return name;
}

std::optional<QString> firstAddress(const QVariant &addressData) {
    for (const QVariantMap &m : dbus::mapList(addressData)) {
        const QString a = m.value(QStringLiteral("address")).toString();
        if (!a.isEmpty())
            return a;
    }
    return std::nullopt;
}

} // namespace

QString NetStatus::label() const {
    switch (kind) {
    case NetKind::none:
        return QStringLiteral("Offline");
    case NetKind::wifi:
        // The name is optional even on Wi-Fi, since its lookup may fail without failing the
        // reading.
        return ssid && !ssid->isEmpty() ? QStringLiteral("Wi-Fi · ") + *ssid : QStringLiteral("Wi-Fi");
    case NetKind::cellular:
        return QStringLiteral("Cellular");
    case NetKind::other:
        return QStringLiteral("Connected");
    }
    // Reached only if kind holds a value outside the enumerators.
    return {};
}

std::optional<QString> defaultRouteInterface(const QByteArray &routeTable) {
    std::optional<QString> best;
    qint64 bestMetric = std::numeric_limits<qint64>::max();
    const QList<QByteArray> lines = routeTable.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line is the header
        // The columns are padded with tabs and spaces; simplified reduces each run to one space,
        // so the split gives fixed positions: 0 the interface, 1 the destination, 3 the flags in
        // hex, 6 the metric and 7 the mask.
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 8)
            continue;
        bool okFlags = false, okMetric = false;
        const uint flags = f[3].toUInt(&okFlags, 16);
        const qint64 metric = f[6].toLongLong(&okMetric);
        // Bit 0 marks a route that is up: flags "0003" pass, "0002" do not.
        const bool up = okFlags && (flags & 0x1);
        // A default route has both destination and mask zero; testing the mask as well leaves out
        // narrower routes that start at zero.
        if (!up || !okMetric || f[1] != "00000000" || f[7] != "00000000")
            continue;
        // The lowest metric wins, so with eth0 at 100 and wlan0 at 600 the answer is eth0. The
        // strict comparison keeps the earlier line on a tie.
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromUtf8(f[0]);
        }
    }
    return best;
}

std::optional<QString> pickLocalIp(const QList<NetInterface> &interfaces, const QByteArray &routeTable) {
    // The interface that carries the default route comes first, as its address is the one used for
    // outgoing traffic. If it is missing, down or has no usable IPv4 address, the search falls
    // through to the scan below.
    if (const std::optional<QString> route = defaultRouteInterface(routeTable)) {
        for (const NetInterface &i : interfaces) {
            if (i.name != *route || !i.up)
                continue;
            for (const QHostAddress &a : i.addresses)
                if (isUsableIPv4(a))
                    return a.toString();
        }
    }
    // Without a usable default route, the first suitable address in interface order is taken.
    for (const NetInterface &i : interfaces) {
        if (!i.up || i.loopback)
            continue;
        for (const QHostAddress &a : i.addresses)
            if (isUsableIPv4(a))
                return a.toString();
    }
    return std::nullopt;
}

QList<NetInterface> systemInterfaces() {
    QList<NetInterface> out;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        NetInterface n;
        n.name = i.name();
        // Both flags are needed: an interface can be enabled yet have no link, such as an
        // unplugged cable, and is then not running.
        n.up = i.flags().testFlag(QNetworkInterface::IsUp) && i.flags().testFlag(QNetworkInterface::IsRunning);
        n.loopback = i.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &e : i.addressEntries())
            n.addresses << e.ip();
        out << n;
    }
    return out;
}

// ---- NmStatusReader ----

NmStatusReader::NmStatusReader(QDBusConnection bus, LocalIp localIp, Interfaces interfaces, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_localIp(std::move(localIp)), m_interfaces(std::move(interfaces)) {
    // An empty function is replaced by the real system source, so both can be called later without
    // a check.
    if (!m_localIp)
        m_localIp = [] { return NetworkService::localIpAddress(); };
    if (!m_interfaces)
        m_interfaces = systemInterfaces;
}

void NmStatusReader::watch(std::function<void()> onChange) {
    // Stored before the connection check and the subscriptions, so the first signal already finds
    // a handler.
    m_onChange = std::move(onChange);
    if (!m_bus.isConnected())
        return;
    // The slot takes no arguments, which lets one slot serve signals with different signatures;
    // their contents are dropped because a change leads to a full new reading.
    m_bus.connect(kNm, kNmPath, kNm, QStringLiteral("StateChanged"), this, SLOT(onNmSignal()));
    // NetworkManager's own PropertiesChanged and the standard one, on the manager only.
    m_bus.connect(kNm, kNmPath, kNm, QStringLiteral("PropertiesChanged"), this, SLOT(onNmSignal()));
    m_bus.connect(kNm, kNmPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                  this, SLOT(onNmSignal()));
}

void NmStatusReader::onNmSignal() {
    if (m_onChange)
        m_onChange();
}

QCoro::Task<bool> NmStatusReader::metered() {
    // NMMetered: 0 unknown, 1 yes, 2 no, 3 guess-yes, 4 guess-no.
    QCoro::Task<std::optional<QVariant>> reading =
        dbus::property(m_bus, kNm, kNmPath, kNm, QStringLiteral("Metered"));
    const std::optional<QVariant> value = co_await std::move(reading);
    if (!value)
        co_return false;
    // A guessed yes counts as metered; unknown, a guessed no and a failed read all give false.
    const uint metered = value->toUInt();
    co_return metered == 1 || metered == 3;
}

QCoro::Task<NetStatus> NmStatusReader::read() {
    std::optional<NetStatus> fromNm = co_await readFromNm();
    if (fromNm) {
        // A successful reading re-arms the warning, so each outage is logged once and not at every
        // refresh.
        m_fallbackWarned = false;
        // readFromNm looks up an address only for Wi-Fi, so the other kinds get theirs here, as
        // does Wi-Fi when its own lookup found none.
        if (!fromNm->ip)
            fromNm->ip = m_localIp();
        co_return *fromNm;
    }
    co_return readFromInterfaces(m_lastError);
}

NetStatus NmStatusReader::readFromInterfaces(const QString &why) {
    if (!m_fallbackWarned) {
        m_fallbackWarned = true;
        Log::w(QStringLiteral("network"), QStringLiteral("NetworkManager unavailable, reading the interfaces: ") + why);
    }
    NetStatus s;
    for (const NetInterface &i : m_interfaces()) {
        if (!i.up || i.loopback)
            continue;
        // One IPv4 address is enough to count as connected, and the kind is then other, because
        // the interfaces are not sorted into Wi-Fi or cellular here.
        for (const QHostAddress &a : i.addresses)
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
                s.kind = NetKind::other;
    }
    s.ip = m_localIp();
    return s;
}

// None means NetworkManager could not be read, with the reason left in m_lastError for the
// fallback's warning. A status of kind none is a valid answer and does not cause the fallback.
QCoro::Task<std::optional<NetStatus>> NmStatusReader::readFromNm() {
    QString error;
    std::optional<QVariant> active =
        co_await dbus::property(m_bus, kNm, kNmPath, kNm, QString::fromUtf8("ActiveConnections"), &error);
    if (!active) {
        m_lastError = error;
        co_return std::nullopt;
    }
    QStringList types;
    QString wifiConnection;
    for (const QString &path : dbus::objectPaths(*active)) {
        std::optional<QVariant> type = co_await dbus::property(
            m_bus, kNm, path, QString::fromUtf8("org.freedesktop.NetworkManager.Connection.Active"),
            QString::fromUtf8("Type"), &error);
        if (!type) {
            // A service that has stopped answering makes the whole reading fail; otherwise the
            // types collected so far would pass for a complete list.
            if (dbus::serviceDidNotAnswer(error)) {
                m_lastError = error;
                co_return std::nullopt;
            }
            // NetworkManager answered: this connection went away while being read.
            Log::d(QStringLiteral("network"), QStringLiteral("active connection %1 skipped: %2").arg(path, error));
            continue;
        }
        types << type->toString();
        // The first Wi-Fi connection is remembered, and its name and address are the ones reported
        // when there are several.
        if (type->toString() == QLatin1String("802-11-wireless") && wifiConnection.isEmpty())
            wifiConnection = path;
    }
    NetStatus s;
    s.kind = kindOf(types);
    if (s.kind != NetKind::wifi)
        co_return s;
    // The Wi-Fi name and address; neither fails the reading.
    std::optional<QVariant> devices = co_await dbus::property(
        m_bus, kNm, wifiConnection, QString::fromUtf8("org.freedesktop.NetworkManager.Connection.Active"),
        QString::fromUtf8("Devices"));
    const QStringList devicePaths = devices ? dbus::objectPaths(*devices) : QStringList();
    for (const QString &device : devicePaths) {
        std::optional<QVariant> ap = co_await dbus::property(
            m_bus, kNm, device, QString::fromUtf8("org.freedesktop.NetworkManager.Device.Wireless"),
            QString::fromUtf8("ActiveAccessPoint"));
        if (!ap)
            continue; // not the Wi-Fi device
        const QString apPath = dbus::objectPath(*ap);
        // NetworkManager uses the path "/" for no object, for example when the device has no
        // access point, so there is nothing to ask.
        if (!apPath.isEmpty() && apPath != QLatin1String("/")) {
            std::optional<QVariant> ssid = co_await dbus::property(
                m_bus, kNm, apPath, QString::fromUtf8("org.freedesktop.NetworkManager.AccessPoint"),
                QString::fromUtf8("Ssid"));
            if (ssid)
                s.ssid = ssidFrom(*ssid);
        }
        std::optional<QVariant> ip4 = co_await dbus::property(
            m_bus, kNm, device, QString::fromUtf8("org.freedesktop.NetworkManager.Device"),
            QString::fromUtf8("Ip4Config"));
        const QString ip4Path = ip4 ? dbus::objectPath(*ip4) : QString();
        if (!ip4Path.isEmpty() && ip4Path != QLatin1String("/")) {
            std::optional<QVariant> data = co_await dbus::property(
                m_bus, kNm, ip4Path, QString::fromUtf8("org.freedesktop.NetworkManager.IP4Config"),
                QString::fromUtf8("AddressData"));
            if (data)
                s.ip = firstAddress(*data);
        }
        // The first device that answers as wireless settles the result, even if its name or
        // address could not be read.
        break;
    }
    co_return s;
}

// ---- NetworkService ----

NetworkService &NetworkService::instance() {
    static NetworkService *service = new NetworkService(std::make_unique<NmStatusReader>()); // Lives until exit.
    return *service;
}

NetworkService::NetworkService(std::unique_ptr<NetStatusReader> reader, Clock &clock, QObject *parent)
    : QObject(parent), m_reader(std::move(reader)), m_clock(clock) {}

std::optional<QString> NetworkService::localIpAddress() {
    QFile routes(QStringLiteral("/proc/net/route"));
    QByteArray table;
    // If the file cannot be opened the table stays empty, no default route is found and
    // pickLocalIp goes by interface order.
    if (routes.open(QIODevice::ReadOnly))
        table = routes.readAll();
    return pickLocalIp(systemInterfaces(), table);
}

QCoro::Task<> NetworkService::init() {
    // The first reading comes before the watch, so the status is filled in by the time init ends.
    co_await refresh();
    if (m_watching)
        co_return;
    // Nothing suspends between the test and this line, so two overlapping init calls still
    // register only one watch.
    m_watching = true;
    m_reader->watch([this] {
        // The first signal starts the delay and later ones during it are dropped without extending
        // it, so a steady stream of signals cannot hold off the refresh.
        if (m_pendingChange && m_pendingChange->pending())
            return;
        m_pendingChange = m_clock.schedule(kChangeDebounce, this, [this] { launch(refreshAfterChange(), QStringLiteral("network")); });
    });
}

QCoro::Task<bool> NetworkService::metered() {
    QCoro::Task<bool> reading = m_reader->metered();
    const bool answer = co_await std::move(reading);
    co_return answer;
}

// Drops the status, which refresh has already stored and emitted.
QCoro::Task<> NetworkService::refreshAfterChange() { co_await refresh(); }

QCoro::Task<NetStatus> NetworkService::refresh() {
    const quint64 seq = ++m_started;
    NetStatus status = co_await m_reader->read();
    // Numbers are given at the start of a reading. If 1 and 2 overlap and 2 finishes first,
    // m_applied becomes 2, and when 1 arrives, 1 > 2 fails and m_current keeps the newer status.
    if (seq > m_applied) {
        m_applied = seq;
        m_current = status;
    }
    Q_EMIT changed(status);
    co_return status;
}

} // namespace mv
