/*
 * Moves files to a WebDAV folder and asks about what is there, over one HTTP client that connect()
 * puts into a shared session. An upload makes the missing folders, writes the file under a partial
 * name and then moves it to its final name; given a resume token it first tries to append the
 * missing bytes and otherwise sends the whole file. Operations copy the session or client pointer
 * before they wait on it, so close() or a new connect() may replace the member meanwhile. Request
 * failures become error results, empty values or log lines, except in verify(), which lets them
 * through as exceptions.
 */
#include "app/services/transport/webdav/webdav_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/unreadable_secret.h"
#include "app/services/transport/http/url_text.h"
#include "app/services/transport/remote_partial.h"
#include "app/services/transport/remote_path.h"
#include "app/services/transport/webdav/webdav_client.h"

#include <QRegularExpression>


namespace mv {

// What one connection holds; operations keep their own reference, so a close while
// they wait leaves them a closed client rather than a dangling one.
struct WebdavTransport::Session {
    // Shared apart from the session, because a read-back or a quota request keeps just the client
    // alive.
    std::shared_ptr<WebdavClient> client;
    QString basePath;
    QByteArray basicHeader; // empty without a user name
    // Absolute paths as joinedPath() builds them, such as /Photos/2024. The set goes with the
    // session, so after a reconnect the folders are asked for again.
    QSet<QString> made;     // folders made since connect
};

namespace {

const QString kWebdavTransportTag = QStringLiteral("webdav");
const QString kKind = QStringLiteral("webdav");
// The longest wait for the quota, from the call to the last byte of the answer.
constexpr std::chrono::seconds kQuotaWait{20};
// Names the one property wanted, since servers need not report the quota in answer to a general
// property request.
const QByteArray kQuotaBody = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>"
                              "<d:quota-available-bytes/></d:prop></d:propfind>";

QString describeWebdavError(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Puts the credentials on a request before the server asks for them, which can save the round trip
// of a 401. An empty value adds no header.
HttpHeaders withBasic(const QByteArray &basic, HttpHeaders headers = {}) {
    if (!basic.isEmpty())
        headers.prepend({"Authorization", basic});
    return headers;
}

// With "append" the server adds the body to the end of what it holds, and no offset is sent. The
// file range in the body must therefore start exactly at the size the server reported, or the
// partial gets a gap or a repeated stretch.
HttpHeaders patchHeaders(const QByteArray &basic) {
    return withBasic(basic, {{"Content-Type", "application/x-sabredav-partialupdate"}, {"X-Update-Range", "append"}});
}

// Depth 0 keeps the answer to the folder itself; a PROPFIND without the header asks for the whole
// tree below it.
HttpHeaders quotaHeaders(const QByteArray &basic) {
    return withBasic(basic, {{"Depth", "0"}, {"Content-Type", "application/xml"}});
}

} // namespace

// The base URL when it is one this client can use; otherwise why not.
std::optional<QUrl> WebdavTransport::usableUrl(const TransferTarget &target, QString *why) {
    const QString host = target.host().trimmed();
    // "ftp://nas" would become http://ftp://nas, a request to a host named "ftp".
    const qsizetype scheme = host.indexOf(QLatin1String("://"));
    if (scheme >= 0 && !host.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !host.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        *why = QStringLiteral("only http:// and https:// addresses can be used, not %1").arg(host.left(scheme + 3));
        return std::nullopt;
    }
    // Strict parsing refuses malformed text that the default mode would try to repair. `why` is
    // written on failure alone and must not be null.
    const QUrl url(baseUrl(target), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty())
        return url;
    *why = url.isValid() ? QStringLiteral("there is no server name in the address")
                         : QStringLiteral("the server address is not valid");
    return std::nullopt;
}

namespace {

// Takes its arguments by value, so the coroutine's frame holds the client and both strings until
// the download ends, whatever becomes of the session or of the function object that started it.
QCoro::Task<> readBack(std::shared_ptr<WebdavClient> client, QString path, QString file) {
    QCoro::Task<> fetching = client->get(std::move(path), std::move(file));
    co_await fetching;
}

// Finishes the partial `remote` by appending the rest of `file`; true too when it
// is complete already (an upload whose name was taken); false whenever that cannot
// be done, so that a whole upload follows.
QCoro::Task<bool> appendRest(std::shared_ptr<WebdavTransport::Session> session, QString remote, QString file,
                             qint64 total, ProgressCallback onProgress) {
    try {
        WebdavClient &client = *session->client;
        QCoro::Task<DavResource> asking = client.properties(remote);
        const DavResource existing = co_await asking;
        const qint64 have = existing.size.value_or(0);
        // Testing that a size is present matters for an empty file: with total 0, an unstated
        // size, counted as 0 above, would otherwise pass for a complete partial.
        if (!existing.isCollection && existing.size && have == total) {
            if (onProgress)
                onProgress(total, total);
            co_return true;
        }
        // Appending needs a partial that is begun but unfinished. With a total of 10000, a partial
        // of 3000 goes on, while one of 0 or 12000 ends here and the whole file is sent.
        if (existing.isCollection || have <= 0 || have >= total)
            co_return false;
        const QUrl url = client.urlFor(remote);
        // The append extension is not part of plain WebDAV, so the server must first list it in
        // its DAV header.
        QCoro::Task<HttpResponse> probing = client.http().send("OPTIONS", url, withBasic(session->basicHeader));
        const HttpResponse options = co_await probing;
        if (!options.header("dav").toLower().contains("sabredav-partialupdate"))
            co_return false;
        Log::i(kWebdavTransportTag, QStringLiteral("resuming %1 at %2 KiB").arg(remote).arg(have / 1024));
        HttpRequestOptions request;
        // The callback counts the bytes of this request alone. With 3000 of 10000 bytes there
        // already, 1000 sent is reported as 4000 of 10000.
        if (onProgress)
            request.onUploadProgress = [onProgress, have, total](qint64 sent, qint64) { onProgress(have + sent, total); };
        QCoro::Task<HttpResponse> patching = client.http().send(
            "PATCH", url, patchHeaders(session->basicHeader), HttpBody::fileRange(file, have, total - have), request);
        const HttpResponse patched = co_await patching;
        // A refused PATCH does not fail the upload: false makes the caller write the whole file to
        // the same partial name.
        if (patched.status > 299)
            co_return false;
        if (onProgress)
            onProgress(total, total);
        co_return true;
    } catch (const std::exception &e) {
        Log::d(kWebdavTransportTag, QStringLiteral("append to %1 not possible: %2").arg(remote, describeWebdavError(e)));
    }
    co_return false;
}


} // namespace

WebdavTransport::WebdavTransport(TransferTarget target, QList<QSslCertificate> extraCaCertificates)
    : DirectoryTransport(std::move(target)), m_extraCa(std::move(extraCaCertificates)) {}

// Waiting operations own the session through their own pointers, so dropping the member would not
// stop them; closing the client ends their requests.
WebdavTransport::~WebdavTransport() {
    if (m_session)
        m_session->client->close();
}

QString WebdavTransport::baseUrl(const TransferTarget &target) {
    QString text = target.host().trimmed();
    if (!text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        text = (target.useTls() ? QStringLiteral("https://") : QStringLiteral("http://")) + text;
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    static const QRegularExpression ownPort(QStringLiteral(":\\d+(/|$)"));
    const int port = target.port();
    if (port < 1 || port == 80 || port == 443 || ownPort.match(text).hasMatch())
        return text;
    QUrl url(text);
    url.setPort(port);
    text = url.toString();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

// Strips the slashes where the two parts meet and puts back exactly one: "Photos/" and
// "/2024/a.jpg" give "/Photos/2024/a.jpg". The result is never empty; two empty parts give "/",
// and an empty `path` gives the base folder itself.
QString WebdavTransport::joinedPath(const QString &basePath, const QString &path) {
    QString base = basePath;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // "Photos" is the folder /Photos: glued to the host it would name another host.
    if (!base.isEmpty() && !base.startsWith(QLatin1Char('/')))
        base.prepend(QLatin1Char('/'));
    QString relative = path;
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    if (base.isEmpty())
        return QLatin1Char('/') + relative;
    return relative.isEmpty() ? base : base + QLatin1Char('/') + relative;
}

HttpClientOptions WebdavTransport::clientOptions() const {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(20);
    // Bounds silence on the line and not the length of a transfer, so a large file may take far
    // longer while bytes keep moving.
    options.idleTimeout = std::chrono::seconds(60);
    options.username = target().username();
    options.password = target().password();
    options.extraCaCertificates = m_extraCa;
    return options;
}

// Awaits no request: success means that the secrets could be read and the address is usable. A
// wrong password or an absent server shows up in the first operation.
QCoro::Task<Result<void>> WebdavTransport::connect() {
    if (target().secretsUnavailable())
        co_return Err{unreadableSecretMessage()};
    QString why;
    const std::optional<QUrl> url = usableUrl(target(), &why);
    if (!url)
        co_return Err{QStringLiteral("WebDAV setup failed: ") + why};
    // Done after the new address has passed, so a connect() that fails leaves an existing session
    // as it was.
    if (m_session)
        m_session->client->close();
    auto session = std::make_shared<Session>();
    session->client = std::make_shared<WebdavClient>(*url, clientOptions());
    session->basePath = target().basePath();
    if (!target().username().isEmpty())
        session->basicHeader = basicAuthorization(target().username(), target().password());
    m_session = std::move(session);
    co_return Ok{};
}

// Works on the transport's own session: once connect() has succeeded, an earlier session is
// replaced and the new one is closed at the end, so the transport is left disconnected whatever
// the server answered.
QCoro::Task<Result<QString>> WebdavTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    const auto session = m_session;
    QString folder = target().basePath();
    if (folder.isEmpty())
        folder = QStringLiteral("/");
    else if (!folder.startsWith(QLatin1Char('/')))
        folder.prepend(QLatin1Char('/'));
    // C++ allows no co_await inside a catch handler, so the outcome is kept here and the session
    // is closed after the try block on both paths.
    std::optional<Result<QString>> answer;
    try {
        QCoro::Task<> pinging = session->client->ping();
        co_await pinging;
        QCoro::Task<std::vector<DavResource>> listing = session->client->list(folder);
        const std::vector<DavResource> entries = co_await listing;
        answer = Ok{QStringLiteral("Connected. %1 has %2 entries.").arg(folder).arg(entries.size())};
    } catch (const std::exception &e) {
        answer = Err{QStringLiteral("WebDAV request failed: ") + describeWebdavError(e), std::current_exception()};
    }
    QCoro::Task<> closing = close();
    co_await closing;
    co_return *answer;
}

// False stands for a missing resource, but also for a failed request, a path that was refused or
// no session. It does not prove that a name is free; without `replace`, upload() leaves that
// decision to the server's move.
QCoro::Task<bool> WebdavTransport::exists(QString path) {
    const auto session = m_session;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!session || !checked)
        co_return false;
    try {
        QCoro::Task<DavResource> asking = session->client->properties(joinedPath(session->basePath, *checked));
        co_await asking;
        co_return true;
    } catch (const std::exception &) {
    }
    co_return false;
}

// Makes the destination's base folder too: for base "Photos" and `dir` "2024/05" it walks /Photos,
// /Photos/2024 and /Photos/2024/05.
QCoro::Task<Result<void>> WebdavTransport::ensureDirectory(QString dir) {
    const auto session = m_session;
    if (!session)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(dir);
    if (!checked)
        co_return Err{QStringLiteral("Could not create %1 on the WebDAV server: invalid path").arg(printablePath(dir))};
    const QString joined = joinedPath(session->basePath, *checked);
    if (joined.isEmpty() || joined == QLatin1String("/") || session->made.contains(joined))
        co_return Ok{};
    try {
        // From the top down: servers refuse a folder whose parent is missing.
        QString prefix;
        for (const QString &segment : joined.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            prefix += QLatin1Char('/') + segment;
            if (session->made.contains(prefix))
                continue;
            QCoro::Task<> making = session->client->makeCollection(prefix);
            co_await making;
            // Noted one by one after success, so when a deeper folder fails, the next call skips
            // those already made.
            session->made.insert(prefix);
        }
    } catch (const std::exception &e) {
        co_return Err{QStringLiteral("Could not create %1 on the WebDAV server: %2").arg(joined, describeWebdavError(e)),
                      std::current_exception()};
    }
    co_return Ok{};
}

QCoro::Task<Result<QString>> WebdavTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto session = m_session;
    if (!session)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(request.path);
    // An empty path would name the base folder itself, which cannot be the target of a file.
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("WebDAV upload failed: invalid path %1").arg(printablePath(request.path))};
    UploadRequest checkedRequest = request;
    checkedRequest.path = *checked;
    QCoro::Task<Result<void>> making = ensureDirectory(checkedRequest.directory());
    const Result<void> made = co_await making;
    if (made.isErr())
        co_return Err{made.message(), made.cause()};
    const QString remote = joinedPath(session->basePath, *checked);
    // Written under a partial of this upload, then moved to its name: a copy cut
    // short never stands under the final name, and a resume appends only to its own
    // partial.
    const RemotePartial partial = remotePartialFor(kKind, *checked, request.resumeToken);
    const QString partialRemote = joinedPath(session->basePath, partial.path);
    try {
        const qint64 total = sendableFileSize(request.file);
        bool written = false;
        if (partial.resumed) {
            QCoro::Task<bool> appending = appendRest(session, partialRemote, request.file, total, onProgress);
            written = co_await appending;
        }
        if (!written) {
            // The token goes out before the first byte, so an upload cut off in the middle can
            // still be resumed or abandoned. It is skipped after a successful append, where the
            // caller's own token led to this partial.
            QCoro::Task<> keepingToken = handOutResumeToken(request.onResumeToken, partial.token);
            co_await std::move(keepingToken);
            QCoro::Task<> putting =
                session->client->put(partialRemote, request.file, total, request.contentType, onProgress);
            co_await putting;
        }
        // Without `replace` the server itself refuses a taken name, which leaves no gap between a
        // check and the move.
        QCoro::Task<> moving = session->client->move(partialRemote, remote, request.replace);
        co_await moving;
        // After the move the partial no longer exists under its name, so the token is withdrawn.
        QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
        co_await std::move(droppingToken);
        Log::d(kWebdavTransportTag, QStringLiteral("uploaded %1").arg(remote));
        co_return Ok{remote};
    } catch (const std::exception &e) {
        // The token is not withdrawn here. If just the move failed, the next attempt with it finds
        // a partial of full size, sends no file data and goes straight to the move.
        co_return Err{QStringLiteral("WebDAV upload failed: ") + describeWebdavError(e), std::current_exception()};
    }
}

// Cleaning up is best effort: without a session or a partial in the token nothing happens, and a
// failed removal is logged and not reported.
QCoro::Task<> WebdavTransport::abandon(QString resumeToken) {
    const auto session = m_session;
    const std::optional<QString> partial = remotePartialOfToken(kKind, resumeToken);
    if (!session || !partial)
        co_return;
    try {
        QCoro::Task<> removing = session->client->remove(joinedPath(session->basePath, *partial));
        co_await removing;
    } catch (const std::exception &e) {
        Log::d(kWebdavTransportTag, QStringLiteral("partial %1 not removed: %2").arg(*partial, describeWebdavError(e)));
    }
}

// Without a session the answer is empty, meaning not checked, whereas a bad path or a failed
// request throws. A size check costs one PROPFIND; otherwise the whole file is downloaded to a
// temporary file and compared.
QCoro::Task<std::optional<VerifyResult>> WebdavTransport::verify(QString path, QString, VerifyInput input) {
    const auto session = m_session;
    if (!session)
        co_return std::nullopt;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked)
        throw FormatError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path);
    const QString remote = joinedPath(session->basePath, *checked);
    if (input.sizeOnly) {
        QCoro::Task<DavResource> asking = session->client->properties(remote);
        const DavResource found = co_await asking;
        co_return verifySize(found.size, input);
    }
    const std::shared_ptr<WebdavClient> client = session->client;
    // Captures copies, so the download does not depend on the session staying in place.
    DownloadFunction download = [client, remote](QString file) { return readBack(client, remote, std::move(file)); };
    QCoro::Task<VerifyResult> checking = verifyViaTempFile(std::move(download), std::move(input));
    const VerifyResult result = co_await checking;
    co_return result;
}

QCoro::Task<std::optional<qint64>> WebdavTransport::freeSpace() {
    if (target().secretsUnavailable())
        co_return std::nullopt;
    // Needs no connection: a client of its own when there is none.
    std::shared_ptr<WebdavClient> client = m_session ? m_session->client : nullptr;
    // Built from the target, since there may be no session holding a ready header.
    QByteArray basic;
    if (!target().username().isEmpty())
        basic = basicAuthorization(target().username(), target().password());
    const QString basePath = target().basePath();
    if (!client) {
        QString why;
        const std::optional<QUrl> url = usableUrl(target(), &why);
        if (!url)
            co_return std::nullopt;
        client = std::make_shared<WebdavClient>(*url, clientOptions());
    }
    try {
        HttpRequestOptions request;
        request.connectTimeout = kQuotaWait;
        request.idleTimeout = kQuotaWait;
        // The whole answer too: a server that trickles its 207 would hold the caller for ever.
        request.deadline = kQuotaWait;
        // The empty path makes joinedPath() return the base folder, so the quota asked for is that
        // of the place the files go to.
        QCoro::Task<HttpResponse> asking =
            client->http().send("PROPFIND", client->urlFor(joinedPath(basePath, QString())), quotaHeaders(basic),
                                HttpBody::bytes(kQuotaBody), request);
        const HttpResponse response = co_await asking;
        // The first resource that states a quota decides; if none does, the free space is unknown,
        // not zero.
        for (const DavResource &resource : parseMultistatus(response.body)) {
            if (resource.quotaAvailable)
                co_return resource.quotaAvailable;
        }
    } catch (const std::exception &e) {
        Log::d(kWebdavTransportTag, QStringLiteral("free space unknown: ") + describeWebdavError(e));
    }
    co_return std::nullopt;
}

QCoro::Task<> WebdavTransport::close() {
    // The member is emptied before the client is closed, so later calls find no session and a
    // second close() does nothing.
    if (const auto session = std::exchange(m_session, nullptr))
        session->client->close();
    co_return;
}

} // namespace mv
