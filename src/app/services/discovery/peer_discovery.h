#pragma once

#include "app/core/async_mutex.h"
#include "app/services/discovery/peer.h"
#include "app/services/platform/network_service.h"
#include "app/services/service_interfaces.h"
#include "clock/clock.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QUdpSocket;

namespace mv {

// What one discovery datagram says.
struct DiscoveryDatagram {
    enum class Kind { ignored, probe, announce };
    Kind kind = Kind::ignored;
    // For an announce: everything but the sender's address, which is the host.
    QString id;
    QString name;
    QString platform;
    int port = 0;
    bool passwordRequired = false;
};

// Reads a datagram from anyone on the network: UTF-8 (malformed sequences replaced),
// trimmed, "MURNAVELLE/1" first; "|"-separated fields. Never fails. Every field is
// bounded: a datagram above kMaxDatagram bytes, an id that is empty or longer than
// kMaxIdLength, or a port outside 1–65535 is ignored; the name and the platform are
// cut to their lengths with control characters replaced (peerText).
DiscoveryDatagram readDiscoveryDatagram(const QByteArray &bytes);

// Text another device sent, made fit to log and show: control characters (line breaks
// among them) become U+FFFD and it is cut to `maxLength` characters, never inside one.
QString peerText(const QString &text, qsizetype maxLength);

// "MURNAVELLE/1|<id>|<name>|<platform>|<port>|<1 or 0>"; a "|" in the name or the
// platform becomes a blank.
QByteArray announceDatagram(const QString &id, const QString &name, const QString &platform, int port,
                            bool passwordRequired);

// 255.255.255.255, then a.b.c.255 for every IPv4 address a.b.c.d of the interfaces,
// in their order, duplicates kept; other addresses are passed over.
QStringList broadcastAddresses(const QList<NetInterface> &interfaces);

// A UDP socket bound to 0.0.0.0:`port` that other processes may bind as well
// (address and port reuse), allowed to broadcast, with a time-to-live of 1 so that
// nothing leaves the local network. Answers the descriptor, or -1 with `error` set.
int bindDiscoverySocket(quint16 port, QString *error);

// Finds other running instances on the local network and makes this one findable:
// by UDP broadcast (an announce every 3 s, probes, peers forgotten after 12 s of
// silence) and by DNS-SD through the host's bridge ("murnavelle/bonjour"). Both sets
// are merged into one peer list, published on every change.
//
// Anyone on the network may announce anything, as often as they like: the list keeps at
// most kMaxPeers peers, at most kMaxPeersPerHost from one address (the ones heard
// longest ago go first), and the list is published at most kPublishBurst times at once
// and then once per kPublishInterval, the latest list each time.
class PeerDiscovery : public PeerDiscoveryApi {
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 5533;
    static constexpr int kDefaultServerPort = 5580;
    static constexpr std::chrono::milliseconds kAnnounceInterval{3000};
    static constexpr std::chrono::milliseconds kReapInterval{4000};
    static constexpr std::chrono::milliseconds kPeerTimeout{12000};

    static constexpr qsizetype kMaxDatagram = 1024;
    static constexpr qsizetype kMaxIdLength = 64;
    static constexpr qsizetype kMaxNameLength = 255;
    static constexpr qsizetype kMaxPlatformLength = 64;
    static constexpr std::size_t kMaxPeers = 64;
    static constexpr std::size_t kMaxPeersPerHost = 8;
    static constexpr int kPublishBurst = 4;
    static constexpr std::chrono::milliseconds kPublishInterval{250};

    struct Options {
        // The UDP port announces and probes go to and are heard on.
        quint16 port = kDefaultPort;
        // Where datagrams go; none: the broadcast addresses of the interfaces.
        std::optional<QStringList> targets;
        // The interface list that `refreshInterfaces` reads; the system's by default.
        std::function<QList<NetInterface>()> interfaces;
        Clock *clock = nullptr;                // the system clock by default
        BinaryMessenger *messenger = nullptr;  // App's by default
        QString platform;                      // DeviceInfo's by default

        // The defaults, with MURNAVELLE_DISCOVERY_TARGETS (a comma list of addresses)
        // and MURNAVELLE_DISCOVERY_PORT in their place when set.
        static Options fromEnvironment();
    };

    explicit PeerDiscovery(Options options = Options::fromEnvironment(), QObject *parent = nullptr);
    ~PeerDiscovery() override;

    // The process-wide instance, created on first use.
    static PeerDiscovery &instance();

    QCoro::Task<> refreshInterfaces() override;
    QCoro::Task<> start(bool announce, bool passwordFlag, QString id, QString name, int port) override;
    QCoro::Task<> stop() override;
    void probe() override;
    QList<Peer> current() const override;

    // Where datagrams go now.
    QStringList targets() const;
    // The UDP port bound, or none while no socket is open.
    std::optional<quint16> boundPort() const;

private:
    QCoro::Task<> doStart(bool announce, bool passwordFlag, QString id, QString name, int port);
    QCoro::Task<> doStop();
    QCoro::Task<> startBonjour();
    void openSocket();
    void closeSocket();
    void scheduleAnnounce();
    void scheduleReap();
    void send(const QByteArray &datagram);
    void sendAnnounce();
    void readDatagrams();
    void onDatagram(const QByteArray &bytes, const QHostAddress &sender);
    void reap();
    void onBonjour(const Value &event);
    // Publishes now when the rate allows, else once it does (the list of that moment).
    void publishPeers();
    // Publishes at once, whatever the rate (a stop).
    void publishNow();

    // A peer and when it was last heard, in the order of hearing.
    struct Heard {
        Peer peer;
        std::uint64_t order = 0;
    };
    // Stores `peer` under `key` in `peers`, making room by the caps first; whether it
    // was new.
    bool admit(std::map<QString, Heard> &peers, const QString &key, const Peer &peer);
    Options m_options;
    Clock &m_clock;
    MethodChannel m_bonjour;
    AsyncMutex m_lifecycle;

    std::unique_ptr<QUdpSocket> m_socket;
    std::shared_ptr<TimerHandle> m_announceTimer;
    std::shared_ptr<TimerHandle> m_reapTimer;
    std::map<QString, Heard> m_udpPeers;     // by peer id
    std::map<QString, Heard> m_bonjourPeers; // by service instance name
    std::uint64_t m_heard = 0;
    bool m_crowdLogged = false;
    // The publication rate: tokens left and when they were last counted.
    double m_publishTokens = kPublishBurst;
    std::int64_t m_tokensAtMs = 0;
    std::shared_ptr<TimerHandle> m_publishTimer;
    std::unique_ptr<EventSubscription> m_bonjourEvents;

    QString m_id;
    QString m_name;
    QString m_platform;
    int m_serverPort = kDefaultServerPort;
    bool m_passwordRequired = false;
    bool m_announce = false;
    QList<NetInterface> m_interfaces;
};

} // namespace mv
