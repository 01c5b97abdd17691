#pragma once

#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "host/dnssd/qt_avahi_poll.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// The host side of DNS service discovery, on the Avahi daemon: publishes this
// computer's receive server as "_murnavelle._tcp" in "local", browses the same type
// while App listens on "murnavelle/bonjour/events", resolves each instance to an
// IPv4 address, a port and a TXT map, and sends App "found" and "lost" events.
// Everything runs on the main thread, the Avahi client included (QtAvahiPoll).
class BonjourBridge : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kResolveTimeout{10'000};
    // How long to wait before asking again for a system bus that could not be reached.
    static constexpr std::chrono::milliseconds kReconnectDelay{10'000};

    ~BonjourBridge() override;

    // Registers "murnavelle/bonjour" and "murnavelle/bonjour/events" and connects to
    // the daemon (waiting for it when it is not there yet). The bridge lives as long
    // as the messenger keeps its handlers.
    static std::shared_ptr<BonjourBridge> registerBridge(BinaryMessenger *messenger);

    // "publish" and "unpublish"; anything else is not implemented.
    void handle(const MethodCall &call, const MethodResult &result);

    // The instance name in use: the one asked for, or the daemon's alternative after a
    // name conflict. Empty while nothing is published.
    QString publishedName() const { return m_publishedName; }
    bool browsing() const { return m_browser != nullptr; }

private:
    struct Publication {
        QString name;
        quint16 port = 0;
        std::vector<QByteArray> txt;
    };
    struct Resolve;
    // Where the browser reported an instance: one entry per interface.
    struct Sighting {
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        std::unique_ptr<Resolve> resolve; // while a resolution runs
        std::optional<QString> address;   // once resolved
        quint64 resolvedAt = 0;           // order of resolution
    };

    BonjourBridge();

    void connectClient();
    void onClientState(AvahiClient *client, AvahiClientState state);
    void onDaemonLost(int error);
    bool running() const;

    void publish(Publication publication);
    void unpublish();
    void commitPublication();
    bool addService();
    void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state);

    void listen(EventSink sink);
    void cancel();
    void startBrowser();
    void stopBrowsing();
    void onBrowse(AvahiIfIndex interface, AvahiBrowserEvent event, const char *name, const char *type,
                  const char *domain);
    void sighted(const QString &name, AvahiIfIndex interface, const char *type, const char *domain);
    void unsighted(const QString &name, AvahiIfIndex interface);
    void onResolved(Resolve *resolve, const AvahiAddress *address, uint16_t port, AvahiStringList *txt);
    void onResolveFailed(Resolve *resolve, const QString &reason);
    Sighting *sightingOf(const Resolve *resolve);
    void send(const ValueMap &event);

    QString clientError() const;

    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    static void browseCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                               AvahiLookupResultFlags flags, void *userdata);
    static void resolveCallback(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                                const char *hostName, const AvahiAddress *address, uint16_t port,
                                AvahiStringList *txt, AvahiLookupResultFlags flags, void *userdata);

    QtAvahiPoll m_poll;
    AvahiClient *m_client = nullptr;
    QTimer m_reconnect;
    bool m_unreachableLogged = false;

    std::optional<Publication> m_publication;
    QString m_publishedName;
    AvahiEntryGroup *m_group = nullptr;

    std::optional<EventSink> m_sink;
    AvahiServiceBrowser *m_browser = nullptr;
    std::map<QString, std::vector<Sighting>> m_services;
    quint64 m_resolutions = 0;
};

} // namespace mv::host
