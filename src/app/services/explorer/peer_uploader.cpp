/*
 * Checks a peer's login with GET /api/hello and posts staged files to it, over one HTTP client
 * that the uploader owns. Both requests follow the same pattern: each makes its own abort handle,
 * hangs it on the caller's cancel token and hands it to the client, so a cancel reaches the
 * request while it runs. Address and optional login come from the stored destination. An upload
 * turns its outcome into exceptions, while the login check reduces the answer to whether the
 * status was 401.
 */
#include "app/services/explorer/peer_uploader.h"

#include "app/core/errors.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/http_exchange.h"
#include "app/services/transport/http/url_text.h"

#include <QFile>
#include <QNetworkReply>
#include <QUrl>

#include <cerrno>
#include <stdexcept>

#include <sys/stat.h>

namespace mv::explorercopy {

namespace {

QUrl peerBase(const Peer &peer) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(peer.host);
    url.setPort(peer.port);
    return url;
}

// Both a user and a password must be set; with only one of them the request goes out without an
// authorization header.
HttpHeaders credentials(const PeerDestination &destination) {
    HttpHeaders headers;
    if (destination.user && destination.password)
        headers.append({"authorization", basicAuthorization(*destination.user, *destination.password)});
    return headers;
}

HttpHeaders uploadHeaders(const PeerDestination &destination) {
    HttpHeaders headers{{"content-type", "application/octet-stream"},
                        {"x-velle-name", destination.senderName.toUtf8()}};
    headers.append(credentials(destination));
    return headers;
}

std::int64_t fileSize(const QString &file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        throw FileSystemError(QStringLiteral("Could not read the staged file"), file, errno);
    return st.st_size;
}

// The peer's answer is outside text of any length: an excerpt of it, on one line.
std::runtime_error replied(const QString &peerName, int status, const QByteArray &body) {
    return std::runtime_error(
        (peerName + QStringLiteral(" replied HTTP ") + QString::number(status) + QStringLiteral(": ") + httpExcerpt(body))
            .toStdString());
}

// Not in the coroutine: GCC 12 cannot keep a braced list's array in a coroutine frame.
QUrl uploadUrl(const Peer &peer, const QString &remotePath) {
    return withQuery(peerBase(peer), QStringLiteral("/api/upload"), {{QStringLiteral("path"), remotePath}});
}

HttpRequestOptions uploadOptions(const std::function<void(std::int64_t)> &progress,
                                 const std::shared_ptr<HttpRequestAbort> &abort) {
    HttpRequestOptions options;
    options.abort = abort;
    // An empty function stays unset, because calling it through the wrapper would throw. The
    // wrapper passes on the bytes sent and drops the second value.
    if (progress)
        options.onUploadProgress = [progress](qint64 sent, qint64) { progress(sent); };
    return options;
}

} // namespace

PeerUploader::PeerUploader(PeerDestination destination)
    : m_destination(std::move(destination)), m_client(std::make_unique<HttpClient>(HttpClientOptions{})) {}

PeerUploader::~PeerUploader() { close(); }

void PeerUploader::close() { m_client->close(); }

QCoro::Task<bool> PeerUploader::signedIn(std::shared_ptr<CancelToken> token) {
    const QUrl url = appendPath(peerBase(m_destination.peer), QStringLiteral("/api/hello"));
    auto abort = std::make_shared<HttpRequestAbort>();
    // A refused callback means the token is already cancelled: no request is made, and true leaves
    // it to the upload to report the cancel.
    if (!token->addCallback([abort] { abort->abort(); }))
        co_return true;
    HttpRequestOptions options;
    options.abort = abort;
    QCoro::Task<HttpResponse> asking = m_client->send("GET", url, credentials(m_destination), HttpBody(), options);
    try {
        const HttpResponse response = co_await std::move(asking);
        // A 403 or a 500 counts as signed in here; the upload then fails with that status in its
        // message.
        co_return response.status != 401;
    } catch (const HttpError &) {
        // Unreachable, odd or cancelled: each upload (or the cancel) says so itself.
        co_return true;
    }
}

QCoro::Task<> PeerUploader::send(QString file, QString remotePath, std::function<void(std::int64_t)> progress,
                                 std::shared_ptr<CancelToken> token) {
    if (token->cancelled())
        throw CopyCancelled();
    // Measured before the request is built, since the body is the range from byte 0 to this size.
    const std::int64_t size = fileSize(file);
    const QUrl url = uploadUrl(m_destination.peer, remotePath);
    auto abort = std::make_shared<HttpRequestAbort>();
    // A peer that stopped reading never asks for the next chunk: the cancel must end
    // the request itself, not wait for it.
    const bool armed = token->addCallback([abort] { abort->abort(); });
    if (!armed)
        throw CopyCancelled();
    QCoro::Task<HttpResponse> posting = m_client->send("POST", url, uploadHeaders(m_destination),
                                                       HttpBody::fileRange(file, 0, size), uploadOptions(progress, abort));
    HttpResponse response;
    try {
        response = co_await std::move(posting);
    } catch (const HttpError &) {
        // An aborted request also surfaces as HttpError, so the token decides whether the caller
        // sees a cancel or a network failure.
        if (token->cancelled())
            throw CopyCancelled();
        throw;
    }
    // A cancel that came in while the answer was arriving still wins, even over a 201.
    if (token->cancelled())
        throw CopyCancelled();
    if (response.status == 200 || response.status == 201)
        co_return;
    // Tested ahead of the general refusal, so that the caller can tell a wanted password from,
    // say, a 507, which becomes a plain runtime_error with its status and excerpt.
    if (response.status == 401)
        throw DestinationAuthRequired(m_destination.peer.name);
    throw replied(m_destination.peer.name, response.status, response.body);
}

} // namespace mv::explorercopy
