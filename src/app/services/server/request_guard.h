#pragma once

#include "app/services/server/http_message.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace mv::server {

// The names and addresses by which clients reach this computer: its host name, that
// name under ".local", "localhost", every loopback address and the addresses of its
// network interfaces. The addresses are read again when a request names one not
// known yet (a new lease, a cable plugged in), at most once a second however many
// requests name strangers.
class ThisComputer {
public:
    using Addresses = std::function<QList<QHostAddress>()>;

    // This computer as the system describes it.
    static std::shared_ptr<const ThisComputer> local();

    // `names` compared ignoring case; `addresses` asked at first use and again as above.
    ThisComputer(QStringList names, Addresses addresses);

    // Whether `host` (a Host header's name or address, without its port; an IPv6
    // address without brackets) names this computer.
    bool isNamed(const QString &host) const;

private:
    bool holdsAddress(const QHostAddress &address) const;

    QStringList m_names;
    Addresses m_addresses;
    mutable std::mutex m_mutex;
    mutable QList<QHostAddress> m_known;
    mutable std::optional<std::chrono::steady_clock::time_point> m_read;
};

// Where a request says it is going: a Host header or the origin of an Origin or
// Referer, split into its host (lower case, IPv6 without brackets, no trailing dot)
// and port (80 when none is written).
struct Authority {
    QString host;
    int port = 80;
    friend bool operator==(const Authority &, const Authority &) = default;
};
// A Host header's value: "name", "name:port", "1.2.3.4:port", "[v6]:port". None when
// it does not parse.
std::optional<Authority> parseHostHeader(QByteArrayView value);
// The authority of an Origin or Referer that names an "http" page; none for "null",
// other schemes and what does not parse.
std::optional<Authority> pageAuthority(QByteArrayView url);

// The first defence of the server against the web pages its user opens, in front of
// the request log, authentication and the routes:
//  - a request whose Host names another computer (a page whose name was pointed at
//    this computer's address, a "DNS rebinding") is refused with 421, and so is a
//    request without a Host: every client this program talks to sends one, HTTP/1.1
//    demands it, and it is the only word a page's request gives of where it is going;
//  - a request that changes something (any method but GET, HEAD and OPTIONS) from a
//    page is taken only from the server's own pages: its Origin, or when it has none
//    its Referer, must name the very host and port it was sent to, else 403. A "null"
//    Origin (a sandboxed frame, a file, a page that hides its referrer) is refused.
//    The program's own peers and apps send neither header and pass.
class RequestGuard : public http::Service {
public:
    RequestGuard(std::shared_ptr<const http::Service> inner, std::shared_ptr<const ThisComputer> computer);

    http::Opening open(const http::Request &request) const override;
    bool answersAtOnce(const http::Request &request) const override;

    // The refusal `request` gets; none when it may go on.
    std::optional<http::Response> refusal(const http::Request &request) const;

private:
    // As `refusal`, with the reason for the log.
    std::optional<http::Response> judge(const http::Request &request, QString *why) const;

    std::shared_ptr<const http::Service> m_inner;
    std::shared_ptr<const ThisComputer> m_computer;
};

} // namespace mv::server
