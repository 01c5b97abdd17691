#include "app/services/transport/collision.h"

namespace mv {

QString collisionCandidate(const QString &path, int n, int maxNameBytes) {
    const qsizetype segmentStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > segmentStart;
    QString stem = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot) : QString();
    const QString suffix = n > 1 ? QStringLiteral(" (%1)").arg(n) : QString();
    if (maxNameBytes > 0) {
        const QString whole = stem;
        const qsizetype fixed = suffix.toUtf8().size() + extension.toUtf8().size();
        qsizetype stemBytes = QStringView(stem).mid(segmentStart).toUtf8().size();
        // Characters come off the end of the stem whole: a surrogate pair goes as one.
        while (stemBytes + fixed > maxNameBytes && stem.size() > segmentStart) {
            qsizetype cut = stem.size() - 1;
            if (cut > segmentStart && stem[cut].isLowSurrogate() && stem[cut - 1].isHighSurrogate())
                --cut;
            stemBytes -= QStringView(stem).mid(cut).toUtf8().size();
            stem.truncate(cut);
        }
        // An extension too long for any stem: the name stays as it is and the file
        // system refuses it with its own error.
        if (stem.size() == segmentStart)
            stem = whole;
    }
    return stem + suffix + extension;
}

QCoro::Task<QString> resolveCollision(QString path, bool avoidOverwrite, ExistsFunction exists,
                                      std::shared_ptr<CollisionClaims> claims) {
    if (!avoidOverwrite)
        co_return path;
    for (int n = 1; n <= 999; ++n) {
        // Not ?: : GCC 12 destroys a class temporary made by ?: in a coroutine wrongly.
        QString candidate = collisionCandidate(path, n);
        if (claims && claims->contains(candidate))
            continue;
        // A named task: GCC 12 mishandles temporaries inside a co_await expression.
        QCoro::Task<bool> asking = exists(candidate);
        const bool taken = co_await asking;
        // Another resolution may have claimed it while we waited.
        if (claims && claims->contains(candidate))
            continue;
        if (!taken) {
            // Claimed in this same turn of the event loop, before anyone else can look.
            if (claims)
                claims->claim(candidate);
            co_return candidate;
        }
    }
    co_return path;
}

} // namespace mv
