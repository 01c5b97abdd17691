/*
 * Stands in front of another service and refuses requests that do not name this computer in Host,
 * or that would change something and come from another site's page. `open` and `answersAtOnce`
 * both rely on `judge`; a request it accepts goes on to the inner service unchanged. Host and page
 * are reduced to the same form of lower-case host and port, so they can be compared directly.
 * `ThisComputer` decides which names and addresses are its own, keeping its list of addresses
 * behind a mutex because several threads ask.
 */
#include "app/services/server/request_guard.h"

#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QUrl>

namespace mv::server {
namespace {

const QString kRequestGuardTag = QStringLiteral("server");
constexpr std::chrono::seconds kAddressRereadGap{1};
constexpr qsizetype kLongestHost = 255;

// An address without its IPv6 scope ("fe80::1%eth0" is fe80::1 on any interface).
QHostAddress unscoped(QHostAddress address) {
    address.setScopeId(QString());
    return address;
}

// A host as two spellings of it compare: lower case, no trailing dot, an IPv6
// address in its shortest form and without a scope.
std::optional<QString> canonicalHost(QString host) {
    host = host.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    if (host.isEmpty() || host.size() > kLongestHost)
        return std::nullopt;
    if (host.contains(u':')) {
        const qsizetype zone = host.indexOf(u'%');
        QHostAddress address;
        // The scope is cut off before parsing, and toString gives the short form, so
        // "0:0:0:0:0:0:0:1" and "::1" compare equal.
        if (!address.setAddress(zone < 0 ? host : host.left(zone)) ||
            address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        return unscoped(address).toString();
    }
    for (const QChar c : host) {
        const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == u'_';
        if (!allowed)
            return std::nullopt;
    }
    return host;
}

std::optional<int> portOf(QByteArrayView digits) {
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // check.
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// The methods named are those that only read, so an unfamiliar one counts as changing state.
bool changesState(const http::Request &request) {
    return request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
}

http::Response misdirected() {
    return http::Response::text(421, QStringLiteral("Misdirected Request: ask this computer by its own name or address"));
}

http::Response forbidden() {
    return http::Response::text(403, QStringLiteral("Forbidden: only this server's own page may send here"));
}

// Parts taken from the request are cut to fixed lengths, which bounds the size of a log line.
void logRefusal(const http::Request &request, int status, const QString &why) {
    Log::w(kRequestGuardTag, QStringLiteral("%1 %2 -> %3 (%4)")
                                 .arg(QString::fromLatin1(request.method.left(16)), printablePath(request.path.left(200)))
                                 .arg(status)
                                 .arg(printablePath(why.left(300))));
}

} // namespace

std::optional<Authority> parseHostHeader(QByteArrayView value) {
    const QByteArray text = value.trimmed().toByteArray();
    QByteArray host;
    QByteArray port;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 0)
            return std::nullopt;
        // "[::1]:8080" has its closing bracket at index 4, so 3 characters from index 1 give
        // "::1", and the rest, ":8080", gives the port.
        host = text.mid(1, close - 1);
        if (!host.contains(':'))
            return std::nullopt;
        const QByteArray after = text.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(':'))
                return std::nullopt;
            port = after.mid(1);
            if (port.isEmpty())
                return std::nullopt;
        }
    } else {
        // A bare IPv6 address ("::1") is not a Host: its colons would read as a port.
        if (text.count(':') > 1)
            return std::nullopt;
        const qsizetype colon = text.indexOf(':');
        host = colon < 0 ? text : text.left(colon);
        if (colon >= 0) {
            port = text.mid(colon + 1);
            if (port.isEmpty())
                return std::nullopt;
        }
    }
    const std::optional<QString> canonical = canonicalHost(QString::fromLatin1(host));
    if (!canonical)
        return std::nullopt;
    // 80 is the port http implies, so "localhost" and "localhost:80" give equal results.
    Authority authority{*canonical, 80};
    if (!port.isEmpty()) {
        const std::optional<int> number = portOf(port);
        if (!number)
            return std::nullopt;
        authority.port = *number;
    }
    return authority;
}

std::optional<Authority> pageAuthority(QByteArrayView url) {
    const QUrl parsed(QString::fromUtf8(url.trimmed()), QUrl::StrictMode);
    // An Origin of "null" has no scheme and so gives nothing here, as does an https page.
    if (!parsed.isValid() || parsed.scheme() != QLatin1String("http"))
        return std::nullopt;
    const std::optional<QString> host = canonicalHost(parsed.host());
    if (!host)
        return std::nullopt;
    return Authority{*host, parsed.port(80)};
}

std::shared_ptr<const ThisComputer> ThisComputer::local() {
    QStringList names{QStringLiteral("localhost")};
    const QString hostName = QHostInfo::localHostName().toLower();
    if (!hostName.isEmpty()) {
        // A fully qualified host name, and the name alone: each also under ".local",
        // where the computer announces itself to its neighbours.
        const QString alone = hostName.section(u'.', 0, 0);
        // For "desk.lan" this adds "desk.lan", "desk.lan.local", "desk" and "desk.local". Without
        // a dot both loop values are the same, and the second is skipped.
        for (const QString &name : {hostName, alone}) {
            if (!name.isEmpty() && !names.contains(name))
                names << name << name + QStringLiteral(".local");
        }
    }
    // Addresses are passed as a function, since they can change while the server runs.
    return std::make_shared<const ThisComputer>(names, [] { return QNetworkInterface::allAddresses(); });
}

ThisComputer::ThisComputer(QStringList names, Addresses addresses)
    : m_names(std::move(names)), m_addresses(std::move(addresses)) {}

bool ThisComputer::isNamed(const QString &host) const {
    const std::optional<QString> canonical = canonicalHost(host);
    if (!canonical)
        return false;
    QHostAddress address;
    // An address is judged as an address only and is not compared with the names. Loopback needs
    // no list of interfaces.
    if (address.setAddress(*canonical))
        return address.isLoopback() || holdsAddress(unscoped(address));
    for (const QString &name : m_names) {
        if (canonical->compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool ThisComputer::holdsAddress(const QHostAddress &address) const {
    const auto known = [&] {
        for (const QHostAddress &own : m_known) {
            // Tolerant, so that an IPv4 address and its IPv6-mapped form count as the same.
            if (unscoped(own).isEqual(address, QHostAddress::TolerantConversion))
                return true;
        }
        return false;
    };
    const std::lock_guard lock(m_mutex);
    // A match is answered from the last list, however old; only a miss can lead to a new reading.
    if (m_read && known())
        return true;
    const auto now = std::chrono::steady_clock::now();
    // Limits how often misses read the interfaces. With a reading at 0 s, a miss at 0.5 s is
    // refused from the old list, while one at 1.2 s reads again.
    if (m_read && now - *m_read < kAddressRereadGap)
        return false;
    m_known = m_addresses ? m_addresses() : QList<QHostAddress>();
    m_read = now;
    return known();
}

RequestGuard::RequestGuard(std::shared_ptr<const http::Service> inner, std::shared_ptr<const ThisComputer> computer)
    : m_inner(std::move(inner)), m_computer(std::move(computer)) {}

std::optional<http::Response> RequestGuard::refusal(const http::Request &request) const {
    return judge(request, nullptr);
}

std::optional<http::Response> RequestGuard::judge(const http::Request &request, QString *why) const {
    const auto refuse = [&](http::Response answer, const QString &reason) {
        if (why)
            *why = reason;
        return std::optional(std::move(answer));
    };
    std::optional<QByteArray> hostHeader;
    for (const auto &[name, value] : request.headers) {
        if (name.compare("host", Qt::CaseInsensitive) != 0)
            continue;
        // Refused even when both are equal, so no later code has to pick one.
        if (hostHeader)
            return refuse(misdirected(), QStringLiteral("two Host headers"));
        hostHeader = value;
    }
    if (!hostHeader)
        return refuse(misdirected(), QStringLiteral("no Host"));
    const std::optional<Authority> host = parseHostHeader(*hostHeader);
    if (!host || !m_computer->isNamed(host->host))
        return refuse(misdirected(), QStringLiteral("Host ") + QString::fromLatin1(*hostHeader));
    if (!changesState(request))
        return std::nullopt;
    // The Origin when there is one: a page that hides its referrer still sends it.
    const char *sourceName = "origin";
    std::optional<QByteArray> source = request.header("origin");
    // Referer is used only when Origin is absent; an unusable Origin is not replaced by it.
    if (!source) {
        sourceName = "referer";
        source = request.header("referer");
    }
    // Programs other than browsers commonly send neither header, and their requests pass.
    if (!source)
        return std::nullopt;
    // An unreadable source is empty and so unequal to the host. For Host "desk.local:8080", a page
    // on desk.local at port 8080 matches, while one without a port means 80 and gets 403.
    if (pageAuthority(*source) != host)
        return refuse(forbidden(), QString::fromLatin1(sourceName) + u' ' + QString::fromLatin1(*source));
    return std::nullopt;
}

http::Opening RequestGuard::open(const http::Request &request) const {
    QString why;
    if (std::optional<http::Response> refused = judge(request, &why)) {
        // Logged here and not in `judge`, as `answersAtOnce` judges the same request too and would
        // log it twice.
        logRefusal(request, refused->status, why);
        return http::Opening::answered(std::move(*refused));
    }
    return m_inner->open(request);
}

bool RequestGuard::answersAtOnce(const http::Request &request) const {
    // Judged again in `open`; a refusal costs no worker. The addresses are read at
    // most once a second, so this stays quick on the event thread.
    if (refusal(request))
        return true;
    return m_inner->answersAtOnce(request);
}

} // namespace mv::server
