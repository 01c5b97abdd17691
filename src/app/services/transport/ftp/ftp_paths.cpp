/*
 * Builds the absolute paths and URLs that FTP requests are made for. serverUrl gives the prefix
 * that pathUrl extends, and absolutePath gives the path that pathUrl then splits into segments.
 */
#include "app/services/transport/ftp/ftp_paths.h"

#include "app/services/transport/remote_path.h"

#include <QStringList>
#include <QUrl>

namespace mv::ftp {

QString absolutePath(const QString &base, const QString &path) {
    const QString joined = QLatin1Char('/') + joinRemotePath(base, path);
    QString out;
    out.reserve(joined.size());
    for (const QChar c : joined) {
        // A slash is dropped when the output already ends in one: "//a//b" comes out as "/a/b",
        // and an empty join leaves just "/".
        if (c == QLatin1Char('/') && out.endsWith(QLatin1Char('/')))
            continue;
        out.append(c);
    }
    return out;
}

std::optional<QByteArray> serverUrl(const QString &host, int port) {
    if (port == 0)
        port = 21;
    if (host.isEmpty() || port < 0 || port > 65535)
        return std::nullopt;
    for (const QChar c : host) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() <= 0x9f))
            return std::nullopt;
        if (QStringLiteral("/?#@\\[]").contains(c))
            return std::nullopt;
    }
    // fe80::1%eth0 becomes [fe80::1%25eth0]. A percent sign in a host without a colon is refused.
    QByteArray name = host.toUtf8();
    // An IPv6 literal goes in brackets; its zone separator is written "%25".
    if (host.contains(QLatin1Char(':')))
        name = '[' + name.replace("%", "%25") + ']';
    else if (host.contains(QLatin1Char('%')))
        return std::nullopt;
    return QByteArray("ftp://") + name + ':' + QByteArray::number(port) + '/';
}

QByteArray pathUrl(const QByteArray &server, const QString &absolute, bool folder) {
    QByteArray url = server + "%2F";
    // The root has no segments, so it stays "%2F" without a closing slash even for a folder. The
    // folder "/a b/c" gives "%2Fa%20b/c/".
    const QStringList segments = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0)
            url += '/';
        url += QUrl::toPercentEncoding(segments[i]);
    }
    if (folder && !segments.isEmpty())
        url += '/';
    return url;
}

} // namespace mv::ftp
