#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/source_ref.h"
#include "engine/value.h"

#include <QList>
#include <QString>

#include <optional>

namespace mv {

class MacSystem;

// One entry of the host's "camera.list" answer: a camera, or a phone on a cable.
struct CameraDevice {
    QString id; // the host's camera id
    QString name;
    QString kind; // the product kind; empty when the host gives none
    std::optional<QString> serial;
    bool usb = false;
    bool locked = false; // passcode-locked
    bool ready = false;  // the device's content catalogue is complete
    std::optional<int> count;

    // Throws BadHostValue when "id" or "name" is not a text: the whole list is then
    // unusable. Flags count only when true; the count only as an integer.
    static CameraDevice fromMap(const Value &entry);

    bool isPhone() const;
    // A phone's UDID or another camera's serial; none without a serial.
    std::optional<SourceRef> ref() const;

    friend bool operator==(const CameraDevice &, const CameraDevice &) = default;
};

// Every camera list the host reports: one at once, then one after each "cameras"
// event. A failed reading ends the stream with its error.
StreamProvider<QList<CameraDevice>>::Subscribe watchCameras(MacSystem &system);
StreamProvider<QList<CameraDevice>>::Subscribe watchCameras();

} // namespace mv
