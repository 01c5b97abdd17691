/*
 * Turns an endpoint setting, region, bucket and key into the address of a request.
 * S3Endpoint::parse reads the setting, regionFromLocation reads the service's answer about a
 * bucket, and s3Address combines the results. The host and path bytes it returns are the ones its
 * URL is made of, so a signature computed over them fits what is sent.
 */
#include "app/services/transport/s3/s3_address.h"

#include "app/services/transport/http/url_text.h"
#include "app/services/transport/s3/s3_error.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace mv {
namespace {

// "my-photos" passes; "my.photos" and "MyPhotos" do not and stay in the path.
bool isDnsLabelish(const QString &bucket) {
    static const QRegularExpression label(QStringLiteral("^[a-z0-9][a-z0-9-]*$"));
    return label.match(bucket).hasMatch();
}

QByteArray hostText(const QString &host) {
    // An IPv6 address needs brackets, or its colons could not be told from the one before a port.
    // Other hosts go through toAce, which turns international names into their ASCII form.
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv6Protocol)
        return '[' + host.toLatin1() + ']';
    return QUrl::toAce(host);
}

} // namespace

std::optional<S3Endpoint> S3Endpoint::parse(const QString &text, QString *why) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return S3Endpoint{};
    QString withScheme = trimmed;
    // Without a scheme, "nas:9000" would be read as scheme "nas" and path "9000"; with the prefix
    // it is host "nas" and port 9000.
    if (!withScheme.contains(QLatin1String("://")))
        withScheme.prepend(QStringLiteral("https://"));
    const QUrl url(withScheme, QUrl::StrictMode);
    if (!url.isValid()) {
        *why = QStringLiteral("the endpoint %1 is not a valid address").arg(trimmed);
        return std::nullopt;
    }
    // An empty host means AWS to isAws(), so letting one through would send the requests there.
    if (url.host().isEmpty()) {
        *why = QStringLiteral("there is no host name in the endpoint %1").arg(trimmed);
        return std::nullopt;
    }
    S3Endpoint endpoint;
    endpoint.host = url.host();
    // QUrl answers -1 when no port is named; the field then stays unset and the scheme's default
    // applies.
    if (url.port() >= 0)
        endpoint.port = url.port();
    endpoint.secure = url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0;
    return endpoint;
}

QString S3Endpoint::hostFor(const QString &region) const {
    if (!isAws())
        return host;
    return QStringLiteral("s3.%1.amazonaws.com").arg(region);
}

bool isRegionName(const QString &region) {
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9-]+$"));
    return name.match(region).hasMatch();
}

std::optional<QString> regionFromLocation(const QByteArray &body) {
    // An empty LocationConstraint means us-east-1, and a missing one reads as empty text as well.
    // Testing the root keeps an error document from being taken for that region.
    if (xmlRootName(body) != QLatin1String("LocationConstraint"))
        return std::nullopt;
    const QString region = xmlElementText(body, QStringLiteral("LocationConstraint")).trimmed();
    if (region.isEmpty())
        return QStringLiteral("us-east-1");
    if (region == QLatin1String("EU"))
        return QStringLiteral("eu-west-1");
    // The name becomes part of a host name in hostFor, so a "." or "/" in it must not get through.
    if (!isRegionName(region))
        return std::nullopt;
    return region;
}

S3Address s3Address(const S3Endpoint &endpoint, const QString &region, const QString &bucket,
                    const std::optional<QString> &key, const QByteArray &encodedQuery) {
    const bool secure = endpoint.secure;
    const bool virtualHosted = endpoint.isAws() && isDnsLabelish(bucket);
    QString host = endpoint.hostFor(region);
    if (virtualHosted)
        host = bucket + QLatin1Char('.') + host;

    S3Address address;
    address.hostHeader = hostText(host);
    const int defaultPort = secure ? 443 : 80;
    // The Host header is signed and must read as the server sees it: "nas:9000" for port 9000, but
    // plain "nas" for 443 over https.
    if (endpoint.port && *endpoint.port != defaultPort)
        address.hostHeader += ':' + QByteArray::number(*endpoint.port);

    QByteArray path;
    // For key "a b.jpg" in bucket "photos", AWS in eu-west-1 gets host
    // photos.s3.eu-west-1.amazonaws.com and path "/a%20b.jpg"; an endpoint of the user's own gets
    // "/photos/a%20b.jpg".
    if (!virtualHosted)
        path = '/' + encodePath(bucket);
    if (key)
        path += '/' + encodePath(*key);
    // A virtual-hosted bucket without a key leaves nothing in the path, but a request needs at
    // least "/".
    if (path.isEmpty())
        path = "/";
    address.encodedPath = path;

    QByteArray text = (secure ? "https://" : "http://") + address.hostHeader + path;
    if (!encodedQuery.isEmpty())
        text += '?' + encodedQuery;
    // The text is percent-encoded already; fromEncoded takes it as such and does not encode the
    // "%" again.
    address.url = QUrl::fromEncoded(text, QUrl::StrictMode);
    return address;
}

} // namespace mv
