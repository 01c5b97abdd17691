/*
 * Computes the AWS Signature Version 4 of a request. sign first adds the date and payload hash
 * headers if they are missing, then builds a canonical text of the request, hashes it into the
 * string to sign, and signs that with a key derived from the secret, day, region and service. The
 * service repeats the same steps on what it receives, so method, path, query and headers must be
 * sent just as they were signed.
 */
#include "app/services/transport/s3/sigv4_signer.h"

#include "app/services/transport/s3/s3_digests.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QUrl>

#include <algorithm>

namespace mv {
namespace {

// Qt takes the message first and the key second, the reverse of this helper. The result is raw
// bytes, which the key chain in sign needs; only the final signature becomes hex.
QByteArray hmac(const QByteArray &key, const QByteArray &message) {
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

// Trimmed, with every run of blanks inside made one blank.
QByteArray canonicalValue(const QByteArray &value) { return value.simplified(); }

QByteArray amzDateOf(const Clock &clock) {
    // The format ends in a literal Z, so the time must be UTC; local time would put the stamp
    // hours off.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.now().ms(), Qt::UTC);
    return now.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

bool hasSignedHeader(const HttpHeaders &headers, const QByteArray &lowerName) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto &header) { return header.first.toLower() == lowerName; });
}

// The first match wins, and `lowerName` must already be in lower case.
QByteArray headerValue(const HttpHeaders &headers, const QByteArray &lowerName) {
    for (const auto &[name, value] : headers) {
        if (name.toLower() == lowerName)
            return value;
    }
    return QByteArray();
}

} // namespace

SigV4Signer::SigV4Signer(QString accessKeyId, QString secretKey, QString region, const Clock &clock, QString service)
    : m_accessKeyId(std::move(accessKeyId)), m_secretKey(secretKey.toUtf8()), m_region(std::move(region)),
      m_service(std::move(service)), m_clock(clock) {}

// Pairs are encoded first and sorted afterwards, because the order is that of the encoded bytes. A
// key without a value still gets its "=", so `uploads` becomes "uploads=", and a "/" in a value
// becomes "%2F".
QByteArray SigV4Signer::canonicalQuery(const QList<std::pair<QString, QString>> &query) {
    QList<std::pair<QByteArray, QByteArray>> encoded;
    encoded.reserve(query.size());
    for (const auto &[key, value] : query)
        encoded.append({QUrl::toPercentEncoding(key), QUrl::toPercentEncoding(value)});
    std::sort(encoded.begin(), encoded.end());
    QByteArray out;
    for (const auto &[key, value] : encoded) {
        if (!out.isEmpty())
            out += '&';
        out += key + '=' + value;
    }
    return out;
}

// Changes `request`: the headers added here are part of the signature and must be sent with it. A
// date already present is kept and used instead of the clock.
SigV4Signature SigV4Signer::sign(SigV4Request &request) const {
    SigV4Signature result;
    if (!hasSignedHeader(request.headers, "x-amz-date"))
        request.headers.append({"x-amz-date", amzDateOf(m_clock)});
    if (!hasSignedHeader(request.headers, "x-amz-content-sha256"))
        request.headers.append({"x-amz-content-sha256", request.payloadHash});
    result.amzDate = headerValue(request.headers, "x-amz-date");

    QList<std::pair<QByteArray, QByteArray>> signedHeaders;
    // Whatever is in the list gets signed, so a header that is to stay unsigned must be left out
    // by the caller.
    for (const auto &[name, value] : request.headers)
        signedHeaders.append({name.toLower(), canonicalValue(value)});
    std::sort(signedHeaders.begin(), signedHeaders.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QByteArray canonicalHeaders;
    QByteArray names;
    for (const auto &[name, value] : signedHeaders) {
        canonicalHeaders += name + ':' + value + '\n';
        if (!names.isEmpty())
            names += ';';
        names += name;
    }

    // canonicalHeaders already ends in a line break, so the next one makes the empty line the
    // format asks for. The path is used as it stands and must come in encoded.
    result.canonicalRequest = request.method + '\n' + request.encodedPath + '\n' + canonicalQuery(request.query) +
                              '\n' + canonicalHeaders + '\n' + names + '\n' + request.payloadHash;

    // The first eight characters, yyyyMMdd, are taken from the header and not from the clock, so
    // scope and date agree even around midnight.
    const QByteArray day = result.amzDate.left(8);
    const QByteArray scope = day + '/' + m_region.toUtf8() + '/' + m_service.toUtf8() + "/aws4_request";
    result.stringToSign = "AWS4-HMAC-SHA256\n" + result.amzDate + '\n' + scope + '\n' +
                          s3::sha256Hex(result.canonicalRequest);

    // Each step keys the next, so the order day, region, service is fixed. The secret enters only
    // at the first step.
    const QByteArray dateKey = hmac("AWS4" + m_secretKey, day);
    const QByteArray regionKey = hmac(dateKey, m_region.toUtf8());
    const QByteArray serviceKey = hmac(regionKey, m_service.toUtf8());
    const QByteArray signingKey = hmac(serviceKey, "aws4_request");
    result.signature = hmac(signingKey, result.stringToSign).toHex();
    result.authorization = "AWS4-HMAC-SHA256 Credential=" + m_accessKeyId.toUtf8() + '/' + scope +
                           ", SignedHeaders=" + names + ", Signature=" + result.signature;
    return result;
}

} // namespace mv
