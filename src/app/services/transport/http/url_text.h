#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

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

// `base` with `path` (encoded as above) and a query of `items`, every key and value
// percent-encoded in full: "+", "&", "=" and "#" in a value stay part of it.
QUrl withQuery(const QUrl &base, const QString &path, const QList<std::pair<QString, QString>> &items);

// The decoded path of an href a server answered, which is either an absolute URL
// or an absolute path; none of its own "%" escapes survive.
QString decodeHrefPath(const QString &href);

} // namespace mv
