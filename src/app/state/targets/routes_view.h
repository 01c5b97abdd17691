#pragma once

#include "app/data/models/transfer_target.h"
#include "app/services/discovery/peer.h"
#include "app/services/explorer/camera_device.h"
#include "app/services/platform/apple_device.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace mv {

// "1 route", "2 routes".
QString routeCountText(qsizetype count);
// "1 device", "2 devices".
QString deviceCountText(qsizetype count);

// Nearby devices by name (ignoring case), then by id so the order holds between
// publications.
QList<Peer> peersByName(QList<Peer> peers);

// A new, unsaved destination for a nearby device: its name, host and port, the
// receive server's user name and no base path.
TransferTarget peerTarget(const Peer &peer);

// The destination row's meta line: the kind's tag, then " · <n> sent" once anything went.
QString sentMetaText(const QString &tag, std::int64_t sent);

// The source the Devices tab opens for an Apple device: the camera with its serial,
// else its Wi-Fi source by the udid as listed. `cameras` is none while not yet known.
QString appleDeviceSourceId(const AppleDevice &device, const std::optional<QList<CameraDevice>> &cameras);

} // namespace mv
