#pragma once

#include "host/camera/camera_platform.h"

namespace mv::host::camera {

// Cameras through libgphoto2: detection over its port and driver lists, sessions on
// its Camera objects. Every object it makes is used on one thread at a time.
class GphotoPlatform : public CameraPlatform {
public:
    struct Options {
        // Where the USB facts of a detected camera are read.
        QString usbDevicesDir = QStringLiteral("/sys/bus/usb/devices");
    };

    GphotoPlatform() = default;
    explicit GphotoPlatform(Options options) : m_options(std::move(options)) {}

    std::unique_ptr<CameraDetector> makeDetector() override;
    // Opens any port libgphoto2 knows ("usb:…", "disk:/folder") with the model's driver.
    std::unique_ptr<CameraSession> makeSession(const DetectedCamera &camera) override;

private:
    Options m_options;
};

// libgphoto2's text for a result code.
QString gphotoErrorText(int code);

} // namespace mv::host::camera
