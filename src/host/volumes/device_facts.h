#pragma once

#include "host/volumes/device_database.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>

namespace mv::host::volumes {

// What is known of the block device under a mount.
struct DeviceFacts {
    bool block = false;     // a block device backs the mount
    bool removable = false; // on USB or an MMC/SD slot, or flagged removable
    bool ejectable = false; // as removable, and loop devices (disk images)
    bool internal = false;  // any other block device
    std::optional<QString> label;
    std::optional<QString> uuid;
};

// The block device of a mount: its device number when the kernel reports a real one,
// else the one of its source when that is a device node (btrfs reports an anonymous
// number). None when there is no block device.
std::optional<dev_t> blockDeviceOf(dev_t reported, const QByteArray &source, const QByteArray &sysfsRoot);

// The facts of block device `device`: how it is attached from sysfs (under
// `sysfsRoot`), label and UUID from the device database, else read from the device
// with libblkid.
DeviceFacts deviceFacts(dev_t device, const DeviceDatabase &database, const QByteArray &sysfsRoot);

} // namespace mv::host::volumes
