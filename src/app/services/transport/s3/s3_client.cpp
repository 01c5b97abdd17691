/*
 * Sends signed S3 requests. send() hashes the body, waits for the region and hands both to
 * signAndSend(), which builds the address, signs it and passes the request to the HttpClient. The
 * region is looked up at most once at a time, under m_regionLock, and then kept in m_region for
 * later calls. The lookup goes straight to signAndSend(): through send() it would need the region
 * it is looking for and wait on the lock it holds.
 */
#include "app/services/transport/s3/s3_client.h"

#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/transport/s3/s3_digests.h"
#include "app/services/transport/s3/sigv4_signer.h"

namespace mv {
namespace {

const QString kS3ClientTag = QStringLiteral("s3");
const QString kDefaultRegion = QStringLiteral("us-east-1");
// Bodies up to this size are hashed where they are sent; larger ones on a worker.
constexpr qsizetype kInlineHashLimit = 64 << 10;

// Built outside the coroutines: GCC 12 mishandles braced lists inside them.
S3Call locationCall() {
    S3Call call;
    call.method = "GET";
    call.query = {{QStringLiteral("location"), QString()}};
    return call;
}

} // namespace

S3Client::S3Client(S3Config config, const Clock &clock, HttpClientOptions options)
    : m_config(std::move(config)), m_clock(clock), m_http(std::move(options)) {
    // Left unset otherwise, which is what makes region() ask the service.
    if (!m_config.region.isEmpty())
        m_region = m_config.region;
}

// Asks nothing: until the region is known, an AWS destination shows the us-east-1 host.
QString S3Client::endpointHost() const { return m_config.endpoint.hostFor(m_region.value_or(kDefaultRegion)); }

QString S3Client::describe(const std::optional<QString> &key) const {
    QString text = QStringLiteral("s3://") + m_config.bucket;
    if (key)
        text += QLatin1Char('/') + *key;
    return text;
}

QCoro::Task<QString> S3Client::region() {
    if (m_region) {
        const QString known = *m_region;
        co_return known;
    }
    // The guard is held across the lookup below, so requests started together wait for one answer
    // instead of each asking.
    auto locking = m_regionLock.lock();
    const AsyncMutex::Guard guard = co_await locking;
    // Tested again because another request may have set the region while this one waited for the
    // lock.
    if (!m_region) {
        // Asked in us-east-1, which answers for buckets of every region. A network
        // failure is thrown and the next request asks again.
        QCoro::Task<HttpResponse> asking = signAndSend(kDefaultRegion, locationCall(), s3::sha256Hex(QByteArrayView()));
        const HttpResponse answer = co_await asking;
        std::optional<QString> found;
        if (answer.isSuccess())
            found = regionFromLocation(answer.body);
        if (!found) {
            Log::i(kS3ClientTag, QStringLiteral("the region of %1 could not be looked up (HTTP %2); using %3")
                             .arg(m_config.bucket)
                             .arg(answer.status)
                             .arg(kDefaultRegion));
            found = kDefaultRegion;
        }
        // The fallback is kept too, so a lookup that was answered without a usable region is not
        // repeated by this client. Only an exception before this line leaves m_region unset.
        m_region = *found;
    }
    const QString resolved = *m_region;
    co_return resolved;
}

QCoro::Task<HttpResponse> S3Client::send(S3Call call) {
    // The signature covers this digest, so the whole body must be hashed before the first byte is
    // sent. A request without a body signs the SHA-256 of no bytes.
    QByteArray payloadHash;
    switch (call.body.kind()) {
    case HttpBody::Kind::None:
        payloadHash = s3::sha256Hex(QByteArrayView());
        break;
    case HttpBody::Kind::Bytes:
        if (call.body.data().size() <= kInlineHashLimit) {
            payloadHash = s3::sha256Hex(call.body.data());
        } else {
            // The worker gets its own QByteArray, which shares the bytes and keeps them alive
            // while it hashes.
            QCoro::Task<QByteArray> hashing =
                runInPool(s3::digestPool(), [data = call.body.data()] { return s3::sha256Hex(data); });
            payloadHash = co_await hashing;
        }
        break;
    case HttpBody::Kind::FileRange: {
        // Path, offset and length are copied into the task, so it does not refer to the call while
        // it runs on the other thread.
        QCoro::Task<QByteArray> hashing =
            runInPool(s3::digestPool(), [path = call.body.path(), offset = call.body.offset(),
                                         length = call.body.length()] {
                return s3::fileRangeSha256Hex(path, offset, length);
            });
        payloadHash = co_await hashing;
        break;
    }
    }
    QCoro::Task<QString> resolving = region();
    const QString signingRegion = co_await resolving;
    QCoro::Task<HttpResponse> sending = signAndSend(signingRegion, std::move(call), std::move(payloadHash));
    HttpResponse response = co_await sending;
    co_return response;
}

QCoro::Task<HttpResponse> S3Client::signAndSend(QString region, S3Call call, QByteArray payloadHash) {
    // The URL gets the canonical form of the same pairs the signer is given. The service rebuilds
    // the signature from what arrives, so another order or escaping on the wire would make it
    // refuse the request.
    const QByteArray query = SigV4Signer::canonicalQuery(call.query);
    const S3Address address = s3Address(m_config.endpoint, region, m_config.bucket, call.key, query);
    SigV4Request request;
    request.method = call.method;
    request.encodedPath = address.encodedPath;
    request.query = call.query;
    // Signature Version 4 signs header names in lower case. The wire copy is written as "Host"
    // below, and the loop there skips this entry so that the header does not go out twice.
    request.headers.append({"host", address.hostHeader});
    request.headers += call.amzHeaders;
    request.payloadHash = std::move(payloadHash);
    // The region is part of what is signed as well as of an AWS host name, so address and signer
    // must be given the same one.
    const SigV4Signer signer(m_config.accessKeyId, m_config.secretKey, region, m_clock);
    const SigV4Signature signature = signer.sign(request);

    HttpHeaders headers;
    headers.append({"Host", address.hostHeader});
    for (const auto &header : request.headers) {
        if (header.first != "host")
            headers.append(header);
    }
    headers.append({"Authorization", signature.authorization});
    // The lengths and digests in the answers are read as sent: nothing compressed.
    headers.append(std::pair<QByteArray, QByteArray>("Accept-Encoding", "identity"));
    // Added after signing, so these can differ without touching the signature. An "x-amz-" header
    // belongs in amzHeaders, since S3 requires those to be signed.
    headers += call.headers;
    HttpRequestOptions options;
    options.onUploadProgress = std::move(call.onUploadProgress);
    options.idleTimeout = call.idleTimeout;
    QCoro::Task<HttpResponse> sending =
        m_http.send(call.method, address.url, std::move(headers), std::move(call.body), std::move(options));
    HttpResponse response = co_await sending;
    co_return response;
}

} // namespace mv
