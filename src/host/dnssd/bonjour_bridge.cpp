/*
 * Keeps one service instance published and one browser running on an Avahi client, driven by
 * channel calls and by daemon callbacks. What App wants (m_publication, m_sink) is stored apart
 * from the Avahi objects that carry it out, so onClientState can build those whenever the daemon
 * reaches its running state. Browser events feed m_services, where each name has one sighting per
 * interface, and each sighting starts a resolution that ends in a "found" event or a logged
 * failure. Avahi objects are freed before the client they belong to, because freeing a client
 * frees them too.
 */
#include "host/dnssd/bonjour_bridge.h"

#include "host/dnssd/dnssd_records.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QtDebug>

#include <algorithm>

namespace mv::host {
namespace {

const QString kMethodChannel = QStringLiteral("murnavelle/bonjour");
const QString kEventChannel = QStringLiteral("murnavelle/bonjour/events");
constexpr const char *kServiceType = "_murnavelle._tcp";
constexpr const char *kDomain = "local";
// Name conflicts are settled by the daemon's next alternative; a bound keeps a
// misbehaving daemon from holding the main thread.
constexpr int kMaxRenames = 100;

// A QTimer may be dropped from inside its own timeout, so it is deleted later; it is
// stopped at once, or it could still fire for a resolution that is gone.
struct LaterDeleter {
    void operator()(QTimer *timer) const {
        timer->stop();
        timer->disconnect();
        timer->deleteLater();
    }
};

QString avahiText(int error) { return QString::fromUtf8(avahi_strerror(error)); }

// Avahi keeps a string list last entry first, and the record holds the entries in the
// order they were added; a list read from a record comes back in record order.
AvahiStringList *toStringList(const std::vector<QByteArray> &entries) {
    // Stays null when there are no entries. The caller owns the list; addService frees it.
    AvahiStringList *list = nullptr;
    for (const QByteArray &entry : entries)
        list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t *>(entry.constData()),
                                               size_t(entry.size()));
    return list;
}

// Copies each entry by its size, not up to a zero byte, so binary values survive and the result
// outlives Avahi's list.
std::vector<QByteArray> fromStringList(AvahiStringList *list) {
    std::vector<QByteArray> entries;
    for (AvahiStringList *l = list; l; l = avahi_string_list_get_next(l))
        entries.emplace_back(reinterpret_cast<const char *>(avahi_string_list_get_text(l)),
                             qsizetype(avahi_string_list_get_size(l)));
    return entries;
}

} // namespace

// One running resolution, owned by its Sighting and handed to Avahi as a raw userdata pointer.
// Destroying it frees the resolver and drops the timer, so neither can call back with a dangling
// pointer. The copied name is the key by which sightingOf finds the owner again.
struct BonjourBridge::Resolve {
    BonjourBridge *bridge = nullptr;
    QString name;
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiServiceResolver *resolver = nullptr;
    std::unique_ptr<QTimer, LaterDeleter> timer{new QTimer};

    ~Resolve() {
        if (resolver)
            avahi_service_resolver_free(resolver);
    }
};

BonjourBridge::BonjourBridge() {
    // Single shot, because each failed connectClient starts it again: an unreachable bus is
    // retried about every ten seconds until a client is made.
    m_reconnect.setSingleShot(true);
    m_reconnect.setInterval(kReconnectDelay);
    connect(&m_reconnect, &QTimer::timeout, this, &BonjourBridge::connectClient);
}

// The client goes last. Freeing it first would also free the browser and the group, and the calls
// here would then free them a second time.
BonjourBridge::~BonjourBridge() {
    stopBrowsing();
    if (m_group)
        avahi_entry_group_free(m_group);
    m_group = nullptr;
    if (m_client)
        avahi_client_free(m_client);
    m_client = nullptr;
}

std::shared_ptr<BonjourBridge> BonjourBridge::registerBridge(BinaryMessenger *messenger) {
    std::shared_ptr<BonjourBridge> bridge(new BonjourBridge);
    // This handler holds the owning pointer that keeps the bridge alive. The stream handlers below
    // hold weak ones, so once the bridge is gone they do nothing.
    MethodChannel(kMethodChannel, messenger).setMethodCallHandler([bridge](const MethodCall &call, MethodResult result) {
        bridge->handle(call, result);
    });
    std::weak_ptr<BonjourBridge> weak = bridge;
    EventChannel(kEventChannel, messenger)
        .setStreamHandler({[weak](const Value &, EventSink sink) {
                               if (auto b = weak.lock())
                                   b->listen(std::move(sink));
                               return std::optional<StreamError>();
                           },
                           [weak](const Value &) {
                               if (auto b = weak.lock())
                                   b->cancel();
                           }});
    bridge->connectClient();
    return bridge;
}

// ---- the daemon ----

void BonjourBridge::connectClient() {
    // Replaces the client that failed. onDaemonLost has already freed the browser, the resolvers
    // and the group, so no pointer to a child of this client remains.
    if (m_client) {
        avahi_client_free(m_client);
        m_client = nullptr;
    }
    int error = 0;
    // Without a daemon the client waits for one; only an unreachable bus fails here.
    AvahiClient *client = avahi_client_new(m_poll.api(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    if (!client) {
        // onClientState may have stored the pointer while the call was still running. Left in
        // place, it would be freed again at the next attempt.
        m_client = nullptr;
        // Logged once per outage, not at each retry; a client that could be made clears the flag.
        if (!m_unreachableLogged)
            qInfo("Murnavelle: Bonjour unavailable: %s", qUtf8Printable(avahiText(error)));
        m_unreachableLogged = true;
        m_reconnect.start();
        return;
    }
    m_client = client;
    m_unreachableLogged = false;
}

// Decides whether publish and listen act at once. When it is false they just store the request,
// and onClientState carries it out later.
bool BonjourBridge::running() const {
    return m_client && avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING;
}

QString BonjourBridge::clientError() const {
    return avahiText(m_client ? avahi_client_errno(m_client) : AVAHI_ERR_DISCONNECTED);
}

void BonjourBridge::clientCallback(AvahiClient *client, AvahiClientState state, void *userdata) {
    static_cast<BonjourBridge *>(userdata)->onClientState(client, state);
}

void BonjourBridge::onClientState(AvahiClient *client, AvahiClientState state) {
    // The first states arrive while avahi_client_new still runs.
    if (!m_client)
        m_client = client;
    switch (state) {
    // Makes just what is absent. After a host rename the group is gone but the browser may still
    // be running, so the publication alone is made again.
    case AVAHI_CLIENT_S_RUNNING:
        if (m_publication && !m_group)
            commitPublication();
        if (m_sink && !m_browser)
            startBrowser();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming its host: publish again once it runs.
        if (m_group) {
            // m_publication and m_publishedName are kept, so the next running state publishes
            // again under the name last in use, an alternative included.
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        onDaemonLost(avahi_client_errno(client));
        break;
    case AVAHI_CLIENT_CONNECTING:
        break;
    }
}

// The lost events must go out before stopBrowsing empties m_services. They cover each known name,
// also one that was sighted but not yet resolved. m_sink and m_publication stay, as they are what
// the next client starts from.
void BonjourBridge::onDaemonLost(int error) {
    qWarning("Murnavelle: Bonjour daemon lost: %s", qUtf8Printable(avahiText(error)));
    // Whatever the daemon reported is gone with it.
    for (const auto &service : m_services)
        send(ValueMap{{"event", "lost"}, {"service", service.first}});
    stopBrowsing();
    if (m_group) {
        avahi_entry_group_free(m_group);
        m_group = nullptr;
    }
    // A new client waits for the daemon to come back; the publication and the
    // browser are made again when it runs. Not from inside the old client's callback.
    QTimer::singleShot(0, this, &BonjourBridge::connectClient);
}

// ---- publication ----

void BonjourBridge::handle(const MethodCall &call, const MethodResult &result) {
    if (call.method == QLatin1String("publish")) {
        // Stands in for arguments that are not a map, so both lookups fail and the call gets the
        // "args" error.
        static const ValueMap kNone;
        const ValueMap &args = call.arguments.map() ? *call.arguments.map() : kNone;
        const Value *name = args.find(u"name");
        const Value *port = args.find(u"port");
        const std::optional<std::int64_t> portNumber = port ? port->integer() : std::nullopt;
        // The daemon keeps 16 bits of a port: a larger one would be published as another.
        if (!name || !name->string() || !portNumber || *portNumber < 0 || *portNumber > 65535) {
            result.error(QStringLiteral("args"), QStringLiteral("name and port are required"));
            return;
        }
        const Value *txt = args.find(u"txt");
        // A txt that is missing, or that txtEntries turns down, publishes the service with no TXT
        // entries; the call still succeeds.
        publish({*name->string(), quint16(*portNumber), txt ? txtEntries(*txt) : std::vector<QByteArray>()});
        // Means the request was accepted, not that the service is on the network. Later failures
        // are logged and not reported to App.
        result.success();
    } else if (call.method == QLatin1String("unpublish")) {
        unpublish();
        result.success();
    } else {
        result.notImplemented();
    }
}

void BonjourBridge::publish(Publication publication) {
    m_publication = std::move(publication);
    // Starts again from the requested name, dropping an alternative that an earlier publication
    // had settled on.
    m_publishedName = m_publication->name;
    if (running())
        commitPublication();
}

void BonjourBridge::unpublish() {
    m_publication.reset();
    m_publishedName.clear();
    if (m_group) {
        avahi_entry_group_free(m_group);
        m_group = nullptr;
    }
}

// Needs a running client and a set m_publication. Reached from publish, from the daemon starting
// to run and from a name collision; the last finds m_group set and so reuses the group.
void BonjourBridge::commitPublication() {
    if (m_group) {
        // Withdraws the earlier publication before the new one goes out.
        avahi_entry_group_reset(m_group);
    } else {
        m_group = avahi_entry_group_new(m_client, groupCallback, this);
        if (!m_group) {
            qWarning("Murnavelle: Bonjour publish failed: %s", qUtf8Printable(clientError()));
            return;
        }
    }
    // On failure the group is kept empty and uncommitted, for a later publish to reset and fill.
    if (!addService())
        return;
    if (const int r = avahi_entry_group_commit(m_group); r < 0)
        qWarning("Murnavelle: Bonjour publish failed: %s", qUtf8Printable(avahiText(r)));
}

bool BonjourBridge::addService() {
    AvahiStringList *txt = toStringList(m_publication->txt);
    int r = 0;
    // Handles a name already taken within this daemon, which the call reports at once; a clash
    // with another host comes later, through onGroupState. Attempt 0 tries the current name and
    // attempts 1 to 100 an alternative each: if "Desk" is taken, "Desk #2" is next. Any result but
    // a collision ends the loop.
    for (int attempt = 0; attempt <= kMaxRenames; ++attempt) {
        r = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                 m_publishedName.toUtf8().constData(), kServiceType, kDomain,
                                                 nullptr, m_publication->port, txt);
        if (r != AVAHI_ERR_COLLISION)
            break;
        // Avahi allocates the new name, so it goes back through avahi_free once copied.
        char *alternative = avahi_alternative_service_name(m_publishedName.toUtf8().constData());
        m_publishedName = QString::fromUtf8(alternative);
        avahi_free(alternative);
    }
    avahi_string_list_free(txt);
    if (r < 0) {
        qWarning("Murnavelle: Bonjour publish failed: %s", qUtf8Printable(avahiText(r)));
        return false;
    }
    return true;
}

void BonjourBridge::groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
    static_cast<BonjourBridge *>(userdata)->onGroupState(group, state);
}

// Ignores states of a group that is not the current one, and those that come when nothing is to be
// published.
void BonjourBridge::onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state) {
    // A group's first state arrives before avahi_entry_group_new returns.
    if (!m_group || group != m_group || !m_publication)
        return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another host holds the name on the network: take the next one.
        char *alternative = avahi_alternative_service_name(m_publishedName.toUtf8().constData());
        m_publishedName = QString::fromUtf8(alternative);
        avahi_free(alternative);
        commitPublication();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        qWarning("Murnavelle: Bonjour publish failed: %s", qUtf8Printable(clientError()));
    }
}

// ---- browsing ----

void BonjourBridge::listen(EventSink sink) {
    // A listen while browsing starts over: every present instance is reported afresh.
    stopBrowsing();
    // Stored even when the daemon is not running; onClientState starts the browser when it sees a
    // sink without one.
    m_sink = std::move(sink);
    if (running())
        startBrowser();
}

void BonjourBridge::cancel() {
    stopBrowsing();
    m_sink.reset();
}

// Asks for IPv4 only, as the resolver does. If creation fails m_browser stays null, so the next
// running state or listen tries again.
void BonjourBridge::startBrowser() {
    m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType, kDomain,
                                          AvahiLookupFlags(0), browseCallback, this);
    if (!m_browser)
        qWarning("Murnavelle: Bonjour browse failed: %s", qUtf8Printable(clientError()));
}

void BonjourBridge::stopBrowsing() {
    m_services.clear(); // ends every resolution
    if (m_browser)
        avahi_service_browser_free(m_browser);
    m_browser = nullptr;
}

void BonjourBridge::browseCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol,
                                   AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                   AvahiLookupResultFlags, void *userdata) {
    auto *self = static_cast<BonjourBridge *>(userdata);
    // The first events may come before avahi_service_browser_new returns.
    if (self->m_browser && browser != self->m_browser)
        return;
    self->onBrowse(interface, event, name, type, domain);
}

void BonjourBridge::onBrowse(AvahiIfIndex interface, AvahiBrowserEvent event, const char *name, const char *type,
                             const char *domain) {
    switch (event) {
    case AVAHI_BROWSER_NEW:
        sighted(QString::fromUtf8(name), interface, type, domain);
        break;
    case AVAHI_BROWSER_REMOVE:
        unsighted(QString::fromUtf8(name), interface);
        break;
    case AVAHI_BROWSER_FAILURE:
        qWarning("Murnavelle: Bonjour browse failed: %s", qUtf8Printable(clientError()));
        break;
    // These mark progress of the browse and carry no instance, so there is nothing to record.
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
}

void BonjourBridge::sighted(const QString &name, AvahiIfIndex interface, const char *type, const char *domain) {
    // Creates the entry for a name seen for the first time.
    std::vector<Sighting> &sightings = m_services[name];
    // Reported again on the same interface: the entry is replaced and resolved again.
    std::erase_if(sightings, [interface](const Sighting &s) { return s.interface == interface; });
    Sighting &sighting = sightings.emplace_back();
    sighting.interface = interface;
    auto resolve = std::make_unique<Resolve>();
    resolve->bridge = this;
    resolve->name = name;
    resolve->interface = interface;
    // The Resolve is on the heap, so this pointer holds while the vector of sightings grows or
    // moves. Ownership passes to the sighting before the resolver starts, since sightingOf must
    // find it there.
    Resolve *raw = resolve.get();
    sighting.resolve = std::move(resolve);
    raw->timer->setSingleShot(true);
    // Capturing raw is sound because the Resolve owns the timer, and its deleter disconnects it.
    connect(raw->timer.get(), &QTimer::timeout, this,
            [this, raw] { onResolveFailed(raw, avahiText(AVAHI_ERR_TIMEOUT)); });
    raw->timer->start(kResolveTimeout);
    raw->resolver = avahi_service_resolver_new(m_client, interface, AVAHI_PROTO_INET, name.toUtf8().constData(), type,
                                               domain, AVAHI_PROTO_INET, AvahiLookupFlags(0), resolveCallback, raw);
    // onResolveFailed destroys the Resolve, so raw must not be used after this call.
    if (!raw->resolver)
        onResolveFailed(raw, clientError());
}

// Seen on interfaces 2 and 3, a removal on 2 just drops that sighting; the removal on 3 then
// erases the name and sends "lost". An unknown name is ignored.
void BonjourBridge::unsighted(const QString &name, AvahiIfIndex interface) {
    auto it = m_services.find(name);
    if (it == m_services.end())
        return;
    std::erase_if(it->second, [interface](const Sighting &s) { return s.interface == interface; });
    // Gone from one interface of several: still there.
    if (!it->second.empty())
        return;
    m_services.erase(it);
    send(ValueMap{{"event", "lost"}, {"service", name}});
}

// Null means no sighting owns this resolution any more, and the callers then do nothing. The
// pointer must still be live, as its name is read.
BonjourBridge::Sighting *BonjourBridge::sightingOf(const Resolve *resolve) {
    auto it = m_services.find(resolve->name);
    if (it == m_services.end())
        return nullptr;
    for (Sighting &s : it->second)
        if (s.resolve.get() == resolve)
            return &s;
    return nullptr;
}

void BonjourBridge::resolveCallback(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                    const char *, const char *, const char *, const char *,
                                    const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                    AvahiLookupResultFlags, void *userdata) {
    auto *resolve = static_cast<Resolve *>(userdata);
    BonjourBridge *self = resolve->bridge;
    if (event == AVAHI_RESOLVER_FOUND)
        self->onResolved(resolve, address, port, txt);
    else
        self->onResolveFailed(resolve, self->clientError());
}

void BonjourBridge::onResolved(Resolve *resolve, const AvahiAddress *address, uint16_t port, AvahiStringList *txt) {
    Sighting *sighting = sightingOf(resolve);
    if (!sighting)
        return;
    // Copied because the reset below destroys the Resolve that holds it.
    const QString name = resolve->name;
    // Without an IPv4 address the sighting stays unresolved, but one found on another interface
    // can still be reported.
    if (address && address->proto == AVAHI_PROTO_INET) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        sighting->address = QString::fromLatin1(text);
        sighting->resolvedAt = ++m_resolutions;
    }
    // Read before the resolver is freed, while Avahi's list is still valid.
    const ValueMap map = txtMap(fromStringList(txt));
    // One resolution per report: the resolver ends here.
    sighting->resolve.reset();

    std::vector<const Sighting *> resolved;
    for (const Sighting &s : m_services[name])
        if (s.address)
            resolved.push_back(&s);
    // Oldest resolution first, so the host stays steady as interfaces are added. If a link-local
    // address resolved as number 1 and a routable one as number 2, the second report switches to
    // the routable one, since pickAddress prefers it.
    std::sort(resolved.begin(), resolved.end(),
              [](const Sighting *a, const Sighting *b) { return a->resolvedAt < b->resolvedAt; });
    QStringList addresses;
    for (const Sighting *s : resolved)
        addresses << *s->address;
    const std::optional<QString> host = pickAddress(addresses);
    if (!host)
        return;
    // The host is chosen among all resolved interfaces, while port and txt come from the
    // resolution that just ended.
    send(ValueMap{{"event", "found"}, {"service", name}, {"host", *host}, {"port", int(port)}, {"txt", map}});
}

// Serves resolver errors, the timeout and a resolver that could not be made. App is sent nothing.
// The log line comes first, because it reads the name from the Resolve that the reset destroys.
void BonjourBridge::onResolveFailed(Resolve *resolve, const QString &reason) {
    Sighting *sighting = sightingOf(resolve);
    if (!sighting)
        return;
    qWarning("Murnavelle: could not resolve %s: %s", qUtf8Printable(resolve->name), qUtf8Printable(reason));
    // The instance stays known until the browser reports it gone.
    sighting->resolve.reset();
}

// Without an active sink the event is dropped, not queued; a new listen browses afresh instead.
void BonjourBridge::send(const ValueMap &event) {
    if (m_sink && m_sink->active())
        m_sink->success(Value(event));
}

} // namespace mv::host
