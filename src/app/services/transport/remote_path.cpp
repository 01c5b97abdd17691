#include "app/services/transport/remote_path.h"

#include <QStringList>

namespace mv {
namespace {

bool isControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

} // namespace

std::optional<QString> checkRemotePath(const QString &path) {
    for (const QChar c : path) {
        if (isControl(c))
            return std::nullopt;
    }
    QStringList kept;
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String(".."))
            return std::nullopt;
        kept.append(segment);
    }
    return kept.join(QLatin1Char('/'));
}

QString printablePath(const QString &path) {
    QString out;
    out.reserve(path.size());
    for (const QChar c : path) {
        if (!isControl(c)) {
            out.append(c);
            continue;
        }
        switch (c.unicode()) {
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        default:
            out.append(QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0')));
        }
    }
    return out;
}

} // namespace mv
