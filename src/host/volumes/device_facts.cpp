/*
 * Works out how a mounted file system's block device is attached and what label and UUID it
 * carries. `blockDeviceOf` first settles the device number; `deviceFacts` then finds that number
 * in sysfs, joins what the device tree shows with udev's properties, and takes label and UUID from
 * udev or, failing that, from the device through libblkid. Nothing is kept between calls, and a
 * label or UUID that cannot be had stays unset.
 */
#include "host/volumes/device_facts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <blkid/blkid.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace mv::host::volumes {
namespace {

// With the root "/sys", device 8:1 gives "/sys/dev/block/8:1".
QByteArray sysfsBlock(const QByteArray &sysfsRoot, dev_t device) {
    return sysfsRoot + "/dev/block/" + QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
}

QByteArray readFirstLine(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Trimming drops the newline that ends a sysfs attribute, so the removable flag can be
    // compared with plain "1".
    return f.readLine(64).trimmed();
}

struct Attachment {
    bool removableFlag = false;
    bool usbOrMmc = false;
    bool loop = false;
};

// How the device hangs in the device tree. A partition takes the removable flag of
// its disk; a mapped device (encryption, LVM) that of the first device beneath it.
Attachment attachmentOf(const QString &node, int depth = 0) {
    Attachment a;
    // The sysfs entry is a symbolic link; only its resolved path names the buses the device hangs
    // on, which the checks below search for.
    const QString real = QFileInfo(node).canonicalFilePath();
    if (real.isEmpty())
        return a;
    a.usbOrMmc = real.contains(QLatin1String("/usb")) || real.contains(QLatin1String("/mmc"));
    a.loop = QFileInfo(real).fileName().startsWith(QLatin1String("loop")) &&
             QFileInfo::exists(real + QLatin1String("/loop"));
    // A partition's directory lies inside its disk's, as in ".../sda/sda1", and the "removable"
    // file is in the disk's.
    const QString disk = QFileInfo::exists(real + QLatin1String("/partition")) ? QFileInfo(real).path() : real;
    a.removableFlag = readFirstLine(disk + QLatin1String("/removable")) == "1";
    const QStringList below = QDir(real + QLatin1String("/slaves")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (!below.isEmpty() && depth < 8) {
        // A mapped device's own path shows no bus, so an encrypted volume on a USB stick is
        // recognised only through the device beneath it. The depth limit ends the descent after
        // eight steps.
        const Attachment under = attachmentOf(real + QLatin1String("/slaves/") + below.first(), depth + 1);
        a.removableFlag = a.removableFlag || under.removableFlag;
        a.usbOrMmc = a.usbOrMmc || under.usbOrMmc;
        a.loop = a.loop || under.loop;
    }
    return a;
}

std::optional<QString> nonEmpty(const QByteArray &bytes) {
    if (bytes.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}

// LABEL and UUID as libblkid reads them from the device itself; no cache, so a new
// label is seen at once.
void probe(dev_t device, std::optional<QString> *label, std::optional<QString> *uuid) {
    // The name is allocated by libblkid and belongs to this function, which frees it once the
    // probe has been opened.
    char *name = blkid_devno_to_devname(device);
    if (!name)
        return;
    blkid_probe pr = blkid_new_probe_from_filename(name);
    free(name);
    if (!pr)
        return;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    // Zero means one clear result. When nothing is found, signatures conflict or reading fails,
    // both outputs stay as they were.
    if (blkid_do_safeprobe(pr) == 0) {
        const char *value = nullptr;
        size_t length = 0;
        // The value points into the probe's own memory, so it is copied before the probe is freed.
        if (blkid_probe_lookup_value(pr, "LABEL", &value, &length) == 0 && value)
            *label = nonEmpty(QByteArray(value));
        if (blkid_probe_lookup_value(pr, "UUID", &value, &length) == 0 && value)
            *uuid = nonEmpty(QByteArray(value));
    }
    blkid_free_probe(pr);
}

} // namespace

std::optional<dev_t> blockDeviceOf(dev_t reported, const QByteArray &source, const QByteArray &sysfsRoot) {
    // Major 0 marks a number with no device behind it, as btrfs reports for its files; the mount's
    // source path then has to name the device.
    if (major(reported) != 0 && QFileInfo::exists(QFile::decodeName(sysfsBlock(sysfsRoot, reported))))
        return reported;
    if (source.startsWith("/dev/")) {
        struct stat st {};
        // `st_rdev` is the device the node stands for; `st_dev` would be the file system holding
        // the node. Links such as those in /dev/mapper are followed.
        if (::stat(source.constData(), &st) == 0 && S_ISBLK(st.st_mode))
            return st.st_rdev;
    }
    return std::nullopt;
}

DeviceFacts deviceFacts(dev_t device, const DeviceDatabase &database, const QByteArray &sysfsRoot) {
    DeviceFacts facts;
    const QString node = QFile::decodeName(sysfsBlock(sysfsRoot, device));
    if (!QFileInfo::exists(node))
        return facts;
    facts.block = true;
    const QHash<QByteArray, QByteArray> props = database.properties(device);
    const Attachment a = attachmentOf(node);
    const bool portable = a.usbOrMmc || a.removableFlag || props.value("ID_BUS") == "usb";
    facts.removable = portable;
    // A loop device can be ejected but is not removable; a fixed disk with none of these signs is
    // internal.
    facts.ejectable = portable || a.loop;
    facts.internal = !facts.ejectable;
    // The type decides, not the label: a file system udev found to have no label is not probed
    // again.
    if (props.contains("ID_FS_TYPE")) {
        // udev has probed the file system. ID_FS_LABEL turns spaces into "_"; the
        // encoded form keeps the label as written.
        facts.label = nonEmpty(decodeUdevValue(props.value("ID_FS_LABEL_ENC")));
        facts.uuid = nonEmpty(props.value("ID_FS_UUID"));
    } else {
        probe(device, &facts.label, &facts.uuid);
    }
    return facts;
}

} // namespace mv::host::volumes
