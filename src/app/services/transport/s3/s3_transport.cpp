/*
 * Stores files as objects in an S3 bucket and checks the stored copies. connect checks the
 * settings and builds the client that the other calls need; without one they answer an error,
 * false or nothing. upload picks a single PUT or the multipart path by file size, verify weighs
 * the stored digest, the ETag and the length against the local file, and abandon gives up an
 * upload known by its resume token. The calls hold their own reference to the client, so close can
 * cut requests while they are suspended.
 */
#include "app/services/transport/s3/s3_transport.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/data/models/json.h"
#include "app/services/transport/http/file_range_device.h"
#include "app/services/transport/http/unreadable_secret.h"
#include "app/services/transport/remote_path.h"
#include "app/services/transport/s3/s3_client.h"
#include "app/services/transport/s3/s3_digests.h"
#include "app/services/transport/s3/s3_error.h"
#include "app/services/transport/s3/s3_multipart.h"
#include "app/services/transport/s3/s3_resume.h"

#include <QFileInfo>

namespace mv {
namespace {

const QString kS3TransportTag = QStringLiteral("s3");
const QString kProbe = QStringLiteral(".murnavelle-probe");
constexpr qint64 kMaxParts = 10000;

QString describeS3Failure(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Built outside the coroutines: GCC 12 mishandles braced lists inside them.
S3Call headCall(std::optional<QString> key) {
    S3Call call;
    call.method = "HEAD";
    // Without a key the call asks about the bucket itself, as test() does.
    call.key = std::move(key);
    return call;
}

// A GET and not a HEAD, because an answer to HEAD has no body and test() needs the error code in
// it. The range limits the download to one byte should the object exist.
S3Call probeCall(const QString &key) {
    S3Call call;
    call.method = "GET";
    call.key = key;
    call.headers = {{"Range", "bytes=0-0"}};
    return call;
}

S3Call putCall(const QString &key, const UploadRequest &request, qint64 total) {
    S3Call call;
    call.method = "PUT";
    call.key = key;
    s3::addObjectMeta(call, request);
    call.body = HttpBody::fileRange(request.file, 0, total);
    return call;
}

// The uploadId query makes this an abort of the unfinished upload; a DELETE on the key without it
// would delete the stored object.
S3Call abortCall(const S3MultipartState &state) {
    S3Call call;
    call.method = "DELETE";
    call.key = state.key;
    call.query = {{QStringLiteral("uploadId"), state.uploadId}};
    return call;
}

// None when the header is missing, not a number or negative, so verify never takes an unknown
// length for zero.
std::optional<qint64> contentLength(const HttpResponse &response) {
    const QByteArray text = response.header("content-length").trimmed();
    bool ok = false;
    const qint64 length = text.toLongLong(&ok);
    if (!ok || length < 0)
        return std::nullopt;
    return length;
}

// The ETag the local copy must have to match `etag`: a multipart one when the
// stored ETag has a "-", the file's MD5 otherwise; none when the file is not there.
std::optional<QString> expectedEtag(const QString &file, const QString &etag, qint64 partSize) {
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    if (etag.contains(QLatin1Char('-')))
        return s3::multipartEtag(file, partSize);
    return QString::fromLatin1(s3::fileMd5Hex(file));
}

VerifyResult providerHashResult(bool ok, const QString &found) { return VerifyResult{ok, VerifyMethod::providerHash, found}; }

} // namespace

S3Transport::S3Transport(TransferTarget target, S3Options options)
    : Transport(std::move(target)), m_options(std::move(options)) {}

// Suspended calls hold the client too, so letting go of the member would not end their requests;
// closing it does.
S3Transport::~S3Transport() {
    if (m_client)
        m_client->close();
}

// Starting at 16 MiB, 10,000 parts cover 156.25 GiB; a 200 GiB file therefore takes one more step,
// to 32 MiB. `smallest` must be above zero, or the loop would not end for a file with content.
// upload and verify both derive the part size here and must get the same result.
qint64 S3Transport::partSizeFor(qint64 size, qint64 smallest) {
    qint64 partSize = smallest;
    while (partSize * kMaxParts < size)
        partSize += smallest;
    return partSize;
}

QString S3Transport::objectKey(const QString &basePath, const QString &path) {
    return underBasePath(basePath, path);
}

QString S3Transport::iamPolicy(const QString &bucket) {
    Json statement = Json::object();
    statement["Sid"] = "MurnavelleWrite";
    statement["Effect"] = "Allow";
    // GetObject is also what S3 asks for when HEAD is sent for an object, as exists and verify do.
    // The resource below names the objects and not the bucket, so a key with just this policy gets
    // 403 for the bucket check in test().
    statement["Action"] = Json::array({"s3:PutObject", "s3:AbortMultipartUpload", "s3:ListMultipartUploadParts",
                                       "s3:GetObject"});
    const QString name = bucket.isEmpty() ? QStringLiteral("<bucket>") : bucket;
    statement["Resource"] = (QStringLiteral("arn:aws:s3:::") + name + QStringLiteral("/*")).toStdString();
    Json policy = Json::object();
    policy["Version"] = "2012-10-17";
    policy["Statement"] = Json::array({statement});
    return QString::fromStdString(policy.dump(2));
}

QCoro::Task<Result<void>> S3Transport::connect() {
    if (target().secretsUnavailable())
        co_return Err{unreadableSecretMessage()};
    QString why;
    const std::optional<S3Endpoint> endpoint = S3Endpoint::parse(target().endpoint(), &why);
    if (!endpoint)
        co_return Err{QStringLiteral("S3 setup failed: ") + why};
    const QString region = target().region().trimmed();
    // The name is checked for AWS alone, since other services may call their regions what they
    // like. An empty region passes here for either kind.
    if (endpoint->isAws() && !region.isEmpty() && !isRegionName(region))
        co_return Err{QStringLiteral("S3 setup failed: “%1” is not a region name").arg(region)};
    if (target().bucket().trimmed().isEmpty())
        co_return Err{QStringLiteral("S3 setup failed: no bucket is set")};
    S3Config config;
    config.accessKeyId = target().username();
    config.secretKey = target().password();
    config.bucket = target().bucket().trimmed();
    config.region = region;
    config.endpoint = *endpoint;
    HttpClientOptions options;
    options.connectTimeout = std::chrono::seconds(20);
    options.idleTimeout = std::chrono::seconds(60);
    options.extraCaCertificates = m_options.extraCaCertificates;
    const Clock &clock = m_options.clock ? *m_options.clock : Clock::system();
    // A second connect() cuts the requests of the earlier client, which running calls may still
    // hold.
    if (m_client)
        m_client->close();
    m_client = std::make_shared<S3Client>(std::move(config), clock, std::move(options));
    co_return Ok{};
}

// Once connected, this replaces the client of an earlier connect() and closes its own at the end,
// so other calls need a new connect() afterwards.
QCoro::Task<Result<QString>> S3Transport::test() {
    QCoro::Task<Result<void>> connecting = connect();
    const Result<void> connected = co_await connecting;
    if (connected.isErr())
        co_return Err{connected.message(), connected.cause()};
    const auto client = m_client;
    const QString bucket = client->bucket();
    // The verdict is kept here instead of being returned at once, so that the closing at the end
    // runs on every path after connecting.
    std::optional<Result<QString>> answer;
    bool forbidden = false;
    try {
        QCoro::Task<HttpResponse> asking = client->send(headCall(std::nullopt));
        const HttpResponse response = co_await asking;
        const QString host = client->endpointHost();
        if (response.isSuccess()) {
            answer = Ok{QStringLiteral("Connected to %1 at %2").arg(bucket, host)};
        } else if (response.status == 404) {
            answer = Err{QStringLiteral("Bucket “%1” was not found at %2").arg(bucket, host)};
        } else if (response.status == 403) {
            // Only noted here: the probe runs outside this try block, so that its failures get the
            // message about refused credentials.
            forbidden = true;
        } else {
            // No answer is set on this path, so the dereference at the end relies on checkS3
            // throwing for the status that got here.
            checkS3(response, QStringLiteral("check"), client->describe(std::nullopt));
        }
    } catch (const std::exception &e) {
        answer = Err{QStringLiteral("S3 request failed: ") + describeS3Failure(e), std::current_exception()};
    }
    if (forbidden) {
        // A key that may only write cannot look at the bucket: an object that is
        // missing, or whose reading is denied, still shows the key is a real one.
        const QString key = objectKey(target().basePath(), kProbe);
        try {
            QCoro::Task<HttpResponse> probing = client->send(probeCall(key));
            const HttpResponse response = co_await probing;
            const QString code = s3ErrorCode(response.body);
            // A 403 counts as success only with the code AccessDenied, which means the key was
            // recognized but lacks the right. One with another code, such as
            // SignatureDoesNotMatch, goes to checkS3.
            if (response.isSuccess() || response.status == 404 ||
                (response.status == 403 && code == QLatin1String("AccessDenied")))
                answer = Ok{QStringLiteral("Connected to %1 (write-only key)").arg(bucket)};
            else
                checkS3(response, QStringLiteral("check"), client->describe(key));
        } catch (const std::exception &e) {
            answer = Err{QStringLiteral("S3 refused the credentials: ") + describeS3Failure(e), std::current_exception()};
        }
    }
    QCoro::Task<> closing = close();
    co_await closing;
    co_return *answer;
}

// False also covers a missing connection, an invalid path, a refusal and a network failure, so it
// does not prove that the object is absent.
QCoro::Task<bool> S3Transport::exists(QString path) {
    const auto client = m_client;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!client || !checked || checked->isEmpty())
        co_return false;
    try {
        QCoro::Task<HttpResponse> asking = client->send(headCall(objectKey(target().basePath(), *checked)));
        const HttpResponse response = co_await asking;
        co_return response.isSuccess();
    } catch (const std::exception &) {
    }
    co_return false;
}

QCoro::Task<Result<QString>> S3Transport::upload(UploadRequest request, ProgressCallback onProgress) {
    // close() may empty m_client while this coroutine is suspended; the local pointer keeps the
    // client alive for the code after each co_await.
    const auto client = m_client;
    if (!client)
        co_return Err{QStringLiteral("Not connected")};
    const std::optional<QString> checked = checkRemotePath(request.path);
    if (!checked || checked->isEmpty())
        co_return Err{QStringLiteral("S3 upload failed: invalid path %1").arg(printablePath(request.path))};
    const QString key = objectKey(target().basePath(), *checked);
    try {
        const qint64 total = sendableFileSize(request.file);
        if (total >= m_options.multipartThreshold) {
            // The options travel with the upload, and the part size actually used is worked out
            // from smallestPart and the total.
            s3::MultipartUpload upload;
            upload.client = client;
            upload.request = request;
            upload.key = key;
            upload.total = total;
            upload.smallestPart = m_options.partSize;
            upload.parallelParts = m_options.parallelParts;
            upload.onProgress = onProgress;
            QCoro::Task<> sending = s3::sendMultipart(std::move(upload));
            co_await sending;
        } else {
            S3Call call = putCall(key, request, total);
            // The request's own total is ignored in favour of the file size, the same total the
            // multipart path reports.
            if (onProgress)
                call.onUploadProgress = [onProgress, total](qint64 sent, qint64) { onProgress(sent, total); };
            QCoro::Task<HttpResponse> sending = client->send(std::move(call));
            const HttpResponse response = co_await sending;
            checkS3(response, QStringLiteral("upload"), client->describe(key));
        }
    } catch (const std::exception &e) {
        co_return Err{QStringLiteral("S3 upload failed: ") + describeS3Failure(e), std::current_exception()};
    }
    Log::d(kS3TransportTag, QStringLiteral("uploaded s3://%1/%2").arg(client->bucket(), key));
    co_return Ok{client->bucket() + QLatin1Char('/') + key};
}

// Looks for the strongest evidence available: a differing stored digest fails at once, then the
// ETag decides if a local file can be hashed, and otherwise the size does. Unlike upload, it lets
// failures out as exceptions.
QCoro::Task<std::optional<VerifyResult>> S3Transport::verify(QString path, QString, VerifyInput input) {
    const auto client = m_client;
    if (!client)
        co_return std::nullopt;
    const std::optional<QString> checked = checkRemotePath(path);
    if (!checked || checked->isEmpty())
        throw FormatError(QStringLiteral("Invalid path %1").arg(printablePath(path)), path);
    const QString key = objectKey(target().basePath(), *checked);
    QCoro::Task<HttpResponse> asking = client->send(headCall(key));
    const HttpResponse response = co_await asking;
    // The key may write but not read, which says nothing about the copy, so there is no verdict
    // rather than a failed one.
    if (response.status == 403)
        co_return std::nullopt;
    if (response.status == 404)
        co_return verifySize(std::nullopt, input);
    checkS3(response, QStringLiteral("check"), client->describe(key));

    QString etag = QString::fromLatin1(response.header("etag"));
    etag.remove(QLatin1Char('"'));
    // The quotes are gone and the case is levelled because the comparison below is an exact one
    // against a locally computed value.
    etag = etag.toLower();
    const std::optional<qint64> length = contentLength(response);
    const QString stored = QString::fromLatin1(response.header("x-amz-meta-blake3")).trimmed();
    // A difference is final, but a match does not end the check: the digest is metadata sent along
    // by the uploader and does not show which bytes arrived.
    if (!stored.isEmpty() && stored.compare(input.digest.hex(), Qt::CaseInsensitive) != 0)
        co_return providerHashResult(false, stored);
    if (!input.sizeOnly && !etag.isEmpty() && input.localFile) {
        // A multipart ETag depends on where the parts were cut, so this must give the size used
        // for the upload. For example, 100 MiB in 16 MiB parts makes 7 parts and an ETag ending in
        // "-7"; another part size would give a different ETag for the same bytes.
        const qint64 partSize = partSizeFor(input.size, m_options.partSize);
        QCoro::Task<std::optional<QString>> hashing =
            runInPool(s3::digestPool(), [file = *input.localFile, etag, partSize] {
                return expectedEtag(file, etag, partSize);
            });
        const std::optional<QString> expected = co_await hashing;
        // None means the local file is not there, and the size check below takes over. With a
        // value, the length has to agree too, and a missing Content-Length counts as a mismatch.
        if (expected)
            co_return providerHashResult(*expected == etag && length == input.size, etag);
    }
    co_return verifySize(length, input);
}

// S3 keeps the parts of an unfinished upload until it is aborted or completed. This is a best
// effort: without a client or a readable token nothing is sent, and a thrown failure is logged and
// not passed on.
QCoro::Task<> S3Transport::abandon(QString resumeToken) {
    const auto client = m_client;
    const std::optional<S3MultipartState> state = S3MultipartState::fromToken(resumeToken);
    if (!client || !state)
        co_return;
    try {
        QCoro::Task<HttpResponse> aborting = client->send(abortCall(*state));
        co_await aborting;
        Log::i(kS3TransportTag, QStringLiteral("aborted the unfinished upload of %1").arg(state->key));
    } catch (const std::exception &e) {
        Log::w(kS3TransportTag, QStringLiteral("abort of %1 failed: %2").arg(state->key, describeS3Failure(e)));
    }
}

QCoro::Task<> S3Transport::close() {
    // The member is emptied before the client is closed, so code that reacts to the cut already
    // finds no client, and a second close() does nothing.
    if (const auto client = std::exchange(m_client, nullptr))
        client->close();
    co_return;
}

} // namespace mv
