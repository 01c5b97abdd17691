#pragma once

#include "app/services/transport/http/http_types.h"
#include "clock/clock.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

namespace mv {

// One request as Signature Version 4 sees it.
struct SigV4Request {
    QByteArray method;
    // The path exactly as it goes on the wire: every key segment percent-encoded once.
    QByteArray encodedPath;
    // Decoded keys and values; encoded and sorted for the signature.
    QList<std::pair<QString, QString>> query;
    // Every header that is signed, "host" included, with its value as sent.
    HttpHeaders headers;
    // Lower-case hex SHA-256 of the body.
    QByteArray payloadHash;
};

// What signing worked out; the tests compare the steps with a reference.
struct SigV4Signature {
    QByteArray amzDate; // yyyyMMddTHHmmssZ
    QByteArray canonicalRequest;
    QByteArray stringToSign;
    QByteArray signature; // lower-case hex
    QByteArray authorization;
};

// AWS Signature Version 4 for S3, our own: the time comes from the injected clock,
// HMAC-SHA256 from QMessageAuthenticationCode. The secret key stays in here; only
// the signature leaves.
class SigV4Signer {
public:
    SigV4Signer(QString accessKeyId, QString secretKey, QString region, const Clock &clock,
                QString service = QStringLiteral("s3"));

    const QString &region() const { return m_region; }

    // Adds "x-amz-date" (now, unless the request has one) and "x-amz-content-sha256"
    // (the payload hash, unless the request has one) to the signed headers, then
    // signs; the caller sends `authorization` as the "Authorization" header.
    SigV4Signature sign(SigV4Request &request) const;

    // The query as signed and sent: keys and values percent-encoded (RFC 3986), sorted
    // by key then value, "=" kept on empty values.
    static QByteArray canonicalQuery(const QList<std::pair<QString, QString>> &query);

private:
    QString m_accessKeyId;
    QByteArray m_secretKey;
    QString m_region;
    QString m_service;
    const Clock &m_clock;
};

} // namespace mv
