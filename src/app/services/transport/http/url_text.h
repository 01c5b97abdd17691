#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace mv {

// `url` as error texts and logs may show it: without user info, query or fragment.
QString cleanUrl(const QUrl &url);

// `path` with every segment percent-encoded (RFC 3986: all but letters, digits and
// "-._~"), the "/" between segments kept, so " ", "#", "%", "?" and non-ASCII names
// reach the server as names.
QByteArray encodePath(const QString &path);

// `base` (scheme, host, port and maybe a path of its own) followed directly by the
// encoded `path`; an invalid URL when the result is not a valid URL.
QUrl appendPath(const QUrl &base, const QString &path);

// The decoded path of an href a server answered, which is either an absolute URL
// or an absolute path; none of its own "%" escapes survive.
QString decodeHrefPath(const QString &href);

} // namespace mv
