#pragma once

#include "app/core/async_mutex.h"
#include "app/services/transport/http/http_client.h"
#include "app/services/transport/s3/s3_address.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>

namespace mv {

// What one destination's client needs.
struct S3Config {
    QString accessKeyId;
    QString secretKey;
    QString bucket;
    // Empty: the bucket's region is asked of the service before the first request.
    QString region;
    S3Endpoint endpoint;
};

// One request to the bucket or to an object in it.
struct S3Call {
    QByteArray method;
    std::optional<QString> key; // none: the bucket itself
    QList<std::pair<QString, QString>> query;
    HttpHeaders amzHeaders; // "x-amz-…": signed
    HttpHeaders headers;    // sent, not signed (Content-Type, Range)
    HttpBody body;
    ProgressCallback onUploadProgress;
    // Longer than the client's for an answer the service may think about silently.
    std::optional<std::chrono::milliseconds> idleTimeout;
};

// S3's REST requests on one HttpClient, signed with Signature Version 4: the host,
// the date, the body's SHA-256 and every "x-amz-" header are signed, and the path
// and query go on the wire exactly as signed. Every status is answered; the caller
// reads it. The SHA-256 of a file body is computed on a worker thread.
class S3Client {
public:
    S3Client(S3Config config, const Clock &clock, HttpClientOptions options);

    QCoro::Task<HttpResponse> send(S3Call call);

    const QString &bucket() const { return m_config.bucket; }
    // The endpoint's host, for messages ("s3.eu-west-1.amazonaws.com", "127.0.0.1").
    QString endpointHost() const;
    // "s3://<bucket>/<key>" for error texts.
    QString describe(const std::optional<QString> &key) const;

    // Ends every request in flight ("cancelled") and refuses new ones.
    void close() { m_http.close(); }
    bool isClosed() const { return m_http.isClosed(); }

private:
    QCoro::Task<QString> region();
    QCoro::Task<HttpResponse> signAndSend(QString region, S3Call call, QByteArray payloadHash);

    S3Config m_config;
    const Clock &m_clock;
    HttpClient m_http;
    std::optional<QString> m_region;
    AsyncMutex m_regionLock;
};

} // namespace mv
