#pragma once

#include "engine/value.h"
#include "host/volumes/device_database.h"
#include "host/volumes/mount_table.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace mv::host::volumes {

// Where the volume code looks; tests point it at fixtures and fakes.
struct VolumeSystem {
    QByteArray mountInfoPath = "/proc/self/mountinfo";
    QByteArray sysfsRoot = "/sys";
    std::shared_ptr<DeviceDatabase> devices;
    // How long a call on a network mount may take before it counts as not answered.
    std::chrono::milliseconds networkLimit{2000};
};

// A shown volume as far as a change matters to App.
struct ShownVolume {
    QByteArray mountPoint;
    dev_t device = 0;
    QByteArray type;
    QByteArray source;
    QString name;
    friend bool operator==(const ShownVolume &, const ShownVolume &) = default;
};

// The answers of "volume.list", "file.volumeInfo" and "file.freeSpace", read afresh
// from the system on each call. They may block (a slow disk, a network share) and
// run on workers; every call on a network mount is held to the network limit.
class VolumeQueries {
public:
    explicit VolumeQueries(VolumeSystem system) : m_system(std::move(system)) {}

    const VolumeSystem &system() const { return m_system; }

    // The mount table now; empty when it cannot be read.
    std::vector<MountEntry> mounts() const;

    // One entry per shown volume, in mount-table order.
    ValueList listVolumes() const;
    // "root" and "uuid" of the volume holding `path` (which must exist); {} otherwise.
    ValueMap volumeInfo(const QByteArray &path) const;
    // Bytes free to the user on the volume of the nearest existing folder of `path`.
    std::optional<qint64> freeSpace(const QByteArray &path) const;
    // The nearest existing folder of `path`, links followed; none when a step on a
    // network mount did not answer in time.
    std::optional<QByteArray> nearestFolder(const QByteArray &path) const;

    // `path` with its links followed as far as it exists. Every look at the file system
    // that lands on a network mount, the path as written or where a link leads, is held
    // to the network limit.
    struct Resolved {
        QByteArray existing;  // the longest part that exists, links followed
        bool complete = true; // the whole path exists
        bool folder = true;   // `existing` is a folder
        bool answered = true; // false: a network mount did not answer in time
    };
    Resolved resolve(const QByteArray &path, const std::vector<MountEntry> &table) const;

    // The shown volumes of `table` with their names, to tell whether anything App
    // sees has changed.
    std::vector<ShownVolume> shownVolumes(const std::vector<MountEntry> &table) const;

private:
    ValueMap entry(const MountEntry &mount, const MountClass &cls) const;
    QString nameOf(const MountEntry &mount, const std::optional<QString> &label) const;

    VolumeSystem m_system;
};

// `path` made absolute (against the working folder) and cleaned of ".", ".." and
// repeated "/", without touching the file system.
QByteArray cleanAbsolute(QByteArrayView path);

} // namespace mv::host::volumes
