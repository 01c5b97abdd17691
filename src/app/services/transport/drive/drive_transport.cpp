/*
 * Implements the Drive destination as coroutines over one shared `DriveState`. A request passes
 * through `apiRequest`, which waits out busy answers, and inside it `withToken`, which adds the
 * token and renews it after a 401; `answerObject` then turns the answer into JSON or an exception.
 * Paths are walked folder by folder to Drive ids, which are cached until close. `connect` has to
 * succeed first, since API requests need its token. Because other operations run during each
 * co_await, results are stored in the state only while `generation` is unchanged.
 */
#include "app/services/transport/drive/drive_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/services/transport/cloud/json_fields.h"
#include "app/services/transport/cloud/local_file.h"
#include "app/services/transport/drive/drive_api.h"
#include "app/services/transport/drive/drive_state.h"
#include "app/services/transport/http/unreadable_secret.h"
#include "app/services/transport/http/url_text.h"
#include "app/services/transport/remote_path.h"

#include <QFileInfo>

namespace mv {

namespace drive {
namespace {

const QString kTag = QStringLiteral("drive");
using Query = QList<std::pair<QString, QString>>;

// An empty bucket means the user's own drive, and from this choice follow the root id and the
// query flags of later requests.
std::optional<QString> sharedDriveOf(const TransferTarget &target) {
    if (target.bucket().isEmpty())
        return std::nullopt;
    return target.bucket();
}

HttpClientOptions clientOptions() {
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(20);
    options.idleTimeout = std::chrono::seconds(60);
    return options;
}

// Works on its own copy of the headers, so the caller's list stays without a token and can be sent
// again with a renewed one.
HttpHeaders withBearer(HttpHeaders headers, const QString &token) {
    headers.prepend({"Authorization", "Bearer " + token.toUtf8()});
    return headers;
}

StateError notConnected() { return StateError(QStringLiteral("Not connected")); }

// The four values go in through one `arg` call, which replaces them in a single pass. With chained
// calls a file named "50%2.jpg" would have its "%2" replaced as well. Files and folders of the
// same name are told apart by the mimeType comparison alone.
QString childFilter(const QString &parent, const QString &name, bool folder) {
    return QStringLiteral("name = '%1' and '%2' in parents and trashed = false and mimeType %3 '%4'")
        .arg(escapeQuery(name), escapeQuery(parent), folder ? QStringLiteral("=") : QStringLiteral("!="),
             QLatin1String(kFolderType));
}

QString folderFilter(const QString &parent) {
    return QStringLiteral("'%1' in parents and trashed = false and mimeType = '%2'")
        .arg(escapeQuery(parent), QLatin1String(kFolderType));
}

// The checksums and appProperties are asked for here because `verify` reads them straight from
// this entry when it finds a file by path, without a second request.
Query childQuery(const DriveState &s, const QString &filter) {
    Query query{{QStringLiteral("q"), filter},
                {QStringLiteral("fields"), QStringLiteral("files(id,name,size,md5Checksum,sha256Checksum,appProperties)")},
                {QStringLiteral("pageSize"), QStringLiteral("10")}};
    return query + listingScope(s);
}

Query folderListQuery(const DriveState &s, const QString &filter) {
    Query query{{QStringLiteral("q"), filter},
                {QStringLiteral("fields"), QStringLiteral("files(id,name)")},
                {QStringLiteral("orderBy"), QStringLiteral("name")},
                {QStringLiteral("pageSize"), QStringLiteral("200")}};
    return query + listingScope(s);
}

Query folderCreateQuery(const DriveState &s) {
    return Query{{QStringLiteral("fields"), QStringLiteral("id")}} + allDrivesFlag(s);
}

Query metadataQuery(const DriveState &s) {
    return Query{{QStringLiteral("fields"), QStringLiteral("id,size,md5Checksum,sha256Checksum,appProperties")}} +
           allDrivesFlag(s);
}

Query quotaQuery() { return Query{{QStringLiteral("fields"), QStringLiteral("storageQuota")}}; }

Query drivesQuery() {
    return Query{{QStringLiteral("pageSize"), QStringLiteral("100")}, {QStringLiteral("fields"), QStringLiteral("drives(id,name)")}};
}

QByteArray folderBody(const QString &name, const QString &parent) {
    Json body = Json::object();
    body["name"] = json::text(name);
    body["mimeType"] = kFolderType;
    body["parents"] = Json::array({json::text(parent)});
    return QByteArray::fromStdString(body.dump());
}

HttpHeaders jsonType() { return {{"Content-Type", "application/json"}}; }

// The first entry of "files", when it is an object.
std::optional<Json> firstFile(const Json &answer) {
    const Json *files = json::find(answer, "files");
    if (!files || !files->is_array() || files->empty() || !files->front().is_object())
        return std::nullopt;
    return files->front();
}

// An empty path gives the base alone, which is how `test` reaches the destination folder. Base
// "Photos" with "2024//05" gives "Photos", "2024", "05".
QStringList folderSegments(const QStringList &base, const QString &path) {
    return base + path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Throws on a missing or empty id, because it would otherwise be cached and used as the parent of
// the next lookup.
QString requiredId(const Json &answer) {
    const std::optional<QString> id = jsonfield::text(answer, "id");
    if (!id || id->isEmpty())
        throw FormatError(QStringLiteral("Drive answered without an id"), QString::fromStdString(answer.dump()));
    return *id;
}

// Does not look for an existing folder; `folderId` does that first and holds `folderLock`
// meanwhile. The request keeps the default `Repeat`, since a server error can follow a creation
// that did happen, and sending again would then make a second folder of the same name.
QCoro::Task<QString> createFolder(State s, QString parent, QString name) {
    const QUrl url = withQuery(s->apiBase, QStringLiteral("/drive/v3/files"), folderCreateQuery(*s));
    QCoro::Task<HttpResponse> making = apiRequest(s, "POST", url, jsonType(), HttpBody::bytes(folderBody(name, parent)));
    const HttpResponse response = co_await making;
    const QString id = requiredId(answerObject(response));
    co_return id;
}

// `used` is the token that drew the 401. Under the lock a caller finds one of three things: a
// newer token, which it takes; a recorded refusal of this same token, which it shares; or neither,
// in which case it asks for a renewal itself. Ten uploads failing together thus cost one renewal.
QCoro::Task<QString> renewedToken(State s, QString used) {
    AsyncMutex::LockAwaiter locking = s->refreshLock.lock();
    AsyncMutex::Guard guard = co_await locking;
    // Checked after the lock is held, because a close may have cleared the token while this caller
    // waited its turn.
    if (!s->accessToken)
        throw notConnected();
    if (*s->accessToken != used) {
        // Renewed by another caller while this one waited.
        const QString current = *s->accessToken;
        co_return current;
    }
    // The refusal holds until the next successful connect or a close clears it, so a revoked
    // sign-in is not asked about again for each waiting request.
    if (s->refusal && s->refusedToken == used)
        std::rethrow_exception(s->refusal);
    const quint64 generation = s->generation;
    try {
        QCoro::Task<QString> asking = s->oauth.accessToken(s->target.password());
        const QString fresh = co_await asking;
        // After a close during the request, storing the token would make the transport look
        // connected again. The caller still receives it, but the state stays as close left it.
        if (generation == s->generation)
            s->accessToken = fresh;
        Log::i(kTag, QStringLiteral("access renewed"));
        co_return fresh;
    } catch (...) {
        // A failure from before a close or a new connect must not be recorded against the state
        // that followed it.
        if (generation == s->generation) {
            s->refusedToken = used;
            s->refusal = std::current_exception();
        }
        throw;
    }
}

// Not in the coroutines: GCC 12 mishandles some temporaries there.
VerifyResult checksumResult(const QString &local, const QString &found, std::optional<qint64> size,
                            const VerifyInput &input) {
    // The hash and the size both have to agree; the hash Drive reported is handed back in either
    // case.
    return VerifyResult{local == found && size == input.size, VerifyMethod::providerHash, found};
}

// Answers only when there is a difference. A missing or equal "blake3" property gives none, so
// `verify` goes on to Drive's own checksums: the property was written by a client and does not
// prove what Drive stored.
std::optional<VerifyResult> storedDigestMismatch(const Json &file, const VerifyInput &input) {
    const Json *properties = json::find(file, "appProperties");
    if (!properties || !properties->is_object())
        return std::nullopt;
    const std::optional<QString> stored = jsonfield::text(*properties, "blake3");
    if (!stored || *stored == input.digest.hex())
        return std::nullopt;
    return VerifyResult{false, VerifyMethod::providerHash, *stored};
}

QString testAnswer(const TransferTarget &target, const QStringList &base, std::optional<qint64> free) {
    QString text = QStringLiteral("Connected as %1. Writing to %2").arg(target.username(), base.join(QLatin1Char('/')));
    // Divides by 2^30, so 16106127360 bytes print as "15.0 GB free". Without a known amount the
    // sentence ends after the folder.
    if (free)
        text += QStringLiteral(" · %1 GB free").arg(double(*free) / 1073741824.0, 0, 'f', 1);
    return text;
}

QList<SharedDrive> drivesOf(const Json &answer) {
    QList<SharedDrive> out;
    const Json *drives = json::find(answer, "drives");
    if (!drives || !drives->is_array())
        return out;
    // An entry without an id or a name stays in the list with empty text, unlike in `namesOf`,
    // which leaves out entries without a name.
    for (const Json &entry : *drives)
        out.append(SharedDrive{jsonfield::text(entry, "id").value_or(QString()), jsonfield::text(entry, "name").value_or(QString())});
    return out;
}

QStringList namesOf(const Json &answer) {
    QStringList out;
    const Json *files = json::find(answer, "files");
    if (!files || !files->is_array())
        return out;
    for (const Json &entry : *files) {
        if (const std::optional<QString> name = jsonfield::text(entry, "name"))
            out.append(*name);
    }
    return out;
}

} // namespace

// Members are initialised in the order the struct declares them, so `target` is complete before
// `base` and `sharedDrive` read it. They must read the member and not `target_`, which has been
// moved from by then. Moving their declarations above `target` would break this.
DriveState::DriveState(TransferTarget target_, QUrl apiBase_, QUrl tokenEndpoint, DriveOptions options)
    : target(std::move(target_)), apiBase(std::move(apiBase_)), base(baseSegments(target.basePath())),
      sharedDrive(sharedDriveOf(target)), chunkSize(options.chunkSize), client(clientOptions()),
      oauth(std::move(tokenEndpoint)),
      waits(std::make_shared<ServiceWaits>(options.clock ? *options.clock : Clock::system())) {}

QString rootId(const DriveState &s) { return s.sharedDrive.value_or(QStringLiteral("root")); }

// For a shared drive, Drive leaves its items out of a listing unless both flags are set, and
// `corpora` = drive needs the `driveId` beside it.
QList<std::pair<QString, QString>> listingScope(const DriveState &s) {
    if (!s.sharedDrive)
        return {{QStringLiteral("spaces"), QStringLiteral("drive")}};
    return {{QStringLiteral("supportsAllDrives"), QStringLiteral("true")},
            {QStringLiteral("includeItemsFromAllDrives"), QStringLiteral("true")},
            {QStringLiteral("corpora"), QStringLiteral("drive")},
            {QStringLiteral("driveId"), *s.sharedDrive}};
}

QList<std::pair<QString, QString>> allDrivesFlag(const DriveState &s) {
    if (!s.sharedDrive)
        return {};
    return {{QStringLiteral("supportsAllDrives"), QStringLiteral("true")}};
}

namespace {

// Sends at most twice. A second 401 goes back to the caller as an ordinary answer, so a token that
// is refused even when fresh cannot cause a loop.
QCoro::Task<HttpResponse> withToken(State s, QByteArray method, QUrl url, HttpHeaders headers, HttpBody body) {
    if (!s->accessToken)
        throw notConnected();
    // A copy, because the state's token may be replaced or cleared during the send. `renewedToken`
    // compares against this copy to learn whether someone else has renewed it already.
    const QString used = *s->accessToken;
    QCoro::Task<HttpResponse> sending = s->client.send(method, url, withBearer(headers, used), body);
    HttpResponse response = co_await sending;
    if (response.status != 401)
        co_return response;
    QCoro::Task<QString> renewing = renewedToken(s, used);
    const QString fresh = co_await renewing;
    QCoro::Task<HttpResponse> resending = s->client.send(method, url, withBearer(headers, fresh), body);
    HttpResponse again = co_await resending;
    co_return again;
}

} // namespace

QCoro::Task<HttpResponse> apiRequest(State s, QByteArray method, QUrl url, HttpHeaders headers, HttpBody body,
                                     Repeat repeat) {
    CallWaits waits(s->waits, kTag);
    // Each round goes through `withToken` again and so uses the token current at that time. If a
    // close came in between, it throws instead of sending. `CallWaits` counts for this one call,
    // so a busy answer to one request does not use up the waits of another.
    for (;;) {
        QCoro::Task<HttpResponse> sending = withToken(s, method, url, headers, body);
        HttpResponse response = co_await sending;
        const std::optional<QString> busy = notNow(response, repeat == Repeat::afterServerErrorsToo);
        if (!busy)
            co_return response;
        // Throws when close cuts the wait short; false means the bound is reached, and then the
        // busy answer becomes the error.
        QCoro::Task<bool> waiting = waits.after(response, url.toString());
        const bool waited = co_await waiting;
        if (!waited)
            throw DriveError(waits.giveUp(*busy), response.status);
    }
}

// Drive allows several items of one name in a folder, so this takes the first one listed. An error
// status throws and is never reported as "none".
QCoro::Task<std::optional<Json>> findChild(State s, QString parent, QString name, bool folder) {
    const QUrl url =
        withQuery(s->apiBase, QStringLiteral("/drive/v3/files"), childQuery(*s, childFilter(parent, name, folder)));
    QCoro::Task<HttpResponse> asking = apiRequest(s, "GET", url, HttpHeaders(), HttpBody());
    const HttpResponse response = co_await asking;
    std::optional<Json> found = firstFile(answerObject(response));
    co_return found;
}

QCoro::Task<std::optional<QString>> folderId(State s, QString path, bool create) {
    // Declared outside the `if` so that the lock lasts until the coroutine ends. Two uploads into
    // a new folder "2024" would otherwise both find it missing and both create it. Lookups that
    // create nothing take no lock and do not queue behind a slow creation.
    AsyncMutex::Guard guard;
    if (create) {
        AsyncMutex::LockAwaiter locking = s->folderLock.lock();
        guard = co_await locking;
    }
    // Read after the wait for the lock, so a close during that wait does not keep this walk's ids
    // out of the cache.
    const quint64 generation = s->generation;
    const QStringList segments = folderSegments(s->base, path);
    QString parent = rootId(*s);
    // Grows with each step to form the cache key. With base "Murnavelle" and path "2024/05" the
    // keys are "Murnavelle", "Murnavelle/2024" and "Murnavelle/2024/05", so a later upload to
    // "2024/06" asks Drive about its last folder alone.
    QString key;
    for (const QString &segment : segments) {
        if (!key.isEmpty())
            key += QLatin1Char('/');
        key += segment;
        // The iterator is used up before the next co_await; another operation may insert into or
        // clear the hash during one, which would invalidate it.
        const auto cached = s->folderIds.constFind(key);
        if (cached != s->folderIds.constEnd()) {
            parent = cached.value();
            continue;
        }
        QCoro::Task<std::optional<Json>> finding = findChild(s, parent, segment, true);
        const std::optional<Json> found = co_await finding;
        QString id;
        if (found)
            id = requiredId(*found);
        else if (!create)
            co_return std::nullopt;
        else {
            QCoro::Task<QString> making = createFolder(s, parent, segment);
            id = co_await making;
        }
        // A walk that began before a close must not refill the cache that close emptied. The id
        // still serves the rest of this walk. Missing folders are not cached, so a lookup asks
        // again each time.
        if (generation == s->generation)
            s->folderIds.insert(key, id);
        parent = id;
    }
    co_return parent;
}

// Never creates folders: a missing parent already means that the file is missing. A path without
// "/" is looked for in the destination folder itself.
QCoro::Task<std::optional<Json>> fileAt(State s, QString path) {
    const std::pair<QString, QString> parts = splitPath(path);
    QCoro::Task<std::optional<QString>> looking = folderId(s, parts.first, false);
    const std::optional<QString> parent = co_await looking;
    if (!parent)
        co_return std::nullopt;
    QCoro::Task<std::optional<Json>> finding = findChild(s, *parent, parts.second, false);
    std::optional<Json> found = co_await finding;
    co_return found;
}

} // namespace drive

using namespace drive;

QUrl DriveTransport::defaultApiBase() { return QUrl(QStringLiteral("https://www.googleapis.com")); }

// The base class is initialised first and gets `target` as it is; only then is it moved into the
// state. Moving it in the first initialiser would leave the state an emptied target.
DriveTransport::DriveTransport(TransferTarget target, QUrl apiBase, QUrl tokenEndpoint, DriveOptions options)
    : Transport(target), m_state(std::make_shared<DriveState>(std::move(target), std::move(apiBase),
                                                              std::move(tokenEndpoint), options)) {}

// Operations still running keep the state alive through their own references, so its destructor
// cannot be relied on to stop them. Requests and waits are ended here instead.
DriveTransport::~DriveTransport() {
    m_state->client.close();
    m_state->oauth.abortAll();
    m_state->waits->cancelAll();
}

bool DriveTransport::fullAccess() const { return target().endpoint() == QLatin1String("drive"); }

QCoro::Task<Result<void>> DriveTransport::connect() {
    const State s = m_state;
    if (s->target.secretsUnavailable())
        co_return Err{unreadableSecretMessage()};
    if (s->target.password().isEmpty())
        co_return Err{QStringLiteral("Sign in to Google in this destination’s settings first.")};
    // Raised before the request, so that of two overlapping connects only the later one stores its
    // token, and a close during the request leaves none stored.
    const quint64 generation = ++s->generation;
    try {
        QCoro::Task<QString> asking = s->oauth.accessToken(s->target.password());
        const QString token = co_await asking;
        if (generation == s->generation) {
            s->accessToken = token;
            // An earlier refusal no longer counts after a successful sign-in; kept, it would fail
            // a renewal without asking if the same token came back.
            s->refusedToken.reset();
            s->refusal = nullptr;
        }
    } catch (const std::exception &e) {
        co_return Err{QString::fromUtf8(e.what()), std::current_exception()};
    }
    co_return Ok{};
}

QCoro::Task<Result<QString>> DriveTransport::test() {
    const State s = m_state;
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    try {
        QCoro::Task<std::optional<qint64>> measuring = freeSpace();
        const std::optional<qint64> free = co_await measuring;
        // Creates the destination folder if it is missing, so a passing test has shown that the
        // folder can be reached or made. The id is not needed here, but it stays cached for the
        // uploads that follow.
        QCoro::Task<std::optional<QString>> making = folderId(s, QString(), true);
        co_await making;
        co_return Ok{testAnswer(s->target, s->base, free)};
    } catch (const std::exception &e) {
        co_return Err{QStringLiteral("Google Drive request failed: ") + QString::fromUtf8(e.what()),
                      std::current_exception()};
    }
}

// False also covers a transport that is not connected, an invalid path and a failed lookup.
// Callers can rely on true, but false does not prove that the name is free.
QCoro::Task<bool> DriveTransport::exists(QString path) {
    const State s = m_state;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!s->accessToken || !checked || checked->isEmpty())
        co_return false;
    try {
        QCoro::Task<std::optional<Json>> finding = fileAt(s, *checked);
        const std::optional<Json> found = co_await finding;
        co_return found.has_value();
    } catch (const std::exception &e) {
        Log::d(kTag, QStringLiteral("could not look for %1: %2").arg(*checked, QString::fromUtf8(e.what())));
    }
    co_return false;
}

// Refuses a missing connection or a bad path before any request goes out. The checked path is
// passed separately, and `uploadFile` works with that one.
QCoro::Task<Result<QString>> DriveTransport::upload(UploadRequest request, ProgressCallback onProgress) {
    const State s = m_state;
    if (!s->accessToken)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(request.path);
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("Google Drive upload failed: invalid path %1").arg(printablePath(request.path))};
    QCoro::Task<Result<QString>> sending = uploadFile(s, std::move(request), *checked, std::move(onProgress));
    Result<QString> sent = co_await sending;
    co_return sent;
}

QCoro::Task<std::optional<VerifyResult>> DriveTransport::verify(QString path, QString remote, VerifyInput input) {
    const State s = m_state;
    if (!s->accessToken)
        co_return std::nullopt;
    std::optional<Json> file;
    // `remote` is taken for a Drive id when it is not empty, has no "/" and differs from `path`.
    // For path "2024/a.jpg", a remote "abc123" is fetched by id, while "2024/a.jpg" is looked up
    // by name. The id finds the very file that was uploaded, even if another has the same name.
    if (!remote.isEmpty() && !remote.contains(QLatin1Char('/')) && remote != path) {
        const QUrl url = withQuery(s->apiBase, QStringLiteral("/drive/v3/files/") + remote, metadataQuery(*s));
        QCoro::Task<HttpResponse> asking = apiRequest(s, "GET", url, HttpHeaders(), HttpBody());
        const HttpResponse response = co_await asking;
        // A 404 means the file is gone, which is a result to report. Other refusals throw in
        // `answerObject`, since they say nothing about the file.
        if (response.status != 404)
            file = answerObject(response);
    } else {
        const std::optional<QString> checked = checkRemotePath(path);
        if (!checked || checked->isEmpty())
            throw FormatError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path);
        QCoro::Task<std::optional<Json>> finding = fileAt(s, *checked);
        file = co_await finding;
    }
    if (!file)
        co_return verifySize(std::nullopt, input);
    const std::optional<qint64> size = jsonfield::wholeNumber(*file, "size");
    // Comes first because a different stored digest settles the matter without reading the local
    // file. It applies to size-only checks too.
    if (const std::optional<VerifyResult> differs = storedDigestMismatch(*file, input))
        co_return differs;
    const std::optional<QString> sha256 = jsonfield::text(*file, "sha256Checksum");
    const std::optional<QString> md5 = jsonfield::text(*file, "md5Checksum");
    // Comparing hashes needs the local file to be there still; without it, or without a checksum
    // from Drive, the size alone decides. SHA-256 is preferred where Drive gives both.
    if (!input.sizeOnly && (sha256 || md5) && input.localFile && QFileInfo(*input.localFile).isFile()) {
        FileDigest digest = FileDigest::md5;
        QString found;
        if (sha256) {
            digest = FileDigest::sha256;
            found = *sha256;
        } else {
            found = *md5;
        }
        QCoro::Task<QString> hashing = fileDigestHex(*input.localFile, digest);
        const QString local = co_await hashing;
        co_return checksumResult(local, found, size, input);
    }
    co_return verifySize(size, input);
}

// None means "not known", not "full". The quota belongs to the signed-in user and says nothing
// about a shared drive, so there it is not asked for.
QCoro::Task<std::optional<qint64>> DriveTransport::freeSpace() {
    const State s = m_state;
    if (!s->accessToken || s->sharedDrive)
        co_return std::nullopt;
    const QUrl url = withQuery(s->apiBase, QStringLiteral("/drive/v3/about"), quotaQuery());
    QCoro::Task<HttpResponse> asking = apiRequest(s, "GET", url, HttpHeaders(), HttpBody());
    const HttpResponse response = co_await asking;
    const Json answer = answerObject(response);
    const Json *quota = json::find(answer, "storageQuota");
    if (!quota || !quota->is_object())
        co_return std::nullopt;
    const std::optional<qint64> limit = jsonfield::wholeNumber(*quota, "limit");
    // Drive leaves out `limit` for accounts with unlimited storage.
    if (!limit)
        co_return std::nullopt;
    const qint64 usage = jsonfield::wholeNumber(*quota, "usage").value_or(0);
    // Usage can exceed the limit, for instance after a plan was reduced: a limit of 15 with 16
    // used gives 0 and not -1.
    co_return std::max<qint64>(0, *limit - usage);
}

// Goes straight to the client, without the access token, since the session address is enough to
// name the upload. It therefore does not depend on `connect`. Failing is harmless to the caller: a
// token of another form is ignored, an exception is logged, and the answer's status is not looked
// at.
QCoro::Task<> DriveTransport::abandon(QString resumeToken) {
    const State s = m_state;
    const std::optional<DriveSession> session = DriveSession::fromToken(resumeToken);
    if (!session)
        co_return;
    try {
        QCoro::Task<HttpResponse> dropping = s->client.send("DELETE", QUrl(session->uri, QUrl::StrictMode));
        co_await dropping;
    } catch (const std::exception &e) {
        Log::d(kTag, QStringLiteral("could not drop an unfinished upload: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> DriveTransport::close() {
    const State s = m_state;
    // The state is cleared before anything is aborted, so an operation that wakes up from the
    // abort finds no token and an old generation. It can then neither send again nor store what it
    // had learned.
    ++s->generation;
    s->accessToken.reset();
    s->folderIds.clear();
    s->refusedToken.reset();
    s->refusal = nullptr;
    // The engine cancels by closing: uploads in flight or waiting end now, their sessions stay.
    s->client.abortAll();
    s->oauth.abortAll();
    s->waits->cancelAll();
    co_return;
}

// Reads one page of at most 100 drives. Refusals and a missing connection reach the caller as
// exceptions here and in `folders`, not as an Err.
QCoro::Task<QList<SharedDrive>> DriveTransport::sharedDrives() {
    const State s = m_state;
    const QUrl url = withQuery(s->apiBase, QStringLiteral("/drive/v3/drives"), drivesQuery());
    QCoro::Task<HttpResponse> asking = apiRequest(s, "GET", url, HttpHeaders(), HttpBody());
    const HttpResponse response = co_await asking;
    const QList<SharedDrive> drives = drivesOf(answerObject(response));
    co_return drives;
}

// Starts at the root of the drive and not at the base folder, unlike `folderId`, and leaves the id
// cache alone. A path that does not exist gives an empty list, the same as a folder without
// subfolders.
QCoro::Task<QStringList> DriveTransport::folders(QString path) {
    const State s = m_state;
    QString parent = rootId(*s);
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        QCoro::Task<std::optional<Json>> finding = findChild(s, parent, segment, true);
        const std::optional<Json> found = co_await finding;
        if (!found)
            co_return QStringList();
        parent = requiredId(*found);
    }
    const QUrl url = withQuery(s->apiBase, QStringLiteral("/drive/v3/files"), folderListQuery(*s, folderFilter(parent)));
    QCoro::Task<HttpResponse> asking = apiRequest(s, "GET", url, HttpHeaders(), HttpBody());
    const HttpResponse response = co_await asking;
    const QStringList names = namesOf(answerObject(response));
    co_return names;
}

} // namespace mv
