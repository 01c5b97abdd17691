/*
 * Cleans, joins and prints remote paths as plain string work, without state. checkRemotePath and
 * printablePath ask the same isRefusedInName, so a character that makes a path refused is one that
 * gets escaped in the message about it. joinRemotePath checks nothing and leaves ".." as it is.
 */
#include "app/services/transport/remote_path.h"

#include "app/core/name_chars.h"

#include <QStringList>

namespace mv {

std::optional<QString> checkRemotePath(const QString &path) {
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isRefusedInName(path, i))
            return std::nullopt;
    }
    QStringList kept;
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        // "/a//./b/" splits into "", "a", "", ".", "b" and "", and comes out as "a/b".
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        // Refused, not resolved: "a/../b" gives none although it would stay under the root.
        if (segment == QLatin1String(".."))
            return std::nullopt;
        kept.append(segment);
    }
    return kept.join(QLatin1Char('/'));
}

QString joinRemotePath(const QString &basePath, const QString &path) {
    QString base = basePath;
    // A base of "/" becomes empty here, so the answer stays relative: "/" with "/a" gives "a".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    qsizetype skip = 0;
    while (skip < path.size() && path[skip] == QLatin1Char('/'))
        ++skip;
    const QString relative = path.mid(skip);
    if (base.isEmpty())
        return relative;
    if (relative.isEmpty())
        return base;
    return base + QLatin1Char('/') + relative;
}

QString printablePath(const QString &path) {
    QString out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        if (!isRefusedInName(path, i)) {
            out.append(c);
            continue;
        }
        switch (c.unicode()) {
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        default:
            // At least two hex digits, so U+0007 is written as \x07.
            out.append(QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0')));
        }
    }
    return out;
}

} // namespace mv
