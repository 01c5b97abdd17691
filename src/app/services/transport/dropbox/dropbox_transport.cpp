/*
 * Stores, checks and looks up a destination's files in Dropbox. connect makes a client that
 * carries the access token and a set of waits; the calls copy both into a Line, so that close or a
 * new connect can replace the members while they run. Requests go through paced, which waits out
 * rate limits: callRpc sends JSON, callContent file bytes. upload chooses between simpleUpload and
 * sessionUpload by size. A failure becomes an Err in upload and test, "no" in exists and "unknown"
 * in freeSpace, while verify lets exceptions out.
 */
#include "app/services/transport/dropbox/dropbox_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/cloud/json_fields.h"
#include "app/services/transport/cloud/local_file.h"
#include "app/services/transport/cloud/service_wait.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/http/unreadable_secret.h"
#include "app/services/transport/http/url_text.h"
#include "app/services/transport/remote_path.h"

#include <QFileInfo>

namespace mv {
namespace {

const QString kDropboxTransportTag = QStringLiteral("dropbox");

QString describeDropboxError(const std::exception &e) { return QString::fromUtf8(e.what()); }

// The answer's JSON; null when it is not JSON (error answers may be plain text).
Json answerJson(const HttpResponse &response) {
    // Parsing without exceptions gives a discarded value for bad input. It is turned into null, in
    // which the field lookups find nothing.
    Json parsed = Json::parse(response.body.constData(), response.body.constData() + response.body.size(), nullptr,
                              false);
    return parsed.is_discarded() ? Json() : parsed;
}

// The Dropbox path the service stored a file under, from its metadata; `asked`
// when the answer does not say.
QString storedPath(const HttpResponse &response, const QString &asked) {
    // With autorename Dropbox may store the file under another name than the one asked for. upload
    // returns this path, and verify has to ask about it and not about the planned one.
    const std::optional<QString> display = jsonfield::text(answerJson(response), "path_display");
    if (display && !display->isEmpty())
        return *display;
    return asked;
}

// "path" and the write mode: add with autorename when the destination avoids
// overwriting, overwrite otherwise; never a notification.
Json commitInfo(const QString &path, bool avoidOverwrite) {
    // Used as the whole argument of a single upload and as the "commit" part that finishes a
    // session, so both ways treat a taken name alike. With "add" alone a taken name would be a
    // conflict; autorename makes Dropbox choose a free one.
    Json info = Json::object();
    info["path"] = json::text(path);
    info["mode"] = avoidOverwrite ? "add" : "overwrite";
    info["autorename"] = avoidOverwrite;
    info["mute"] = true;
    return info;
}

// The offset is the number of bytes the session holds before this call. Dropbox checks it and
// refuses a piece that doesn't fit.
Json cursor(const QString &sessionId, qint64 offset) {
    Json at = Json::object();
    at["session_id"] = json::text(sessionId);
    at["offset"] = offset;
    return at;
}

// A closed session takes no more pieces, so it is opened with "close" false; appendArg does the
// same.
Json startArg() {
    Json arg = Json::object();
    arg["close"] = false;
    return arg;
}

Json appendArg(const QString &sessionId, qint64 offset) {
    Json arg = Json::object();
    arg["cursor"] = cursor(sessionId, offset);
    arg["close"] = false;
    return arg;
}

Json finishArg(const QString &sessionId, qint64 offset, const QString &path, bool avoidOverwrite) {
    Json arg = Json::object();
    arg["cursor"] = cursor(sessionId, offset);
    arg["commit"] = commitInfo(path, avoidOverwrite);
    return arg;
}

Json pathArg(const QString &path) {
    Json arg = Json::object();
    arg["path"] = json::text(path);
    return arg;
}

HttpHeaders jsonHeaders() { return {{"Content-Type", "application/json"}}; }

// The body is the file's bytes, so the call's arguments have to travel in a header.
HttpHeaders contentHeaders(const Json &arguments) {
    return {{"Content-Type", "application/octet-stream"}, {"Dropbox-API-Arg", DropboxTransport::apiArg(arguments)}};
}

// Progress of a piece that starts at `offset` of the file.
HttpRequestOptions progressFrom(const ProgressCallback &onProgress, qint64 offset, qint64 total) {
    // The client counts from the start of the request: 500 bytes into a piece at 1000 are reported
    // as 1500.
    HttpRequestOptions options;
    if (onProgress)
        options.onUploadProgress = [onProgress, offset, total](qint64 sent, qint64) { onProgress(offset + sent, total); };
    return options;
}

// The client and the waits of one connection; every call keeps its own copy, so a
// close while it waits leaves it a closed client rather than none.
struct Line {
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<ServiceWaits> waits;
};

// What a rate limit (429) is about, as the start of a sentence.
QString limitClause(const HttpResponse &response) {
    // Searches the raw text, so it works whether or not the body is JSON.
    if (response.body.contains("too_many_write_operations"))
        return QStringLiteral("Dropbox is limiting how many files this account may take at once");
    return QStringLiteral("Dropbox is limiting how many requests Murnavelle may send");
}

// The wait a rate limit's JSON asks for ("retry_after", seconds), for an answer without Retry-After.
std::optional<std::chrono::milliseconds> askedInBody(const HttpResponse &response) {
    const std::optional<qint64> seconds =
        jsonfield::wholeNumber(jsonfield::object(answerJson(response), "error"), "retry_after");
    // Checked before the multiplication: a value beyond a million seconds, more than eleven days,
    // is ignored and can't overflow. A "retry_after" of 5 gives 5000 ms.
    if (!seconds || *seconds > 1'000'000)
        return std::nullopt;
    return std::chrono::milliseconds(*seconds * 1000);
}

// Sends one call, and again after each rate limit as long as the waits it asks for
// stay within bounds; past them a WordedHttpError says so. Every other answer is the
// caller's.
QCoro::Task<HttpResponse> paced(Line line, QUrl url, HttpHeaders headers, HttpBody body, HttpRequestOptions options) {
    // Each call counts its waits afresh, while line.waits is shared by the whole connection, which
    // lets close cancel them together.
    CallWaits waits(line.waits, kDropboxTransportTag);
    for (;;) {
        // The arguments are copied and not moved, because a 429 sends the same call again.
        QCoro::Task<HttpResponse> sending = line.client->send("POST", url, headers, body, options);
        HttpResponse response = co_await sending;
        if (response.status != 429)
            co_return response;
        QCoro::Task<bool> waiting = waits.after(response, url.toString(), askedInBody(response));
        const bool waited = co_await waiting;
        if (!waited)
            throw WordedHttpError(waits.giveUp(limitClause(response)), response.status);
    }
}

// A Json() without a value is written as "null", the form that calls without arguments need.
QCoro::Task<HttpResponse> callRpc(Line line, QUrl url, Json body) {
    QCoro::Task<HttpResponse> sending =
        paced(std::move(line), std::move(url), jsonHeaders(), HttpBody::bytes(QByteArray::fromStdString(body.dump())),
              HttpRequestOptions());
    HttpResponse response = co_await sending;
    co_return response;
}

QCoro::Task<HttpResponse> callContent(Line line, QUrl url, Json arguments, HttpBody body, HttpRequestOptions options) {
    QCoro::Task<HttpResponse> sending =
        paced(std::move(line), std::move(url), contentHeaders(arguments), std::move(body), std::move(options));
    HttpResponse response = co_await sending;
    co_return response;
}

// What a transfer needs, collected by upload and passed by value. The coroutines own their copy
// and never touch the transport, which may be closed or connected again meanwhile.
struct UploadPlan {
    Line line;
    QUrl contentBase;
    QString file;
    QString path;
    qint64 total = 0;
    qint64 pieceSize = DropboxTransport::kPieceSize;
    bool avoidOverwrite = true;
    ProgressCallback onProgress;
};

QString refusal(const HttpResponse &response) {
    return QStringLiteral("Dropbox returned HTTP %1: %2").arg(response.status).arg(QString::fromUtf8(response.body));
}

// Why the service refused a piece of a session: its documented refusals in words.
QString appendRefusal(const HttpResponse &response, qint64 offset) {
    // Known tags get a sentence of their own. An "incorrect_offset" without its number, or an
    // unknown tag, falls through to Dropbox's summary, and without one to the first 200 bytes of
    // the body, put on one line.
    const Json error = jsonfield::object(answerJson(response), "error");
    const QString tag = jsonfield::text(error, ".tag").value_or(QString());
    const std::optional<qint64> holds = jsonfield::wholeNumber(error, "correct_offset");
    if (tag == QLatin1String("incorrect_offset") && holds) {
        return QStringLiteral("Dropbox upload failed: Dropbox holds %1 bytes of the upload where %2 were sent.")
            .arg(*holds)
            .arg(offset);
    }
    if (tag == QLatin1String("closed"))
        return QStringLiteral("Dropbox upload failed: Dropbox closed the upload session before the file was complete.");
    if (tag == QLatin1String("not_found"))
        return QStringLiteral("Dropbox upload failed: Dropbox no longer knows the upload session (it may have expired).");
    const QString summary = jsonfield::text(answerJson(response), "error_summary")
                                .value_or(QString::fromUtf8(response.body.left(200)).simplified());
    return QStringLiteral("Dropbox upload failed: Dropbox refused the piece at byte %1: HTTP %2: %3")
        .arg(offset)
        .arg(response.status)
        .arg(summary);
}

// Sends the whole file in one request. The body names a range of the file, whereas sessionUpload
// reads its pieces into memory first.
QCoro::Task<Result<QString>> simpleUpload(UploadPlan plan) {
    QCoro::Task<HttpResponse> sending =
        callContent(plan.line, appendPath(plan.contentBase, QStringLiteral("/2/files/upload")),
                    commitInfo(plan.path, plan.avoidOverwrite), HttpBody::fileRange(plan.file, 0, plan.total),
                    progressFrom(plan.onProgress, 0, plan.total));
    const HttpResponse response = co_await sending;
    if (response.status != 200)
        co_return Err{refusal(response)};
    Log::d(kDropboxTransportTag, QStringLiteral("uploaded %1").arg(plan.path));
    co_return Ok{storedPath(response, plan.path)};
}

// The first piece opens the session, later ones are appended, and a last call without bytes stores
// the file. With 20 MiB in pieces of 8 MiB: start with 0–8, append at 8 and at 16, finish at 20.
// `total` and `pieceSize` must be above zero: the session id comes with the first piece, and the
// loop moves on by the length of each.
QCoro::Task<Result<QString>> sessionUpload(UploadPlan plan) {
    const QUrl start = appendPath(plan.contentBase, QStringLiteral("/2/files/upload_session/start"));
    const QUrl append = appendPath(plan.contentBase, QStringLiteral("/2/files/upload_session/append_v2"));
    const QUrl finish = appendPath(plan.contentBase, QStringLiteral("/2/files/upload_session/finish"));
    qint64 offset = 0;
    QString sessionId;
    while (offset < plan.total) {
        const qint64 length = std::min(plan.pieceSize, plan.total - offset);
        QCoro::Task<QByteArray> reading = readFileRange(plan.file, offset, length);
        QByteArray piece = co_await reading;
        // An empty id marks the first piece. That is why an answer without an id ends the upload
        // below: the next piece would otherwise open another session.
        if (sessionId.isEmpty()) {
            QCoro::Task<HttpResponse> starting =
                callContent(plan.line, start, startArg(), HttpBody::bytes(std::move(piece)),
                            progressFrom(plan.onProgress, offset, plan.total));
            const HttpResponse response = co_await starting;
            if (response.status != 200)
                co_return Err{refusal(response)};
            const std::optional<QString> id = jsonfield::text(answerJson(response), "session_id");
            if (!id || id->isEmpty())
                co_return Err{QStringLiteral("Dropbox did not return an upload session")};
            sessionId = *id;
        } else {
            QCoro::Task<HttpResponse> appending =
                callContent(plan.line, append, appendArg(sessionId, offset), HttpBody::bytes(std::move(piece)),
                            progressFrom(plan.onProgress, offset, plan.total));
            const HttpResponse response = co_await appending;
            // The session is no good past a refused piece: nothing more goes out.
            if (response.status != 200)
                co_return Err{appendRefusal(response, offset)};
        }
        // Moves on only after a 200, which keeps the next cursor in step with what Dropbox holds.
        offset += length;
        if (plan.onProgress)
            plan.onProgress(offset, plan.total);
    }
    // The offset equals the total by now. Until this call succeeds the pieces belong to the
    // session only, and no file appears at the path.
    QCoro::Task<HttpResponse> finishing =
        callContent(plan.line, finish, finishArg(sessionId, offset, plan.path, plan.avoidOverwrite),
                    HttpBody::bytes(QByteArray()), HttpRequestOptions());
    const HttpResponse response = co_await finishing;
    if (response.status != 200)
        co_return Err{QStringLiteral("Dropbox finish failed: HTTP %1").arg(response.status)};
    Log::d(kDropboxTransportTag, QStringLiteral("uploaded %1 (chunked)").arg(plan.path));
    co_return Ok{storedPath(response, plan.path)};
}

// Not in the coroutine: GCC 12 mishandles some temporaries there.
VerifyResult hashResult(const QString &local, const QString &found, std::optional<qint64> size,
                        const VerifyInput &input) {
    // The hash and the size both have to agree. The hash Dropbox reported goes into the result on
    // a mismatch as well.
    return VerifyResult{local == found && size == input.size, VerifyMethod::providerHash, found};
}

} // namespace

QUrl DropboxTransport::defaultRpcBase() { return QUrl(QStringLiteral("https://api.dropboxapi.com")); }

QUrl DropboxTransport::defaultContentBase() { return QUrl(QStringLiteral("https://content.dropboxapi.com")); }

DropboxTransport::DropboxTransport(TransferTarget target, QUrl rpcBase, QUrl contentBase, DropboxOptions options)
    : Transport(std::move(target)), m_rpcBase(std::move(rpcBase)), m_contentBase(std::move(contentBase)),
      m_options(options) {}

// close() is a coroutine, which a destructor can't await, so its steps are repeated here. Both
// members are null before the first connect and after a close.
DropboxTransport::~DropboxTransport() {
    if (m_client)
        m_client->close();
    if (m_waits)
        m_waits->cancelAll();
}

// Dropbox paths start with a slash. verify also relies on it to recognise a path that Dropbox
// already knows.
QString DropboxTransport::dropboxPath(const QString &basePath, const QString &path) {
    return QLatin1Char('/') + underBasePath(basePath, path);
}

QByteArray DropboxTransport::apiArg(const Json &arguments) {
    return QByteArray::fromStdString(arguments.dump(-1, ' ', true));
}

// Sends nothing: a token that Dropbox rejects shows only with the first call, which is what test
// is for.
QCoro::Task<Result<void>> DropboxTransport::connect() {
    // Asked first, so that a secret that can't be read gets its own message and isn't reported as
    // missing.
    if (target().secretsUnavailable())
        co_return Err{unreadableSecretMessage()};
    if (target().password().isEmpty())
        co_return Err{QStringLiteral("No Dropbox access token set")};
    HttpClientOptions options;
    options.baseHeaders.append({"Authorization", "Bearer " + target().password().toUtf8()});
    options.connectTimeout = std::chrono::seconds(20);
    options.idleTimeout = std::chrono::seconds(60);
    // Statuses below 500 have to come back as answers: paced looks for 429, and appendRefusal
    // reads the reason from the body.
    options.throwFromStatus = 500;
    // Calls still running hold the old client and waits in their Line. Both are ended here, so
    // that none goes on with the old token.
    if (m_client)
        m_client->close();
    if (m_waits)
        m_waits->cancelAll();
    m_client = std::make_shared<HttpClient>(std::move(options));
    m_waits = std::make_shared<ServiceWaits>(m_options.clock ? *m_options.clock : Clock::system());
    co_return Ok{};
}

// Replaces an open connection and leaves the transport closed whatever the outcome, so connect has
// to be called before the next upload.
QCoro::Task<Result<QString>> DropboxTransport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    // Kept outside the try block because a handler can't contain co_await, and close has to run
    // after success and failure alike.
    std::optional<Result<QString>> answer;
    try {
        // The service refuses an empty body sent as JSON: a call without arguments sends null.
        QCoro::Task<HttpResponse> asking =
            callRpc(Line{m_client, m_waits}, appendPath(m_rpcBase, QStringLiteral("/2/users/get_current_account")),
                    Json());
        const HttpResponse response = co_await asking;
        if (response.status != 200) {
            answer = Err{QStringLiteral("Dropbox rejected the token (HTTP %1)").arg(response.status)};
        } else {
            const std::optional<QString> name = jsonfield::text(jsonfield::object(answerJson(response), "name"), "display_name");
            answer = Ok{QStringLiteral("Connected as ") + name.value_or(QStringLiteral("account"))};
        }
    } catch (const std::exception &e) {
        answer = Err{QStringLiteral("Dropbox request failed: ") + describeDropboxError(e), std::current_exception()};
    }
    QCoro::Task<> closing = close();
    co_await closing;
    co_return *answer;
}

// False also stands for "not connected", a path that fails the check and a failed request, so it
// doesn't prove that the name is free.
QCoro::Task<bool> DropboxTransport::exists(QString path) {
    const Line line{m_client, m_waits};
    const std::optional<QString> checked = checkRemotePath(path);
    if (!line.client || !checked)
        co_return false;
    try {
        QCoro::Task<HttpResponse> asking = callRpc(line, appendPath(m_rpcBase, QStringLiteral("/2/files/get_metadata")),
                                                   pathArg(dropboxPath(target().basePath(), *checked)));
        const HttpResponse response = co_await asking;
        co_return response.status == 200;
    } catch (const std::exception &) {
    }
    co_return false;
}

QCoro::Task<std::optional<qint64>> DropboxTransport::freeSpace() {
    const Line line{m_client, m_waits};
    if (!line.client)
        co_return std::nullopt;
    try {
        QCoro::Task<HttpResponse> asking =
            callRpc(line, appendPath(m_rpcBase, QStringLiteral("/2/users/get_space_usage")), Json());
        const HttpResponse response = co_await asking;
        const Json answer = answerJson(response);
        const std::optional<qint64> used = jsonfield::wholeNumber(answer, "used");
        const std::optional<qint64> allocated = jsonfield::wholeNumber(jsonfield::object(answer, "allocation"), "allocated");
        // Needs both numbers: 100 bytes allocated and 30 used give 70. An answer without an
        // allocation leaves the free space unknown.
        if (response.status == 200 && used && allocated)
            co_return *allocated - *used;
    } catch (const std::exception &e) {
        Log::d(kDropboxTransportTag, QStringLiteral("free space unknown: ") + describeDropboxError(e));
    }
    co_return std::nullopt;
}

QCoro::Task<Result<QString>> DropboxTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const Line line{m_client, m_waits};
    if (!line.client)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(request.path);
    // An empty path passes the check but names no file, so it is refused here.
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("Dropbox upload failed: invalid path %1").arg(printablePath(request.path))};
    UploadPlan plan;
    plan.line = line;
    plan.contentBase = m_contentBase;
    plan.pieceSize = m_options.pieceSize;
    plan.file = request.file;
    plan.path = dropboxPath(target().basePath(), *checked);
    // Taken from the destination's settings; commitInfo turns it into the write mode.
    plan.avoidOverwrite = target().organize().avoidOverwrite();
    plan.onProgress = std::move(onProgress);
    try {
        // Inside the try block, so that a file that can't be sent ends as an Err like a failed
        // request.
        plan.total = sendableFileSize(request.file);
        // A file of exactly the limit still goes out in one request.
        if (plan.total > m_options.singleUploadLimit) {
            QCoro::Task<Result<QString>> sending = sessionUpload(std::move(plan));
            // Awaited inside the try block: handing the task on unawaited would let its exceptions
            // pass the handler below.
            Result<QString> sent = co_await sending;
            co_return sent;
        }
        QCoro::Task<Result<QString>> sending = simpleUpload(std::move(plan));
        Result<QString> sent = co_await sending;
        co_return sent;
    } catch (const std::exception &e) {
        co_return Err{QStringLiteral("Dropbox upload failed: ") + describeDropboxError(e), std::current_exception()};
    }
}

// No result means only that there is no connection. A failed request or a bad path is thrown, so
// it can't be taken for a copy that differs.
QCoro::Task<std::optional<VerifyResult>> DropboxTransport::verify(QString path, QString remote, VerifyInput input) {
    const Line line{m_client, m_waits};
    if (!line.client)
        co_return std::nullopt;
    QString asked = remote;
    // A leading slash marks the path that upload got back from Dropbox, which may differ from the
    // planned name. Anything else is ignored, and the path is built anew as upload does it.
    if (!remote.startsWith(QLatin1Char('/'))) {
        const std::optional<QString> checked = checkRemotePath(path);
        if (!checked)
            throw FormatError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path);
        asked = dropboxPath(target().basePath(), *checked);
    }
    QCoro::Task<HttpResponse> asking =
        callRpc(line, appendPath(m_rpcBase, QStringLiteral("/2/files/get_metadata")), pathArg(asked));
    const HttpResponse response = co_await asking;
    // An error answer carries neither: a failed size check.
    const Json answer = answerJson(response);
    const std::optional<QString> contentHash = jsonfield::text(answer, "content_hash");
    const std::optional<qint64> size = jsonfield::wholeNumber(answer, "size");
    // The hash is compared only when the caller wants more than the size, Dropbox sent one and the
    // local file is still there. Otherwise the size decides alone.
    if (!input.sizeOnly && contentHash && input.localFile && QFileInfo(*input.localFile).isFile()) {
        // Dropbox's content hash is built from the hashes of blocks and is no plain SHA-256 of the
        // file, so the local side has to be computed the same way.
        QCoro::Task<QString> hashing = dropboxContentHash(*input.localFile);
        const QString local = co_await hashing;
        co_return hashResult(local, *contentHash, size, input);
    }
    co_return verifySize(size, input);
}

QCoro::Task<> DropboxTransport::close() {
    // The member is emptied before the client is closed, so calls that start later find no
    // connection, and a second close does nothing.
    if (const auto client = std::exchange(m_client, nullptr))
        client->close();
    if (const auto waits = std::exchange(m_waits, nullptr))
        waits->cancelAll();
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
}

} // namespace mv
