#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/source_ref.h"
#include "engine/value.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace mv {

class MacSystem;

// What was read from a volume's disk once it appeared: whether a "DCIM" folder is
// directly under its mount path, and the maker signature of its sub-folders.
struct VolumeProbe {
    bool dcim = false;
    std::optional<QString> signature;

    // Reads the disk: call it off the main thread.
    static VolumeProbe read(const QString &path);

    friend bool operator==(const VolumeProbe &, const VolumeProbe &) = default;
};

// One entry of the host's "volume.list" answer.
struct MountedVolume {
    QString path; // the mount path
    QString name;
    std::optional<QString> uuid;
    bool removable = false;
    bool ejectable = false;
    bool network = false;
    bool root = false; // the start-up volume
    std::optional<std::int64_t> total; // capacity in bytes
    std::optional<std::int64_t> free;
    std::optional<QString> fs;     // file-system name
    std::optional<QString> remote; // a share's remount URL
    // Filled before the volume list is published (see probedVolumes); none: not read.
    std::optional<VolumeProbe> probe;

    // Throws BadHostValue when "path" or "name" is not a text: the whole list is then
    // unusable. Flags count only when true; sizes only as integers.
    static MountedVolume fromMap(const Value &entry);

    // The maker signature of the DCIM sub-folders; none without a readable DCIM
    // folder. Reads the disk: call it off the main thread.
    std::optional<QString> cardSignature() const;

    // Share URL, else UUID, else card signature, else none. Without a probe it reads
    // the disk (the card signature) when the first two are missing.
    std::optional<SourceRef> ref() const;

    friend bool operator==(const MountedVolume &, const MountedVolume &) = default;
};

// Every volume list the host reports: one at once, then one after each "volumes"
// event. A failed reading ends the stream with its error.
StreamProvider<QList<MountedVolume>>::Subscribe watchVolumes(MacSystem &system);
StreamProvider<QList<MountedVolume>>::Subscribe watchVolumes();

} // namespace mv
