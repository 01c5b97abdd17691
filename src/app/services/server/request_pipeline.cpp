/*
 * Turns a request into a response or a body receiver, in a fixed order. Credentials are checked
 * first, then the route table is searched, then the matched route answers at once or hands back a
 * receiver for the body. That receiver is wrapped, so a failure while the body arrives ends in a
 * logged 500 just as one in a handler does. The wrapper logs through the pipeline that made it, so
 * the pipeline must outlive the receivers it hands out.
 */
#include "app/services/server/request_pipeline.h"

#include "app/core/log.h"
#include "app/services/transport/remote_path.h"

#include <QCryptographicHash>
#include <QStringDecoder>

namespace mv::server {
namespace {

const QString kRequestPipelineTag = QStringLiteral("server");

// Digests of equal length compared without an early exit: the time taken says
// nothing about where two texts differ, nor about their lengths.
bool sameSecret(const QByteArray &a, const QByteArray &b) {
    // SHA-256 gives 32 bytes for an input of any length, so the loop below can index both digests
    // even when `a` and `b` differ in length.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    // Differences are gathered with OR: one unequal byte leaves `diff` non-zero, and later equal
    // bytes cannot clear it.
    for (qsizetype i = 0; i < da.size(); ++i)
        diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    return diff == 0;
}

// A quoted-string for a header: no line breaks or other controls, quotes escaped.
QByteArray quoted(const QString &text) {
    QByteArray out = "\"";
    // Works on UTF-8 bytes. The cast to unsigned keeps bytes from 0x80 up; where char is signed
    // they would be negative, count as controls and be dropped. For example a"b comes out as
    // "a\"b".
    for (const char c : text.toUtf8()) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

http::Response internalError() { return http::Response::text(500, QStringLiteral("Internal Server Error")); }

// What a route threw stays in the log; the sender learns only that it failed.
void logFailure(const http::Request &request, const std::exception &e) {
    Log::w(kRequestPipelineTag, QStringLiteral("%1 %2 failed: %3")
                     .arg(QString::fromLatin1(request.method), printablePath(request.path), QString::fromUtf8(e.what())));
}

} // namespace

bool basicCredentialsMatch(const std::optional<QByteArray> &authorization, const QString &userName,
                           const QString &password) {
    if (!authorization)
        return false;
    // The scheme's name is matched ignoring case, as every client may spell it.
    const QByteArray value = authorization->trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space < 0 || value.left(space).compare("basic", Qt::CaseInsensitive) != 0)
        return false;
    // Aborting on errors matters: by default Qt skips characters outside the alphabet, so damaged
    // text would still decode to something.
    const auto decoded =
        QByteArray::fromBase64Encoding(value.mid(space + 1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return false;
    // The decoder is run only for its error flag. It decodes lazily, so the conversion to QString
    // must happen before hasError() is asked. Stateless makes a sequence cut off at the end count
    // as an error too.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8(decoded.decoded));
    if (utf8.hasError())
        return false;
    // The first colon separates the two, so a password may hold colons: "ann:a:b" is user "ann"
    // with password "a:b". The test below refuses both a missing colon (-1) and an empty user name
    // (0).
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon <= 0)
        return false;
    // Both compared every time, so a right user name is not told apart from a wrong one.
    const bool userMatches = sameSecret(decoded.decoded.left(colon), userName.toUtf8());
    const bool passwordMatches = sameSecret(decoded.decoded.mid(colon + 1), password.toUtf8());
    return userMatches & passwordMatches;
}

RequestPipeline::RequestPipeline(Access access, std::shared_ptr<const http::Router> router)
    : m_access(std::move(access)), m_router(std::move(router)) {
    // Settled once here, so authorized() needs to look at the flag alone. It reads m_access
    // because `access` has already been moved from.
    m_access.passwordRequired = m_access.passwordRequired && !m_access.password.isEmpty();
}

bool RequestPipeline::authorized(const http::Request &request) const {
    return !m_access.passwordRequired ||
           basicCredentialsMatch(request.header("authorization"), m_access.userName, m_access.password);
}

http::Response RequestPipeline::authenticationRequired() const {
    http::Response answer = http::Response::text(401, QStringLiteral("Authentication required"));
    // The device name goes through quoted(), so a quote or line break in it can neither end the
    // realm early nor begin another header.
    answer.headers.append({"WWW-Authenticate", "Basic realm=" + quoted(QStringLiteral("Murnavelle on ") + m_access.name)});
    return answer;
}

namespace {

// A route's body receiver inside the pipeline: what it throws is a 500, and its
// final answer is logged like every other.
class LoggedReceiver : public http::BodyReceiver {
public:
    LoggedReceiver(std::shared_ptr<http::BodyReceiver> inner, http::Request request,
                   std::function<void(const http::Request &, const http::Response &)> log)
        : m_inner(std::move(inner)), m_request(std::move(request)), m_log(std::move(log)) {}

    bool take(QByteArrayView piece) override {
        // After a throw the inner receiver is not called again, neither here nor in finish().
        if (m_failed)
            return false;
        try {
            return m_inner->take(piece);
        } catch (const std::exception &e) {
            logFailure(m_request, e);
            m_failed = true;
            return false;
        }
    }

    http::Response finish(http::RequestBody::End end, const QString &cutReason) override {
        // The 500 is prepared first and stands both when take() failed earlier and when the inner
        // finish() throws; only a normal return replaces it.
        http::Response answer = internalError();
        if (!m_failed) {
            try {
                answer = m_inner->finish(end, cutReason);
            } catch (const std::exception &e) {
                logFailure(m_request, e);
            }
        }
        m_log(m_request, answer);
        return answer;
    }

private:
    std::shared_ptr<http::BodyReceiver> m_inner;
    // A copy, because the receiver is still used after open() has returned.
    http::Request m_request;
    std::function<void(const http::Request &, const http::Response &)> m_log;
    bool m_failed = false;
};

} // namespace

// Decides in the same order as open(), so the two must be changed together. No handler runs here,
// and the rest of the path is not needed, hence the null.
bool RequestPipeline::answersAtOnce(const http::Request &request) const {
    if (!authorized(request))
        return true;
    const http::Router::Route *route = m_router->match(request, nullptr);
    return !route || route->runs == http::Runs::atOnce;
}

http::Opening RequestPipeline::open(const http::Request &request) const {
    http::Opening opening;
    QString rest;
    if (!authorized(request)) {
        opening.answer = authenticationRequired();
    } else if (const http::Router::Route *route = m_router->match(request, &rest)) {
        // The request is const, so the rest of the path is put into a copy for the route. The log
        // lines below keep using the original.
        http::Request routed = request;
        routed.rest = rest;
        try {
            // `receive` decides the kind of route: when it is set, `handle` is not called.
            if (route->receive) {
                opening = route->receive(routed);
            } else {
                http::BufferBody none;
                opening.answer = route->handle(routed, none);
            }
        } catch (const std::exception &e) {
            logFailure(request, e);
            opening = http::Opening::answered(internalError());
        }
    } else {
        opening.answer = http::routeNotFound();
    }
    // An answer wins over a receiver. The three branches leave exactly one of the two set, so the
    // caller need not handle both or neither.
    if (opening.answer) {
        logAnswer(request, *opening.answer);
        opening.receiver.reset();
    } else if (opening.receiver) {
        opening.receiver = std::make_shared<LoggedReceiver>(
            std::move(opening.receiver), request,
            [this](const http::Request &r, const http::Response &answer) { logAnswer(r, answer); });
    } else {
        opening.answer = internalError(); // a route that neither answered nor took the body
        logAnswer(request, *opening.answer);
    }
    return opening;
}

// Only statuses from 400 up are logged. A 404 for the two paths below is left out, but another
// error on them, such as a 401 for /favicon.ico, still appears.
void RequestPipeline::logAnswer(const http::Request &request, const http::Response &answer) const {
    if (answer.status < 400)
        return;
    if (answer.status == 404 &&
        (request.path == QLatin1String("/api/exists") || request.path == QLatin1String("/favicon.ico")))
        return;
    Log::w(kRequestPipelineTag, QStringLiteral("%1 %2 -> %3")
                     .arg(QString::fromLatin1(request.method), printablePath(request.path))
                     .arg(answer.status));
}

} // namespace mv::server
