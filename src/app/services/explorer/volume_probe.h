#pragma once

#include "app/core/providers.h"
#include "app/services/explorer/mounted_volume.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>

namespace mv {

class Clock;

using VolumesStream = StreamProvider<QList<MountedVolume>>;

// The volume lists of `raw`, each published once every volume in it has its probe:
// read on a worker once per appearance (the same path and UUID), at most `limit`
// waited for on `clock`; a read that takes longer counts as no DCIM and no
// signature, so a hung mount never holds the window. Network volumes are not read.
// A failure of `raw` is passed on.
VolumesStream::Subscribe probedVolumes(VolumesStream::Subscribe raw, Clock &clock,
                                       std::function<VolumeProbe(const QString &path)> probe = VolumeProbe::read,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

} // namespace mv
