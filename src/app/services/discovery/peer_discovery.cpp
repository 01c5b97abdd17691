/*
 * Finds other instances on the local network by two routes, UDP datagrams on a shared port and
 * DNS-SD through the host's Bonjour channel, and emits one merged list of them. Each route parses
 * and bounds what it hears, then admits the peer into a map of its own; publishPeers() limits how
 * often the merged list goes out. Starts and stops take turns on one lock, and a start stores the
 * device's own id and texts before it listens, because both routes use the id to drop their own
 * echo. Timers repeat the announce and drop UDP peers that fall silent.
 */
#include "app/services/discovery/peer_discovery.h"

#include "app/core/channels.h"
#include "app/core/log.h"
#include "app/services/platform/device_info.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mv {
namespace {

const QString kPeerDiscoveryTag = QStringLiteral("discovery");
const QString kPrefix = QStringLiteral("MURNAVELLE/1");
const QString kBonjourChannel = QStringLiteral("murnavelle/bonjour");
const QString kBonjourEvents = QStringLiteral("murnavelle/bonjour/events");
const QString kInstancePrefix = QStringLiteral("Murnavelle-");
// A TXT entry holds at most 255 bytes; "name=" takes five of them.
constexpr qsizetype kMaxTxtName = 255 - 5;

// The longest start of `text` whose UTF-8 form fits `maxBytes`, cut between characters.
QString cutToUtf8(const QString &text, qsizetype maxBytes) {
    // Counts the bytes of each whole character and stops at the first that does not fit. With
    // maxBytes 5, "añ€" takes 1 + 2 + 3 bytes: after "ñ" the sum is 3, "€" would make it 6, so
    // "añ" is returned.
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const qsizetype length =
            text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
        const qsizetype size = QStringView(text).mid(end, length).toUtf8().size();
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += length;
    }
    return text.left(end);
}

// The arguments of "publish": the instance name, the port and the TXT map. The name
// is cut to fit its TXT entry: a longer entry would empty the whole record, and
// peers drop an entry without an id.
Value publication(const QString &id, const QString &name, const QString &platform, int port, bool passwordRequired) {
    // The values are text because onBonjour() reads only string entries and compares "pw" with
    // "1". The instance name is built from the id rather than the device name, so two devices with
    // the same name do not clash.
    ValueMap txt{{"id", id},
                 {"name", cutToUtf8(name, kMaxTxtName)},
                 {"platform", platform},
                 {"pw", passwordRequired ? "1" : "0"}};
    return ValueMap{{"name", kInstancePrefix + id}, {"port", port}, {"txt", std::move(txt)}};
}

// Joins code and message as "code: message", and leaves out the colon when either is empty.
QString replyText(const MethodReply &reply) {
    if (reply.message.isEmpty())
        return reply.code;
    if (reply.code.isEmpty())
        return reply.message;
    return reply.code + QStringLiteral(": ") + reply.message;
}

// The machine's interfaces as the broadcast list wants them: no loopback interface,
// and neither loopback nor link-local addresses.
QList<NetInterface> usableInterfaces(const QList<NetInterface> &all) {
    QList<NetInterface> out;
    for (const NetInterface &interface : all) {
        if (interface.loopback || !interface.up)
            continue;
        NetInterface kept = interface;
        // An interface may end up with no addresses and still be kept; broadcastAddresses() then
        // simply adds nothing for it.
        kept.addresses.clear();
        for (const QHostAddress &address : interface.addresses)
            if (!address.isLoopback() && !address.isLinkLocal())
                kept.addresses << address;
        out << kept;
    }
    return out;
}

} // namespace

// Bounds and cleans text from the network before it is listed or logged. The limit counts
// characters, a surrogate pair as one, so the result can hold up to twice maxLength QChars. With
// maxLength 2, an emoji followed by "ab" gives the emoji and "a": i goes 0, 2, 3 while the count
// goes 0, 1, 2.
QString peerText(const QString &text, qsizetype maxLength) {
    QString out;
    out.reserve(std::min(text.size(), maxLength));
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size() && characters < maxLength; ++characters) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const QChar c = text[i];
        if (pair) {
            out.append(text[i]).append(text[i + 1]);
            i += 2;
            continue;
        }
        // Line breaks and other controls are replaced rather than dropped, so a peer's name cannot
        // start a new line in the log, and the text still shows that something stood there.
        const bool control = c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
                             c == QChar::ParagraphSeparator;
        out.append(control ? QChar(QChar::ReplacementCharacter) : c);
        ++i;
    }
    return out;
}

// Reads either "prefix|PROBE" or "prefix|id|name|platform|port|password flag". Fields after the
// sixth are ignored. Anything rejected comes back as a default-constructed datagram, so callers
// must look at its kind before its fields.
DiscoveryDatagram readDiscoveryDatagram(const QByteArray &bytes) {
    DiscoveryDatagram datagram;
    if (bytes.size() > PeerDiscovery::kMaxDatagram)
        return datagram;
    const QString text = QString::fromUtf8(bytes).trimmed();
    if (!text.startsWith(kPrefix))
        return datagram;
    const QStringList fields = text.split(QLatin1Char('|'));
    if (fields.size() == 2 && fields[1] == QLatin1String("PROBE")) {
        datagram.kind = DiscoveryDatagram::Kind::probe;
        return datagram;
    }
    // An id that is too long is refused, not cut as name and platform are: cutting could make two
    // different ids equal and merge two peers into one.
    if (fields.size() < 6 || fields[1].isEmpty() || fields[1].size() > PeerDiscovery::kMaxIdLength)
        return datagram;
    bool isNumber = false;
    const int port = fields[4].trimmed().toInt(&isNumber);
    // Text that is no number falls through to the default server port, but a number out of range
    // rejects the whole datagram: "abc" is accepted with the default, "70000" is not.
    if (isNumber && (port < 1 || port > 65535))
        return datagram;
    datagram.kind = DiscoveryDatagram::Kind::announce;
    datagram.id = fields[1];
    datagram.name = peerText(fields[2], PeerDiscovery::kMaxNameLength);
    datagram.platform = peerText(fields[3], PeerDiscovery::kMaxPlatformLength);
    datagram.port = isNumber ? port : PeerDiscovery::kDefaultServerPort;
    datagram.passwordRequired = fields[5] == QLatin1String("1");
    return datagram;
}

QByteArray announceDatagram(const QString &id, const QString &name, const QString &platform, int port,
                            bool passwordRequired) {
    // A "|" inside a text would shift every field after it: the name "A|B" would be read as name
    // "A" and platform "B", with the real platform taken for the port.
    QString safeName = name;
    QString safePlatform = platform;
    safeName.replace(QLatin1Char('|'), QLatin1Char(' '));
    safePlatform.replace(QLatin1Char('|'), QLatin1Char(' '));
    const QStringList fields{kPrefix, id, safeName, safePlatform, QString::number(port),
                             passwordRequired ? QStringLiteral("1") : QStringLiteral("0")};
    return fields.join(QLatin1Char('|')).toUtf8();
}

QStringList broadcastAddresses(const QList<NetInterface> &interfaces) {
    // The limited broadcast address always comes first, so there is a target even when no
    // interface is known.
    QStringList out{QStringLiteral("255.255.255.255")};
    for (const NetInterface &interface : interfaces) {
        for (const QHostAddress &address : interface.addresses) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QStringList parts = address.toString().split(QLatin1Char('.'));
            if (parts.size() != 4)
                continue;
            // Replaces the last part with 255 without looking at the netmask: a.b.c.37 gives
            // a.b.c.255. Two addresses that share their first three parts give the same target
            // twice.
            out << QStringList{parts[0], parts[1], parts[2], QStringLiteral("255")}.join(QLatin1Char('.'));
        }
    }
    return out;
}

// Gives a bound, non-blocking socket that the caller must close, or -1 with the system's message
// in `error`, which may be null.
int bindDiscoverySocket(quint16 port, QString *error) {
    const auto fail = [error](int fd) {
        // errno is read before close(), which may overwrite it.
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    };
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(fd);
    const int on = 1;
    const int ttl = 1;
    // The reuse options must be set before bind(); they let several instances on one machine share
    // the port. Without SO_BROADCAST the system refuses to send to broadcast addresses. A TTL of 1
    // keeps the datagrams from being routed beyond the local network.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) < 0)
        return fail(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0)
        return fail(fd);
    return fd;
}

// ---- PeerDiscovery ----

PeerDiscovery::Options PeerDiscovery::Options::fromEnvironment() {
    Options options;
    const QString targets = qEnvironmentVariable("MURNAVELLE_DISCOVERY_TARGETS");
    // A blank variable leaves the targets unset, so broadcasting applies. Otherwise blank entries
    // are skipped: "a, ,b" gives a and b. A value of commas alone gives an empty list, which
    // targets() returns as it is, so nothing is sent.
    if (!targets.trimmed().isEmpty()) {
        QStringList list;
        for (const QString &target : targets.split(QLatin1Char(',')))
            if (!target.trimmed().isEmpty())
                list << target.trimmed();
        options.targets = list;
    }
    bool isPort = false;
    const uint port = qEnvironmentVariable("MURNAVELLE_DISCOVERY_PORT").toUInt(&isPort);
    // Port 0 is accepted and lets the system choose; send() and boundPort() then go by the port
    // actually bound. An unset or unreadable value keeps the default.
    if (isPort && port <= 65535)
        options.port = quint16(port);
    return options;
}

// The clock and the channel are initialised from m_options, not from the parameter, which has been
// moved from by then. m_options must therefore stay declared before both of them in the class.
PeerDiscovery::PeerDiscovery(Options options, QObject *parent)
    : PeerDiscoveryApi(parent), m_options(std::move(options)),
      m_clock(m_options.clock ? *m_options.clock : Clock::system()),
      m_bonjour(kBonjourChannel, m_options.messenger ? m_options.messenger : appMessenger()) {
    // Filled in for startBonjour(), which opens the event channel on this messenger; the
    // initialiser above chose a fallback for the method channel only.
    if (!m_options.messenger)
        m_options.messenger = appMessenger();
    if (!m_options.interfaces)
        m_options.interfaces = systemInterfaces;
}

// The timers and the Bonjour subscription hold callbacks that capture `this`, so all of them are
// ended here. Unlike doStop(), this emits no list and does not ask the host to unpublish.
PeerDiscovery::~PeerDiscovery() {
    closeSocket();
    if (m_publishTimer)
        m_publishTimer->cancel();
    m_bonjourEvents.reset();
}

PeerDiscovery &PeerDiscovery::instance() {
    static PeerDiscovery *discovery = new PeerDiscovery; // Lives until the process ends.
    return *discovery;
}

QCoro::Task<> PeerDiscovery::refreshInterfaces() {
    try {
        m_interfaces = usableInterfaces(m_options.interfaces());
    } catch (const std::exception &) {
        m_interfaces.clear();
    }
    co_return;
}

QStringList PeerDiscovery::targets() const {
    if (m_options.targets)
        return *m_options.targets;
    return broadcastAddresses(m_interfaces);
}

std::optional<quint16> PeerDiscovery::boundPort() const {
    if (!m_socket)
        return std::nullopt;
    return m_socket->localPort();
}

// id and name are taken by value because the call may wait for the lock after the caller's own
// strings are gone. The guard lives in the coroutine until doStart() has finished, its waits for
// the host included.
QCoro::Task<> PeerDiscovery::start(bool announce, bool passwordFlag, QString id, QString name, int port) {
    // Starts and stops run one after another, in the order they were asked for.
    auto locking = m_lifecycle.lock();
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> starting = doStart(announce, passwordFlag, std::move(id), std::move(name), port);
    co_await std::move(starting);
}

QCoro::Task<> PeerDiscovery::stop() {
    auto locking = m_lifecycle.lock();
    AsyncMutex::Guard guard = co_await locking;
    QCoro::Task<> stopping = doStop();
    co_await std::move(stopping);
}

QCoro::Task<> PeerDiscovery::doStart(bool announce, bool passwordFlag, QString id, QString name, int port) {
    // These are set before anything listens or sends: startBonjour() publishes them,
    // sendAnnounce() reads them each time, and m_id filters out our own echo.
    m_id = std::move(id);
    m_name = std::move(name);
    m_platform = m_options.platform.isEmpty() ? DeviceInfo::instance().platform() : m_options.platform;
    m_serverPort = port;
    m_passwordRequired = passwordFlag;
    m_announce = announce;

    QCoro::Task<> bonjour = startBonjour();
    co_await std::move(bonjour);

    // A start while already running keeps the socket and its timers and announces the new values
    // at once. A failed bind leaves m_socket null, so the next start comes back to openSocket().
    if (!m_socket)
        openSocket();
    else
        sendAnnounce();
}

QCoro::Task<> PeerDiscovery::doStop() {
    // Both sources are shut before their maps are cleared, so neither can fill them again while
    // the host is asked to unpublish.
    closeSocket();
    m_udpPeers.clear();
    // Cancelling is one message to the host, sent before this returns.
    m_bonjourEvents.reset();
    m_bonjourPeers.clear();
    try {
        QCoro::Task<MethodReply> unpublishing = m_bonjour.invokeMethod(QStringLiteral("unpublish"));
        co_await std::move(unpublishing);
    } catch (const std::exception &) {
        // Nothing to take back when the host cannot be asked.
    }
    // Skips the rate limit, so listeners learn of the emptied list straight away, even when the
    // host could not be asked.
    publishNow();
    Log::i(kPeerDiscoveryTag, QStringLiteral("stopped"));
}

QCoro::Task<> PeerDiscovery::startBonjour() {
    // The subscription is made once and survives repeated starts, so the peers already found stay
    // listed; only the publication below is renewed.
    if (!m_bonjourEvents) {
        // Listening is what makes the host browse. A host without the bridge answers
        // nothing at all, which stays silent.
        m_bonjourEvents = EventChannel(kBonjourEvents, m_options.messenger)
                              .listen(
                                  Value(), [this](const Value &event) { onBonjour(event); },
                                  [](const StreamError &error) {
                                      const QString text = error.message.isEmpty() ? error.code : error.message;
                                      Log::w(kPeerDiscoveryTag, QStringLiteral("Bonjour browse failed: ") + text);
                                  });
    }
    MethodReply reply;
    if (m_announce) {
        QCoro::Task<MethodReply> publishing = m_bonjour.invokeMethod(
            QStringLiteral("publish"), publication(m_id, m_name, m_platform, m_serverPort, m_passwordRequired));
        reply = co_await std::move(publishing);
    } else {
        // Takes back what an earlier start may have published, when this one asks not to announce.
        QCoro::Task<MethodReply> unpublishing = m_bonjour.invokeMethod(QStringLiteral("unpublish"));
        reply = co_await std::move(unpublishing);
    }
    // Discovery goes on by UDP alone.
    if (reply.isError())
        Log::w(kPeerDiscoveryTag, QStringLiteral("Bonjour unavailable: ") + replyText(reply));
}

void PeerDiscovery::openSocket() {
    QString error;
    auto socket = std::make_unique<QUdpSocket>();
    const int fd = bindDiscoverySocket(m_options.port, &error);
    // BoundState tells Qt that the descriptor is already bound. On success the QUdpSocket owns the
    // descriptor and closes it; on failure it remains ours to close.
    if (fd >= 0 && !socket->setSocketDescriptor(fd, QAbstractSocket::BoundState, QIODevice::ReadWrite)) {
        error = socket->errorString();
        ::close(fd);
    }
    if (fd < 0 || !socket->isValid()) {
        // The next start tries again; until then DNS-SD alone finds peers.
        Log::e(kPeerDiscoveryTag, QStringLiteral("could not bind UDP %1: %2").arg(m_options.port).arg(error));
        return;
    }
    connect(socket.get(), &QUdpSocket::readyRead, this, &PeerDiscovery::readDatagrams);
    connect(socket.get(), &QUdpSocket::errorOccurred, this, [this] {
        if (m_socket)
            Log::d(kPeerDiscoveryTag, QStringLiteral("UDP: ") + m_socket->errorString());
    });
    // Must come before sendAnnounce(), because send() does nothing while m_socket is null.
    m_socket = std::move(socket);
    scheduleAnnounce();
    scheduleReap();
    sendAnnounce();
    Log::i(kPeerDiscoveryTag, QStringLiteral("listening on UDP %1").arg(m_socket->localPort()));
}

// Also works when no socket was ever opened, which the destructor and a stop without a start rely
// on.
void PeerDiscovery::closeSocket() {
    if (m_announceTimer)
        m_announceTimer->cancel();
    if (m_reapTimer)
        m_reapTimer->cancel();
    m_announceTimer.reset();
    m_reapTimer.reset();
    m_socket.reset();
}

void PeerDiscovery::scheduleAnnounce() {
    m_announceTimer = m_clock.schedule(kAnnounceInterval, this, [this] {
        // Sets the next timer before sending, so the announces go on until closeSocket() cancels
        // them. With m_announce off the timer still runs, but sendAnnounce() sends nothing.
        scheduleAnnounce();
        sendAnnounce();
    });
}

void PeerDiscovery::scheduleReap() {
    m_reapTimer = m_clock.schedule(kReapInterval, this, [this] {
        scheduleReap();
        reap();
    });
}

void PeerDiscovery::send(const QByteArray &datagram) {
    if (!m_socket)
        return;
    // Datagrams go to the port we listen on ourselves, as instances find each other only on a
    // common port. When the option is 0 that is the port the system chose.
    const quint16 port = m_options.port ? m_options.port : m_socket->localPort();
    // A target that cannot be reached does not keep the others from being tried.
    for (const QString &target : targets())
        m_socket->writeDatagram(datagram, QHostAddress(target), port);
}

// Asks the others to announce themselves now instead of at their next interval. It is sent even
// when m_announce is off, so an instance that stays unlisted can still look for peers.
void PeerDiscovery::probe() { send((kPrefix + QStringLiteral("|PROBE")).toUtf8()); }

void PeerDiscovery::sendAnnounce() {
    if (m_announce)
        send(announceDatagram(m_id, m_name, m_platform, m_serverPort, m_passwordRequired));
}

void PeerDiscovery::readDatagrams() {
    // m_socket is tested again on each round because handling a datagram can emit peersChanged,
    // and a slot connected to it may stop discovery and drop the socket.
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (datagram.isValid())
            onDatagram(datagram.data(), datagram.senderAddress());
    }
}

void PeerDiscovery::onDatagram(const QByteArray &bytes, const QHostAddress &sender) {
    const DiscoveryDatagram datagram = readDiscoveryDatagram(bytes);
    // A probe carries no id, so our own, when it comes back, is answered with an announce like any
    // other.
    if (datagram.kind == DiscoveryDatagram::Kind::probe) {
        sendAnnounce();
        return;
    }
    // Our own broadcasts come back.
    if (datagram.kind != DiscoveryDatagram::Kind::announce || datagram.id == m_id)
        return;
    // The host is where the datagram came from: no field can point a peer elsewhere.
    const QString host = sender.toString();
    const Peer peer{datagram.id,   datagram.name,    datagram.platform, host, datagram.port, datagram.passwordRequired,
                    m_clock.now()};
    if (admit(m_udpPeers, peer.id, peer))
        Log::i(kPeerDiscoveryTag, QStringLiteral("found %1 at %2").arg(peer.name, peer.host));
    // Called for a known peer too, since its name, port or last-seen time may have changed.
    publishPeers();
}

// Stores or refreshes a peer under `key`, which is the peer id for UDP and the service name for
// Bonjour. Returns true only for a new entry that found room without pushing another out, so
// callers log "found" just then.
bool PeerDiscovery::admit(std::map<QString, Heard> &peers, const QString &key, const Peer &peer) {
    const auto known = peers.find(key);
    if (known != peers.end()) {
        // A fresh order number makes this entry the most recently heard, so it is the last to be
        // pushed out.
        known->second = Heard{peer, ++m_heard};
        return false;
    }
    // Room by the caps: the one heard longest ago from the same address, else of all.
    const auto oldest = [&peers](const std::function<bool(const Peer &)> &among) {
        auto found = peers.end();
        for (auto it = peers.begin(); it != peers.end(); ++it)
            if (among(it->second.peer) && (found == peers.end() || it->second.order < found->second.order))
                found = it;
        return found;
    };
    bool crowded = false;
    // The cap per address is checked first, so an address that announces many names replaces its
    // own entries and not those of other devices. Both erase() calls need an existing entry, which
    // holds as long as the caps are above zero.
    const std::size_t fromHost = std::size_t(std::count_if(
        peers.begin(), peers.end(), [&peer](const auto &entry) { return entry.second.peer.host == peer.host; }));
    if (fromHost >= kMaxPeersPerHost) {
        peers.erase(oldest([&peer](const Peer &p) { return p.host == peer.host; }));
        crowded = true;
    } else if (peers.size() >= kMaxPeers) {
        peers.erase(oldest([](const Peer &) { return true; }));
        crowded = true;
    }
    peers.emplace(key, Heard{peer, ++m_heard});
    if (!crowded) {
        // A newcomer that fits ends the crowded spell, so the next one is logged again.
        m_crowdLogged = false;
        return true;
    }
    // A flood of announces: one line for it, not one per name.
    if (!m_crowdLogged)
        Log::w(kPeerDiscoveryTag, QStringLiteral("more devices announce themselves than can be listed; the ones heard longest ago "
                                    "are left out (the last came from %1)")
                         .arg(peer.host));
    m_crowdLogged = true;
    return false;
}

void PeerDiscovery::reap() {
    // The timeout is in milliseconds and the timestamps in microseconds, hence × 1000: 10 s would
    // be 10,000 × 1000 = 10,000,000. A peer seen exactly at the limit stays. Bonjour peers are not
    // aged here; they leave on a "lost" event.
    const std::int64_t oldest = m_clock.now().us - std::int64_t(kPeerTimeout.count()) * 1000;
    const auto removed =
        std::erase_if(m_udpPeers, [oldest](const auto &entry) { return entry.second.peer.lastSeen.us < oldest; });
    if (removed > 0)
        publishPeers();
}

void PeerDiscovery::onBonjour(const Value &event) {
    const QString *service = event["service"].string();
    if (!event.isMap() || !service || service->size() > kMaxNameLength)
        return;
    // A "lost" event is matched by service name alone, which is why m_bonjourPeers is keyed by
    // service and not by peer id.
    if (const QString *kind = event["event"].string(); kind && *kind == QLatin1String("lost")) {
        if (m_bonjourPeers.erase(*service) > 0)
            publishPeers();
        return;
    }
    std::map<QString, QString> txt;
    if (const ValueMap *map = event["txt"].map())
        for (const auto &[key, value] : *map)
            if (key.string() && value.string())
                txt.emplace(*key.string(), *value.string());
    const auto id = txt.find(QStringLiteral("id"));
    const QString *host = event["host"].string();
    if (id == txt.end() || id->second == m_id || id->second.isEmpty() || id->second.size() > kMaxIdLength || !host ||
        host->size() > kMaxNameLength)
        return;
    const auto name = txt.find(QStringLiteral("name"));
    const auto platform = txt.find(QStringLiteral("platform"));
    const auto pw = txt.find(QStringLiteral("pw"));
    const std::optional<std::int64_t> port = event["port"].integer();
    // A missing port gets the default below, while one out of range drops the event.
    if (port && (*port < 1 || *port > 65535))
        return;
    const Peer peer{id->second,
                    peerText(name != txt.end() ? name->second : *service, kMaxNameLength),
                    peerText(platform != txt.end() ? platform->second : QString(), kMaxPlatformLength),
                    *host,
                    port ? int(*port) : kDefaultServerPort,
                    pw != txt.end() && pw->second == QLatin1String("1"),
                    m_clock.now()};
    // Worked out before admit(), which would insert the peer and make the test true every time. It
    // keeps the log to one line when the same id was already heard by UDP or under another service
    // name.
    const bool known = m_udpPeers.contains(peer.id) ||
                       std::any_of(m_bonjourPeers.begin(), m_bonjourPeers.end(),
                                   [&peer](const auto &entry) { return entry.second.peer.id == peer.id; });
    if (admit(m_bonjourPeers, *service, peer) && !known)
        Log::i(kPeerDiscoveryTag, QStringLiteral("found %1 at %2 (Bonjour)").arg(peer.name, peer.host));
    publishPeers();
}

QList<Peer> PeerDiscovery::current() const {
    // A peer heard both ways is listed once, with what its UDP announce says.
    std::map<QString, Peer> byId;
    // Bonjour entries go in first so that the UDP ones overwrite them. If two services carry the
    // same id, the one later in key order wins.
    for (const auto &[service, heard] : m_bonjourPeers)
        byId[heard.peer.id] = heard.peer;
    for (const auto &[id, heard] : m_udpPeers)
        byId[id] = heard.peer;
    QList<Peer> peers;
    for (auto &[id, peer] : byId)
        peers << peer;
    // The map yields peers in id order and the stable sort keeps that order for equal names, so
    // devices with the same name do not swap places between lists.
    std::stable_sort(peers.begin(), peers.end(),
                     [](const Peer &a, const Peer &b) { return a.name.toLower() < b.name.toLower(); });
    return peers;
}

// A token bucket: a token comes back every kPublishInterval, up to kPublishBurst, and each list
// sent here costs one. With 0.4 tokens left, a timer waits 0.6 of an interval, and changes made
// meanwhile go out together in that one list.
void PeerDiscovery::publishPeers() {
    if (m_publishTimer)
        return; // the publication due soon takes the list of its moment
    const std::int64_t now = m_clock.monotonicMs();
    const double interval = double(kPublishInterval.count());
    m_publishTokens = std::min<double>(kPublishBurst, m_publishTokens + double(now - m_tokensAtMs) / interval);
    // Moved forward even when nothing is sent, because the time up to now has already been
    // credited; otherwise it would count twice.
    m_tokensAtMs = now;
    if (m_publishTokens >= 1) {
        m_publishTokens -= 1;
        Q_EMIT peersChanged(current());
        return;
    }
    const auto wait = std::chrono::milliseconds(std::llround((1 - m_publishTokens) * interval));
    // With 0.9999 tokens the wait can round to 0 ms; the minimum of 1 ms makes sure that time
    // passes before the next try.
    m_publishTimer = m_clock.schedule(std::max(wait, std::chrono::milliseconds(1)), this, [this] {
        // Cleared first, because publishPeers() returns at once while a timer is set.
        m_publishTimer.reset();
        publishPeers();
    });
}

// Drops the waiting publication, as the list sent here already covers it, and spends no token.
void PeerDiscovery::publishNow() {
    if (m_publishTimer) {
        m_publishTimer->cancel();
        m_publishTimer.reset();
    }
    Q_EMIT peersChanged(current());
}

} // namespace mv
