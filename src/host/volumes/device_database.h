#pragma once

#include <QByteArray>
#include <QHash>

#include <sys/types.h>

#include <memory>
#include <vector>

namespace mv::host::volumes {

// What the device manager (udev) knows of block devices, and which of them changed.
// The seam through which tests stand in for udev, which CI does not run.
class DeviceDatabase {
public:
    virtual ~DeviceDatabase() = default;
    // The device's properties ("ID_FS_LABEL_ENC", "ID_FS_UUID", "ID_BUS" …); empty
    // when none are known. Callable from any thread.
    virtual QHash<QByteArray, QByteArray> properties(dev_t device) const = 0;
    // A descriptor that turns readable when block devices sent "change" events (a
    // relabelled file system, new media); -1 when no events can be had. Owned by this.
    virtual int changesFd() = 0;
    // The devices that changed since the last call; reading them clears the descriptor.
    virtual std::vector<dev_t> takeChanges() = 0;
};

// The system's udev database and its monitor of block devices.
std::shared_ptr<DeviceDatabase> udevDatabase();

// A udev property value with its "\xNN" escapes undone (ID_FS_LABEL_ENC keeps spaces
// and other bytes that ID_FS_LABEL replaces with "_").
QByteArray decodeUdevValue(QByteArrayView encoded);

} // namespace mv::host::volumes
