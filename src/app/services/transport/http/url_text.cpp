/*
 * Builds URLs by appending percent-encoded text to an encoded base and parsing the result once,
 * and turns a server's href back into a plain path with a single decode.
 */
#include "app/services/transport/http/url_text.h"

namespace mv {

QString cleanUrl(const QUrl &url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QByteArray encodePath(const QString &path) {
    QByteArray out;
    // Empty segments are kept, so leading, trailing and doubled slashes survive: "/a b/" gives "",
    // "a b", "" and becomes "/a%20b/".
    const QStringList segments = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out += '/';
        out += QUrl::toPercentEncoding(segments[i]);
    }
    return out;
}

QUrl appendPath(const QUrl &base, const QString &path) {
    QByteArray encoded = base.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toEncoded();
    encoded += encodePath(path);
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QUrl withQuery(const QUrl &base, const QString &path, const QList<std::pair<QString, QString>> &items) {
    QByteArray encoded = base.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toEncoded();
    encoded += encodePath(path);
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Without items no "?" is added.
        encoded += i == 0 ? '?' : '&';
        encoded += QUrl::toPercentEncoding(items[i].first) + '=' + QUrl::toPercentEncoding(items[i].second);
    }
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QString decodeHrefPath(const QString &href) {
    const QByteArray raw = href.trimmed().toUtf8();
    QByteArray path = raw;
    if (!raw.startsWith('/')) {
        // An absolute URL: its path, still encoded.
        const QUrl url = QUrl::fromEncoded(raw, QUrl::TolerantMode);
        // Kept encoded so the decode below is the only one: "%2520" must end as "%20", not as a
        // space.
        path = url.path(QUrl::FullyEncoded).toUtf8();
    }
    return QUrl::fromPercentEncoding(path);
}

} // namespace mv
