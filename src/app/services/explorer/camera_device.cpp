/*
 * Turns entries of the host's camera list into CameraDevice values, tells phones from other
 * cameras by their product kind, and derives from that the reference under which a device is used
 * as a source.
 */
#include "app/services/explorer/camera_device.h"

#include "app/services/explorer/host_item.h"
#include "app/services/explorer/host_list_watch.h"
#include "app/services/platform/apple_device.h"
#include "app/services/platform/mac_system.h"

namespace mv {

CameraDevice CameraDevice::fromMap(const Value &entry)
{
    const QString *id = entry["id"].string();
    const QString *name = entry["name"].string();
    // Only the type is checked: an empty text passes as id or name.
    if (!id || !name)
        throw BadHostValue("camera list: an entry without a text \"id\" and \"name\": " +
                           entry.debugString().toStdString());
    CameraDevice c;
    c.id = *id;
    c.name = *name;
    if (const QString *kind = entry["kind"].string())
        c.kind = *kind;
    if (const QString *serial = entry["serial"].string())
        c.serial = *serial;
    const QString *transport = entry["transport"].string();
    // A missing transport, or any text other than exactly "usb", leaves this false.
    c.usb = transport && *transport == QLatin1String("usb");
    c.locked = flagValue(entry["locked"]);
    c.ready = flagValue(entry["ready"]);
    c.count = intValue(entry["count"]);
    return c;
}

bool CameraDevice::isPhone() const
{
    // A case-sensitive prefix match: "iPhone 15" is a phone, an empty kind is not.
    return kind.startsWith(QLatin1String("iPhone")) || kind.startsWith(QLatin1String("iPad")) ||
           kind.startsWith(QLatin1String("iPod"));
}

std::optional<SourceRef> CameraDevice::ref() const
{
    // An empty serial counts as none, since it could not tell two devices apart.
    if (!serial || serial->isEmpty())
        return std::nullopt;
    if (isPhone())
        return AppleDeviceRef(*serial);
    return CameraRef(*serial);
}

StreamProvider<QList<CameraDevice>>::Subscribe watchCameras(MacSystem &system)
{
    return watchHostList<CameraDevice>(system, QStringLiteral("camera.list"), QStringLiteral("cameras"));
}

StreamProvider<QList<CameraDevice>>::Subscribe watchCameras() { return watchCameras(MacSystem::instance()); }

} // namespace mv
