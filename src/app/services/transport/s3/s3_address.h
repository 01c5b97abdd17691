#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace mv {

// Where a destination's requests go: the AWS endpoint of its region, or a service
// of the user's own.
struct S3Endpoint {
    // Empty for AWS: the host is made from the region.
    QString host;
    // Only when the endpoint names one.
    std::optional<int> port;
    bool secure = true;

    bool isAws() const { return host.isEmpty(); }

    // From the destination's endpoint text: empty (after trimming) is AWS; otherwise
    // "https://" is put in front when there is no "://", and the text is read as a
    // URL whose host, port (when named) and scheme ("http" is plain, anything else
    // secure) count. None, with the reason, when no host can be read.
    static std::optional<S3Endpoint> parse(const QString &text, QString *why);

    // The endpoint's host: "s3.<region>.amazonaws.com" for AWS, else its own.
    QString hostFor(const QString &region) const;
};

// The address of one request.
struct S3Address {
    QUrl url;              // built from the same bytes as the fields below
    QByteArray hostHeader; // ":port" only when not the scheme's default
    QByteArray encodedPath;
};

// A region name that can go into an AWS host name: letters, digits and "-".
bool isRegionName(const QString &region);

// The region a GET ?location answered: empty is us-east-1, "EU" is eu-west-1;
// none when the answer names no usable region.
std::optional<QString> regionFromLocation(const QByteArray &body);

// The request for `bucket` (and `key`, when given) with its query, already encoded:
// AWS buckets are virtual-hosted unless their name could not be a host name label
// (a "." breaks the certificate's wildcard); every other service is path-style. Key
// segments are percent-encoded once (RFC 3986, UTF-8, "/" kept).
S3Address s3Address(const S3Endpoint &endpoint, const QString &region, const QString &bucket,
                    const std::optional<QString> &key, const QByteArray &encodedQuery);

} // namespace mv
