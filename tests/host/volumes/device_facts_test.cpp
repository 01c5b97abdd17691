#include "host/volumes/device_facts.h"

#include "fake_devices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

using namespace mv::host::volumes;

namespace {

// A sysfs tree with the links and flags the kernel keeps for each kind of device.
class FakeSysfs {
public:
    FakeSysfs() { QDir().mkpath(root() + "/dev/block"); }
    QString root() const { return m_dir.path(); }

    // The device's folder under devices/, linked from dev/block/<major>:<minor>.
    void device(dev_t dev, const QString &path, const char *removable = nullptr, bool partition = false) {
        const QString full = root() + "/devices/" + path;
        QDir().mkpath(full);
        if (removable)
            write((partition ? full.section('/', 0, -2) : full) + "/removable", removable);
        if (partition)
            write(full + "/partition", "1");
        QFile::link(full, root() + QString("/dev/block/%1:%2").arg(major(dev)).arg(minor(dev)));
    }
    void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes + "\n");
    }

private:
    QTemporaryDir m_dir;
};

} // namespace

TEST(DeviceFacts, HowTheDeviceIsAttached) {
    FakeSysfs sys;
    const QString usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
    sys.device(makedev(8, 17), usb, "0", true);
    sys.device(makedev(179, 1), "platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", "0", true);
    sys.device(makedev(8, 32), "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdc", "1");
    sys.device(makedev(259, 1), "pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p1", "0", true);
    sys.device(makedev(7, 0), "virtual/block/loop0");
    QDir().mkpath(sys.root() + "/devices/virtual/block/loop0/loop");
    // An encrypted volume on the USB stick: the flags of the device beneath it count.
    sys.device(makedev(253, 7), "virtual/block/dm-7");
    QDir().mkpath(sys.root() + "/devices/virtual/block/dm-7/slaves");
    QFile::link(sys.root() + "/devices/" + usb, sys.root() + "/devices/virtual/block/dm-7/slaves/sdb1");

    mv::test::FakeDevices db;
    for (const dev_t d : {makedev(8, 17), makedev(179, 1), makedev(8, 32), makedev(259, 1), makedev(7, 0), makedev(253, 7)})
        db.set(d, {{"ID_FS_TYPE", "ext4"}});

    struct Row {
        const char *what;
        dev_t device;
        bool block, removable, ejectable, internal;
    };
    const Row rows[] = {
        {"USB stick partition", makedev(8, 17), true, true, true, false},
        {"SD card in an MMC slot", makedev(179, 1), true, true, true, false},
        {"disk flagged removable", makedev(8, 32), true, true, true, false},
        {"internal NVMe partition", makedev(259, 1), true, false, false, true},
        {"disk image on a loop device", makedev(7, 0), true, false, true, false},
        {"mapped device on the stick", makedev(253, 7), true, true, true, false},
        {"no block device", makedev(0, 45), false, false, false, false},
    };
    const QByteArray root = QFile::encodeName(sys.root());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const DeviceFacts facts = deviceFacts(row.device, db, root);
        EXPECT_EQ(facts.block, row.block);
        EXPECT_EQ(facts.removable, row.removable);
        EXPECT_EQ(facts.ejectable, row.ejectable);
        EXPECT_EQ(facts.internal, row.internal);
    }
    // A bus that udev names USB is portable even where the device tree does not say so.
    db.set(makedev(259, 1), {{"ID_FS_TYPE", "ext4"}, {"ID_BUS", "usb"}});
    EXPECT_TRUE(deviceFacts(makedev(259, 1), db, root).removable);
    // An anonymous device number (btrfs) finds nothing in sysfs.
    EXPECT_EQ(blockDeviceOf(makedev(0, 45), "/dev/nonexistent", root), std::nullopt);
    EXPECT_EQ(blockDeviceOf(makedev(8, 17), "/dev/sdb1", root), makedev(8, 17));
}

TEST(DeviceFacts, LabelAsWrittenFromUdev) {
    FakeSysfs sys;
    sys.device(makedev(8, 17), "pci0000:00/usb2/block/sdb/sdb1", "0", true);
    mv::test::FakeDevices db;
    // ID_FS_LABEL has "_" for the space; the encoded label keeps it.
    db.set(makedev(8, 17), {{"ID_FS_TYPE", "vfat"}, {"ID_FS_LABEL", "My_Card"},
                            {"ID_FS_LABEL_ENC", "My\\x20Card\\x20\\xe2\\x82\\xac"}, {"ID_FS_UUID", "1234-ABCD"}});
    DeviceFacts facts = deviceFacts(makedev(8, 17), db, QFile::encodeName(sys.root()));
    EXPECT_EQ(facts.label, QString("My Card €"));
    EXPECT_EQ(facts.uuid, QString("1234-ABCD"));
    // A file system without a label has none, and no other name is made up for it.
    db.set(makedev(8, 17), {{"ID_FS_TYPE", "vfat"}, {"ID_FS_UUID", "1234-ABCD"}});
    facts = deviceFacts(makedev(8, 17), db, QFile::encodeName(sys.root()));
    EXPECT_EQ(facts.label, std::nullopt);
    EXPECT_EQ(decodeUdevValue("a\\x2fb\\xZZc\\x4"), QByteArray("a/b\\xZZc\\x4"));
}
