#pragma once

#include "host/camera/camera_platform.h"

#include <QSet>
#include <QString>

#include <utility>
#include <vector>

namespace mv::host::camera {

// The cameras present, kept in arrival order and diffed by port path against each
// new scan. Each appearance of a port gets a fresh random id; a port that was ejected
// is ignored until a scan no longer reports it.
class CameraDetection {
public:
    struct Present {
        QString id;
        DetectedCamera camera;
    };
    struct Changes {
        std::vector<Present> added;  // in the scan's order
        std::vector<QString> removed; // ids
        bool empty() const { return added.empty() && removed.empty(); }
    };

    Changes apply(const std::vector<DetectedCamera> &scan);
    // Drops the camera now and ignores its port while detection still reports it.
    void forget(const QString &id);

    const std::vector<Present> &present() const { return m_present; }
    const Present *find(const QString &id) const;

private:
    std::vector<Present> m_present;
    QSet<QString> m_ignoredPorts;
};

// The USB facts of the device behind a "usb:BBB,DDD" port, read from sysfs under
// `devicesDir` (normally /sys/bus/usb/devices); the camera unchanged when none match.
void addUsbFacts(DetectedCamera &camera, const QString &devicesDir);

} // namespace mv::host::camera
