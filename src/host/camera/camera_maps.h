#pragma once

#include "engine/value.h"
#include "host/camera/camera_catalog.h"
#include "host/camera/camera_platform.h"

#include <QString>

namespace mv::host::camera {

// What App is told about a camera and its items, and the texts of its errors.

// "iPhone", "iPad" or "iPod" for an Apple device (by its USB product name), else "Camera".
QString cameraKind(const DetectedCamera &camera);
// The camera's display name: an Apple device's kind ("iPhone"), else the driver's
// model, "" when it has none.
QString cameraName(const DetectedCamera &camera);

// One entry of "camera.list". `catalog` is the ready camera's catalog (null when not ready).
ValueMap cameraInfo(const QString &id, const DetectedCamera &camera, bool locked, const Catalog *catalog);
// One entry of "camera.children" and "camera.media"; `folderPath` is joined to the name.
ValueMap itemInfo(const CatalogItem &item, const QString &folderPath);

namespace messages {
QString gone();
QString locked(const QString &name);
QString stillReading(const QString &name);
// The device is claimed by another program (usually the file manager's camera mount).
QString busy(const QString &name);
QString openFailed(const QString &name, const QString &reason);
QString noFolder(const QString &path, const QString &nameOrId);
QString noLongerOnDevice(const QString &path);
} // namespace messages

} // namespace mv::host::camera
