/*
 * Turns cameras and catalog items into the value maps and error texts that App receives.
 * cameraInfo builds on cameraName, which builds on cameraKind, so all three agree on what counts
 * as an Apple device. Facts that are unknown are mostly left out of a map instead of being sent as
 * zero or empty.
 */
#include "host/camera/camera_maps.h"

namespace mv::host::camera {

namespace {

constexpr std::uint16_t kAppleVendor = 0x05ac;

// Keeps a sentence whole when the name is empty: "Unlock the device to see its files."
QString orDevice(const QString &name) {
    return name.isEmpty() ? QStringLiteral("the device") : name;
}

} // namespace

// Needs both the vendor id and an exact product name. When sysfs gave no facts the vendor is 0, so
// even a phone is a "Camera" then.
QString cameraKind(const DetectedCamera &camera) {
    if (camera.vendorId == kAppleVendor) {
        for (const char *kind : {"iPhone", "iPad", "iPod"})
            if (camera.productName == QLatin1String(kind))
                return camera.productName;
    }
    return QStringLiteral("Camera");
}

QString cameraName(const DetectedCamera &camera) {
    // libgphoto2 names every current iPhone after one old model ("Apple iPhone 5 (PTP
    // mode)"); the USB product name is at least right. App puts the phone's own name in
    // its place when the device daemon knows it.
    const QString kind = cameraKind(camera);
    if (kind != QLatin1String("Camera"))
        return kind;
    // May be empty; cameraInfo puts "Camera" in its place, while the messages fall back to "the
    // device".
    return camera.model;
}

// A null `catalog` gives "ready" false and no "count", so a camera still being read differs from
// an empty one, which has a count of 0.
ValueMap cameraInfo(const QString &id, const DetectedCamera &camera, bool locked, const Catalog *catalog) {
    const QString name = cameraName(camera);
    ValueMap m{
        {"id", id},
        {"name", name.isEmpty() ? QStringLiteral("Camera") : name},
        {"kind", cameraKind(camera)},
        {"transport", camera.port.startsWith(QLatin1String("usb:")) ? "usb" : "other"},
        {"locked", locked},
        {"ready", catalog != nullptr},
        // Every session can be ended, so ejecting never has to be refused.
        {"canEject", true},
    };
    if (!camera.serial.isEmpty())
        m.push_back({"serial", camera.serial});
    if (catalog)
        m.push_back({"count", catalog->fileCount()});
    return m;
}

// The path has no leading slash: "DCIM" and "x.jpg" give "DCIM/x.jpg", and at the top level the
// name alone is the path. Catalog::file accepts it in this form.
ValueMap itemInfo(const CatalogItem &item, const QString &folderPath) {
    ValueMap m{
        {"name", item.name},
        {"path", folderPath.isEmpty() ? item.name : folderPath + QLatin1Char('/') + item.name},
    };
    // Seconds become milliseconds: 1700000000 is sent as 1700000000000. 0 means unknown and is
    // left out.
    if (item.mtime > 0)
        m.push_back({"modified", static_cast<long long>(item.mtime) * 1000});
    m.push_back({"dir", item.dir});
    if (item.dir) {
        // Counts the direct children, folders included, unlike the "count" of cameraInfo, which is
        // the files at every depth.
        m.push_back({"count", static_cast<long long>(item.children.size())});
        return m;
    }
    // Sent even when 0, whereas width and height appear only when known.
    m.push_back({"size", static_cast<long long>(item.size)});
    if (item.width > 0)
        m.push_back({"width", item.width});
    if (item.height > 0)
        m.push_back({"height", item.height});
    return m;
}

namespace messages {

QString gone() {
    return QStringLiteral("That device is no longer connected.");
}
QString locked(const QString &name) {
    return QStringLiteral("Unlock ") + orDevice(name) + QStringLiteral(" to see its files.");
}
QString stillReading(const QString &name) {
    // The character is an ellipsis.
    return QStringLiteral("Still reading ") + orDevice(name) + QChar(0x2026);
}
QString busy(const QString &name) {
    return QStringLiteral("Another program is using ") + orDevice(name) +
           QStringLiteral(". Eject it in Files or close that program; Murnavelle will try again.");
}
// The full stop is added here, so `reason` should come without one.
QString openFailed(const QString &name, const QString &reason) {
    return QStringLiteral("Could not open ") + orDevice(name) + QStringLiteral(": ") + reason + QLatin1Char('.');
}
QString noFolder(const QString &path, const QString &nameOrId) {
    return QStringLiteral("No folder ") + path + QStringLiteral(" on ") + nameOrId;
}
QString noLongerOnDevice(const QString &path) {
    return path + QStringLiteral(" is no longer on the device.");
}

} // namespace messages

} // namespace mv::host::camera
