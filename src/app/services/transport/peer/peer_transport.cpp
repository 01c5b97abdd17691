/*
 * Sends files to another device over its HTTP routes under /api. connect() only prepares the
 * client with its timeouts and credentials; test() is the call that greets the device. upload()
 * agrees with the receiver on a starting offset, posts the rest of the file and keeps the caller's
 * resume token in step with the upload id. verify() asks the receiver for its hash and waits while
 * it is busy. Requests work on their own copy of the client pointer, and close() both closes the
 * client and ends the pauses in verify().
 */
#include "app/services/transport/peer/peer_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/data/models/json.h"
#include "app/data/models/uuid.h"
#include "app/services/transport/cloud/service_wait.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/unreadable_secret.h"
#include "app/services/transport/http/url_text.h"
#include "app/services/transport/peer/peer_resume.h"
#include "app/services/transport/remote_path.h"

#include <QRandomGenerator>

#include <chrono>

namespace mv {
namespace {

const QString kPeerTransportTag = QStringLiteral("peer");
const QString kRejected = QStringLiteral("The receiving device rejected the password");
// The receiver hashes the whole file before it answers.
constexpr std::chrono::seconds kHashWait{600};
// Before asking a receiver busy reading other files again, and up to half a second
// more at random, so that checks refused together do not all come back at once.
constexpr std::chrono::milliseconds kBusyPause{1000};

QString describePeerError(const std::exception &e) { return QString::fromUtf8(e.what()); }

QString repliedHttp(int status) { return QStringLiteral("Receiver replied HTTP %1").arg(status); }

// The answer as a JSON object; FormatError when it is not one.
Json answerObject(const HttpResponse &response, const char *route) {
    // Parses the raw bytes with exceptions off, so every unusable answer takes the one FormatError
    // path below, which carries at most the first 200 bytes of the body.
    Json parsed = Json::parse(response.body.constData(), response.body.constData() + response.body.size(), nullptr,
                              false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw FormatError(QStringLiteral("the receiver's answer to %1 is not a JSON object").arg(QLatin1String(route)),
                          QString::fromUtf8(response.body.left(200)));
    }
    return parsed;
}

// An integer under `key`, of any sign; none when missing or not an integer.
std::optional<qint64> integerField(const Json &object, const char *key) {
    const Json *value = json::find(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // is_number_integer() is true for unsigned values too. Without this test 9223372036854775808
    // would turn into a negative number and be mistaken for one the receiver had sent.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
    return value->get<std::int64_t>();
}

// For counts and sizes, where a negative number is as good as none. The 409 branch of upload()
// uses integerField() instead because there the sign matters.
std::optional<qint64> wholeNumber(const Json &object, const char *key) {
    const std::optional<qint64> value = integerField(object, key);
    if (!value || *value < 0)
        return std::nullopt;
    return value;
}

std::optional<QString> textField(const Json &object, const char *key) {
    const Json *value = json::find(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

using Query = QList<std::pair<QString, QString>>;

// `offset` must match where the posted body starts: for a file of 1000 bytes resumed at 400, the
// query says offset 400 and total 1000, and the body holds the last 600 bytes.
Query uploadQuery(const QString &remote, const QString &id, qint64 offset, qint64 size) {
    return {{QStringLiteral("path"), remote},
            {QStringLiteral("uploadId"), id},
            {QStringLiteral("offset"), QString::number(offset)},
            {QStringLiteral("total"), QString::number(size)}};
}

Query oneItem(const char *key, const QString &value) { return {{QString::fromLatin1(key), value}}; }

Query hashQuery(const QString &path, bool sizeOnly) {
    Query query{{QStringLiteral("path"), path}};
    if (sizeOnly)
        query.append({QStringLiteral("size"), QStringLiteral("1")});
    return query;
}


// Not in the coroutine: GCC 12 mishandles some temporaries there.
VerifyResult digestResult(const QString &digest, std::optional<qint64> size, const VerifyInput &input) {
    // The whole digest is compared as text, along with the size; only the copy kept in the result
    // is cut to 128 characters, which bounds what a receiver can make it hold.
    return VerifyResult{digest == input.digest.hex() && size == input.size, VerifyMethod::blake3, digest.left(128)};
}


} // namespace

PeerTransport::PeerTransport(TransferTarget target)
    : Transport(std::move(target)), m_waits(std::make_shared<ServiceWaits>(Clock::system())) {}

PeerTransport::~PeerTransport() {
    if (m_client)
        m_client->close();
}

QUrl PeerTransport::baseAddress(const TransferTarget &target) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(target.host().trimmed());
    // Zero or a negative port means none was set.
    url.setPort(target.port() > 0 ? target.port() : kDefaultPort);
    return url;
}

QString PeerTransport::remotePath(const QString &basePath, const QString &path) {
    return underBasePath(basePath, path);
}

// Success says nothing about the device being reachable, since no request is made here.
QCoro::Task<Result<void>> PeerTransport::connect() {
    // Checked first, so that no client is built with credentials that could not be read.
    if (target().secretsUnavailable())
        co_return Err{unreadableSecretMessage()};
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(30);
    // Replies from 500 up are thrown as HttpError, while lower ones come back as responses. That
    // is why 401, 404 and 409 are handled as statuses below and the busy 503 in a catch.
    options.throwFromStatus = 500;
    // Either one alone is enough to send the header, so a password without a user name works.
    if (!target().username().isEmpty() || !target().password().isEmpty())
        options.baseHeaders.append({"Authorization", basicAuthorization(target().username(), target().password())});
    // Connecting again closes the former client before its pointer is replaced.
    if (m_client)
        m_client->close();
    m_client = std::make_shared<HttpClient>(std::move(options));
    co_return Ok{};
}

// Connects for the length of the test only: the transport is closed again afterwards, so connect()
// is needed before any transfer.
QCoro::Task<Result<QString>> PeerTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    const auto client = m_client;
    const QString host = target().host();
    const QUrl base = baseAddress(target());
    // Holds the outcome until after the try block, because co_await is not allowed inside a catch
    // handler and the closing has to happen on success and failure alike.
    std::optional<Result<QString>> answer;
    try {
        QCoro::Task<HttpResponse> asking = client->send("GET", withQuery(base, QStringLiteral("/api/hello"), {}));
        const HttpResponse response = co_await asking;
        if (response.status == 401) {
            answer = Err{kRejected};
        } else if (response.status != 200) {
            answer = Err{repliedHttp(response.status)};
        } else {
            const Json hello = answerObject(response, "/api/hello");
            // Both fields are optional: with name "Studio" and platform "macos" the text is
            // "Connected to Studio (macos)", with neither it is "Connected to device".
            QString text = QStringLiteral("Connected to ") + textField(hello, "name").value_or(QStringLiteral("device"));
            const QString platform = textField(hello, "platform").value_or(QString());
            if (!platform.isEmpty())
                text += QStringLiteral(" (%1)").arg(platform);
            answer = Ok{text};
        }
    } catch (const std::exception &e) {
        answer = Err{QStringLiteral("Could not reach %1: %2").arg(host, describePeerError(e)), std::current_exception()};
    }
    QCoro::Task<> closing = close();
    co_await closing;
    co_return *answer;
}

QCoro::Task<bool> PeerTransport::exists(QString path) {
    const auto client = m_client;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!client || !checked)
        co_return false;
    const QUrl url = withQuery(baseAddress(target()), QStringLiteral("/api/exists"),
                               oneItem("path", remotePath(target().basePath(), *checked)));
    try {
        QCoro::Task<HttpResponse> asking = client->send("GET", url);
        const HttpResponse response = co_await asking;
        // Only 200 means yes. Other statuses, and the exceptions swallowed below, all answer
        // false, so false does not prove that the file is missing.
        co_return response.status == 200;
    } catch (const std::exception &) {
    }
    co_return false;
}

// At most two posts are made per call. The receiver's word on how much it holds decides the
// offset, and the token is handed out, renewed or dropped as the id changes or the copy completes.
QCoro::Task<Result<QString>> PeerTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const auto client = m_client;
    if (!client)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(request.path);
    // An empty path passes checkRemotePath() but names no file to write, so it is refused here as
    // well.
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("Send failed: invalid path %1").arg(printablePath(request.path))};
    const QString remote = remotePath(target().basePath(), *checked);
    const QString host = target().host();
    const QUrl base = baseAddress(target());
    try {
        const qint64 size = sendableFileSize(request.file);
        std::optional<PeerResume> token = PeerResume::fromToken(request.resumeToken);
        // Another size means the file is no longer the one the partial was started from, so its id
        // must not be reused.
        if (token && token->size != size)
            token.reset();
        QString id = newUuid();
        if (token)
            id = token->id;
        // Stays 0 when there is no token or the status answer is of no use; a wrong 0 is put right
        // by the 409 below.
        qint64 offset = 0;
        if (token) {
            QCoro::Task<HttpResponse> asking =
                client->send("GET", withQuery(base, QStringLiteral("/api/upload/status"), oneItem("uploadId", id)));
            const HttpResponse status = co_await asking;
            if (status.status == 200) {
                const std::optional<qint64> received =
                    integerField(answerObject(status, "/api/upload/status"), "received");
                // More than the file holds: start over (the receiver says where it stands).
                if (received && *received >= 0 && *received <= size)
                    offset = *received;
            }
            if (offset > 0)
                Log::i(kPeerTransportTag, QStringLiteral("resuming %1 at %2 KiB").arg(remote).arg(offset / 1024));
        }
        // Handed out before the first byte is sent, so an upload cut off midway can already be
        // resumed by its id.
        QCoro::Task<> keepingToken = handOutResumeToken(request.onResumeToken, PeerResume{id, size}.toToken());
        co_await std::move(keepingToken);
        // The second round is reached only through a 409. With 1000 bytes posted from 0 and a 409
        // reporting 400, it posts bytes 400 to 999.
        for (int attempt = 0; attempt < 2; ++attempt) {
            HttpRequestOptions sending;
            if (onProgress)
                sending.onUploadProgress = [onProgress, offset, size](qint64 sent, qint64) {
                    onProgress(offset + sent, size);
                };
            // When the receiver already has everything, the offset equals the size and the body is
            // empty; the request still goes out, as its reply is what confirms the copy.
            QCoro::Task<HttpResponse> posting =
                client->send("POST", withQuery(base, QStringLiteral("/api/upload"), uploadQuery(remote, id, offset, size)),
                             contentTypeHeader(request.contentType), HttpBody::fileRange(request.file, offset, size - offset),
                             std::move(sending));
            const HttpResponse response = co_await posting;
            switch (response.status) {
            case 200:
            case 201: {
                // The upload is complete, so nothing is left to resume; the token goes before the
                // body is even looked at.
                QCoro::Task<> droppingToken = handOutResumeToken(request.onResumeToken, std::nullopt);
                co_await std::move(droppingToken);
                // The copy is there whatever the body says: a garbled one must not
                // make the caller send the file again.
                const Json stored = Json::parse(response.body.constData(),
                                                response.body.constData() + response.body.size(), nullptr, false);
                // The receiver may have stored the file under another path. Its answer wins when
                // it names one; otherwise the path that was asked for is the reference.
                QString reference = remote;
                if (stored.is_object()) {
                    const std::optional<QString> path = textField(stored, "path");
                    if (path && !path->isEmpty())
                        reference = *path;
                }
                Log::d(kPeerTransportTag, QStringLiteral("sent %1 to %2").arg(reference, host));
                co_return Ok{reference};
            }
            // An error for the caller, yet the token is not withdrawn, so a later call can pick up
            // from what the receiver kept.
            case 202: {
                const qint64 received =
                    wholeNumber(answerObject(response, "/api/upload"), "received").value_or(0);
                co_return Err{QStringLiteral("The receiver has %1 of %2 bytes; will carry on").arg(received).arg(size)};
            }
            case 401:
                co_return Err{kRejected};
            case 409: {
                const std::optional<qint64> received = integerField(answerObject(response, "/api/upload"), "received");
                // For a file of 1000 bytes, 1500 or -1 lands here; 1000 itself is valid and leads
                // to an empty second post.
                if (received && (*received < 0 || *received > size)) {
                    // What the receiver holds under this id cannot be the start of
                    // this file: start afresh under a new id.
                    id = newUuid();
                    offset = 0;
                    // The caller still holds a token with the old id, so it is replaced before the
                    // new id is used.
                    QCoro::Task<> renewingToken =
                        handOutResumeToken(request.onResumeToken, PeerResume{id, size}.toToken());
                    co_await std::move(renewingToken);
                } else {
                    // A 409 without a count starts again from 0 under the same id.
                    offset = received.value_or(0);
                }
                // Leaves the switch, not the loop, and so goes on to the next attempt.
                break;
            }
            default:
                co_return Err{repliedHttp(response.status)};
            }
        }
        // Reached after two 409 replies in a row.
        co_return Err{QStringLiteral("The receiver and Murnavelle couldn’t agree where the upload stood")};
    } catch (const std::exception &e) {
        // Also catches an unreadable local file, a 202 or 409 body that is not a JSON object, and
        // the statuses that the client throws.
        co_return Err{QStringLiteral("Send failed: ") + describePeerError(e), std::current_exception()};
    }
}

// Answers none when there is no connection, when closed during a pause, or on a bare 404. An
// invalid path and failed requests other than a busy 503 throw.
QCoro::Task<std::optional<VerifyResult>> PeerTransport::verify(QString path, QString remote, VerifyInput input) {
    const auto client = m_client;
    if (!client)
        co_return std::nullopt;
    QString query = remote;
    // A `remote` equal to `path` still lacks the base folder and is checked and completed here;
    // any other is passed on as given, as upload() returns references that already include it.
    if (remote == path) {
        const std::optional<QString> checked = checkRemotePath(path);
        if (!checked)
            throw FormatError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path);
        query = remotePath(target().basePath(), *checked);
    }
    // A receiver that reads files for others answers 503 (thrown by the client):
    // asked again after a pause, for as long as one reading may take.
    const auto giveUpAt = std::chrono::steady_clock::now() + kHashWait;
    // A copy of its own keeps the waits alive across the pauses.
    const std::shared_ptr<ServiceWaits> waits = m_waits;
    HttpResponse response;
    for (;;) {
        // The pause needs co_await, which a catch handler does not allow, so the handler only sets
        // this flag.
        bool busy = false;
        try {
            HttpRequestOptions waiting;
            // Replaces the client's 30 seconds of idle time, which a long silent hashing would
            // exceed.
            waiting.idleTimeout = kHashWait;
            QCoro::Task<HttpResponse> asking = client->send(
                "GET", withQuery(baseAddress(target()), QStringLiteral("/api/hash"), hashQuery(query, input.sizeOnly)),
                {}, HttpBody(), std::move(waiting));
            response = co_await asking;
        } catch (const HttpError &e) {
            // The deadline is looked at only after a 503, so it limits when a new request may
            // start, not how long the last one runs.
            if (e.kind() != HttpError::Kind::Status || e.status() != 503 || std::chrono::steady_clock::now() >= giveUpAt)
                throw;
            busy = true;
        }
        if (!busy)
            break;
        // Between 1000 and 1499 ms, since bounded(500) leaves out 500 itself.
        const std::chrono::milliseconds pause = kBusyPause + std::chrono::milliseconds(QRandomGenerator::global()->bounded(500));
        QCoro::Task<bool> sleeping = waits->sleep(pause);
        const bool passed = co_await sleeping;
        if (!passed)
            co_return std::nullopt; // closed meanwhile
    }
    // Only a 404 with an empty body means no result; one with a body goes on to the next test like
    // any other failed status.
    if (response.status == 404 && response.body.isEmpty())
        co_return std::nullopt;
    if (response.status != 200)
        co_return verifySize(std::nullopt, input);
    const Json answer = answerObject(response, "/api/hash");
    const std::optional<qint64> size = wholeNumber(answer, "size");
    const std::optional<QString> digest = textField(answer, "blake3");
    // Without a digest, or when only the size was asked for, the check falls back to comparing
    // sizes.
    if (!input.sizeOnly && digest) {
        co_return digestResult(*digest, size, input);
    }
    co_return verifySize(size, input);
}

// Can be called repeatedly: the exchange leaves m_client null, so a second call finds no client to
// close.
QCoro::Task<> PeerTransport::close() {
    m_waits->cancelAll();
    if (const auto client = std::exchange(m_client, nullptr))
        client->close();
    co_return;
}

} // namespace mv
