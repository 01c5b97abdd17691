/*
 * Keeps the list of attached cameras in step with detection scans and fills in USB details from
 * sysfs. Each scan goes through apply, which compares ports alone and answers with what came and
 * what went. forget takes a camera out between scans and blocks its port, and apply lifts that
 * block once a scan lacks the port.
 */
#include "host/camera/camera_detection.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace mv::host::camera {

// With ports A and B present, a scan of B and C removes A and adds C. B keeps its id and its
// stored facts, even if the scan now describes it differently.
CameraDetection::Changes CameraDetection::apply(const std::vector<DetectedCamera> &scan) {
    QSet<QString> seen;
    for (const DetectedCamera &c : scan)
        seen.insert(c.port);

    Changes changes;
    // An ejected port is free again once it has vanished from a scan.
    for (auto it = m_ignoredPorts.begin(); it != m_ignoredPorts.end();)
        it = seen.contains(*it) ? std::next(it) : m_ignoredPorts.erase(it);

    // The predicate also records the id, as the removed entries can no longer be read once
    // remove_if has run.
    auto gone = std::remove_if(m_present.begin(), m_present.end(), [&](const Present &p) {
        if (seen.contains(p.camera.port))
            return false;
        changes.removed.push_back(p.id);
        return true;
    });
    m_present.erase(gone, m_present.end());

    QSet<QString> known;
    for (const Present &p : m_present)
        known.insert(p.camera.port);
    for (const DetectedCamera &c : scan) {
        // A port reported twice in one scan is one camera.
        if (known.contains(c.port) || m_ignoredPorts.contains(c.port))
            continue;
        // Added at once, so a second report of the port in this scan is skipped.
        known.insert(c.port);
        Present p{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), c};
        // Copied here first, because the next line moves `p` away.
        m_present.push_back(p);
        changes.added.push_back(std::move(p));
    }
    return changes;
}

// An unknown id does nothing. The camera leaves m_present here, so a later apply does not report
// it as removed.
void CameraDetection::forget(const QString &id) {
    auto it = std::find_if(m_present.begin(), m_present.end(), [&](const Present &p) { return p.id == id; });
    if (it == m_present.end())
        return;
    // Must come before the erase, which invalidates `it`.
    m_ignoredPorts.insert(it->camera.port);
    m_present.erase(it);
}

// The pointer goes into m_present and is good only until the next apply or forget.
const CameraDetection::Present *CameraDetection::find(const QString &id) const {
    for (const Present &p : m_present)
        if (p.id == id)
            return &p;
    return nullptr;
}

namespace {

// An attribute that cannot be read gives "", which fails as a number. Trimming takes off the
// newline that ends sysfs values.
QString readAttribute(const QString &deviceDir, const char *name) {
    QFile f(deviceDir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

} // namespace

void addUsbFacts(DetectedCamera &camera, const QString &devicesDir) {
    static const QRegularExpression usbPort(QStringLiteral("^usb:(\\d+),(\\d+)$"));
    const auto m = usbPort.match(camera.port);
    if (!m.hasMatch())
        return;
    // Parsed as decimal despite the leading zeros: "usb:001,010" means bus 1, device 10.
    const int bus = m.captured(1).toInt();
    const int dev = m.captured(2).toInt();
    const QDir dir(devicesDir);
    for (const QString &entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = dir.filePath(entry);
        bool okBus = false, okDev = false;
        // The flag matters because a failed conversion gives 0, which would match a port with bus
        // 0.
        if (readAttribute(path, "busnum").toInt(&okBus) != bus || !okBus)
            continue;
        if (readAttribute(path, "devnum").toInt(&okDev) != dev || !okDev)
            continue;
        // sysfs writes these ids in hex without a prefix, so "05ac" becomes 0x05ac; an unreadable
        // one becomes 0.
        camera.vendorId = static_cast<std::uint16_t>(readAttribute(path, "idVendor").toUInt(nullptr, 16));
        camera.productId = static_cast<std::uint16_t>(readAttribute(path, "idProduct").toUInt(nullptr, 16));
        camera.productName = readAttribute(path, "product");
        camera.serial = readAttribute(path, "serial");
        return;
    }
}

} // namespace mv::host::camera
