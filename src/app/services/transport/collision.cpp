#include "app/services/transport/collision.h"

namespace mv {

QString collisionCandidate(const QString &path, int n) {
    const qsizetype segmentStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > segmentStart;
    const QString stem = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot) : QString();
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
}

QCoro::Task<QString> resolveCollision(QString path, bool avoidOverwrite, ExistsFunction exists,
                                      std::shared_ptr<CollisionClaims> claims) {
    if (!avoidOverwrite)
        co_return path;
    for (int n = 1; n <= 999; ++n) {
        // Not ?: : GCC 12 destroys a class temporary made by ?: in a coroutine wrongly.
        QString candidate = path;
        if (n > 1)
            candidate = collisionCandidate(path, n);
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
