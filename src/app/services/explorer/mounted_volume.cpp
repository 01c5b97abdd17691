/*
 * Turns the host's volume entries into MountedVolume values and works out a reference by which a
 * volume can be known again. The reference comes from the share URL, the UUID or the names of the
 * folders under DCIM, in that order. VolumeProbe reads the disk part ahead of time, and ref then
 * uses the probe instead of the disk.
 */
#include "app/services/explorer/mounted_volume.h"

#include "app/core/errors.h"
#include "app/services/explorer/host_item.h"
#include "app/services/explorer/host_list_watch.h"
#include "app/services/platform/apple_device.h"
#include "app/services/platform/mac_system.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace mv {

namespace {

std::optional<QString> optionalText(const Value &map, const char *key)
{
    if (const QString *s = map[key].string())
        return *s;
    return std::nullopt;
}

} // namespace

MountedVolume MountedVolume::fromMap(const Value &entry)
{
    const QString *path = entry["path"].string();
    const QString *name = entry["name"].string();
    if (!path || !name)
        throw BadHostValue("volume list: an entry without a text \"path\" and \"name\": " +
                           entry.debugString().toStdString());
    MountedVolume v;
    v.path = *path;
    v.name = *name;
    v.uuid = optionalText(entry, "uuid");
    v.removable = flagValue(entry["removable"]);
    v.ejectable = flagValue(entry["ejectable"]);
    v.network = flagValue(entry["network"]);
    v.root = flagValue(entry["root"]);
    v.total = entry["total"].integer();
    v.free = entry["free"].integer();
    v.fs = optionalText(entry, "fs");
    v.remote = optionalText(entry, "remote");
    return v;
}

std::optional<QString> MountedVolume::cardSignature() const
{
    const QDir dcim(QDir(path).filePath(QStringLiteral("DCIM")));
    if (!dcim.exists())
        return std::nullopt;
    // Hidden folders count too. The names are passed on in no set order, as sorting is turned off.
    const QStringList folders = dcim.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    return dcimSignature(folders);
}

VolumeProbe VolumeProbe::read(const QString &path)
{
    VolumeProbe probe;
    MountedVolume volume;
    // Only the path is filled in, which is all cardSignature reads.
    volume.path = path;
    probe.dcim = QFileInfo(QDir(path).filePath(QStringLiteral("DCIM"))).isDir();
    if (probe.dcim)
        probe.signature = volume.cardSignature();
    return probe;
}

std::optional<SourceRef> MountedVolume::ref() const
{
    // A network volume with a URL is a share even when it also has a UUID; without the URL it goes
    // on to the next cases.
    if (network && remote)
        return ShareRef(*remote);
    if (uuid)
        return VolumeRef(*uuid);
    // A probe settles the answer even without a signature: none is returned and the disk is not
    // read again.
    if (probe)
        return probe->signature ? std::optional<SourceRef>(CardRef(*probe->signature)) : std::nullopt;
    if (std::optional<QString> signature = cardSignature())
        return CardRef(*signature);
    return std::nullopt;
}

using VolumesProvider = StreamProvider<QList<MountedVolume>>;

VolumesProvider::Subscribe watchVolumes(MacSystem &system)
{
    return watchHostList<MountedVolume>(system, QStringLiteral("volume.list"), QStringLiteral("volumes"));
}

VolumesProvider::Subscribe watchVolumes() { return watchVolumes(MacSystem::instance()); }

} // namespace mv
