/*
 * Gives a screen the wording, order, unsaved targets and source ids it needs for destinations and
 * nearby devices. Each function works on its arguments alone and keeps no state between calls.
 */
#include "app/state/targets/routes_view.h"

#include <algorithm>

namespace mv {

namespace {
QString countText(qsizetype count, const QString &one, const QString &many) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}
} // namespace

QString routeCountText(qsizetype count) { return countText(count, QStringLiteral("route"), QStringLiteral("routes")); }

QString deviceCountText(qsizetype count) {
    return countText(count, QStringLiteral("device"), QStringLiteral("devices"));
}

QList<Peer> peersByName(QList<Peer> peers) {
    std::stable_sort(peers.begin(), peers.end(), [](const Peer &a, const Peer &b) {
        const int byName = QString::compare(a.name, b.name, Qt::CaseInsensitive);
        // Names that differ only in case compare as equal, so the id decides: "Anna" with id "b"
        // goes after "anna" with id "a".
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    return peers;
}

TransferTarget peerTarget(const Peer &peer) {
    return TransferTarget::blank(TargetKind::peer)
        .copyWith({.name = peer.name,
                   .host = peer.host,
                   .port = peer.port,
                   .username = QStringLiteral("murnavelle"),
                   .basePath = QString()});
}

QString sentMetaText(const QString &tag, std::int64_t sent) {
    // A count of 0 or below adds nothing, so the tag stands alone.
    if (sent <= 0)
        return tag;
    return tag + QStringLiteral(" \u00B7 %1 sent").arg(sent);
}

QString appleDeviceSourceId(const AppleDevice &device, const std::optional<QList<CameraDevice>> &cameras) {
    // Both sides are normalized before the comparison, so a serial and a udid spelled differently
    // can still match; the first matching camera wins.
    const QString udid = normalizeUdid(device.udid);
    if (cameras) {
        for (const CameraDevice &camera : *cameras) {
            if (camera.serial && normalizeUdid(*camera.serial) == udid)
                return QStringLiteral("cam:") + camera.id;
        }
    }
    // Reached both when the cameras are not yet known and when none of them matches.
    return QStringLiteral("wifi:") + device.udid;
}

} // namespace mv
