/*
 * Tests how CameraDetection turns successive port scans into a list of present cameras, and how
 * addUsbFacts fills in a camera's USB details. Each `apply` takes a whole scan and returns what
 * was added and removed against the state left by earlier calls, so the calls within a test build
 * on each other and cannot be reordered. An id belongs to one appearance of a port, and `forget`
 * takes that id. The USB test reads a temporary directory laid out like Linux sysfs.
 */
#include "host/camera/camera_detection.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv::host::camera;

namespace {

DetectedCamera cam(const char *port, const char *model = "PTP Camera") {
    DetectedCamera c;
    c.port = QString::fromLatin1(port);
    c.model = QString::fromLatin1(model);
    return c;
}

QStringList ports(const CameraDetection &d) {
    QStringList out;
    for (const auto &p : d.present())
        out << p.camera.port;
    return out;
}

TEST(CameraDetection, DiffsScansByPortInArrivalOrder) {
    struct Step {
        std::vector<const char *> scan;
        QStringList present;
        int added;
        int removed;
    };
    const std::vector<Step> steps = {
        {{"usb:001,004", "usb:001,002"}, {"usb:001,004", "usb:001,002"}, 2, 0},
        // Unchanged ports keep their place; a port reported twice is one camera.
        {{"usb:001,002", "usb:001,004", "usb:001,002"}, {"usb:001,004", "usb:001,002"}, 0, 0},
        {{"usb:001,002"}, {"usb:001,002"}, 0, 1},
        // Back again: a new appearance, at the end.
        {{"usb:001,004", "usb:001,002"}, {"usb:001,002", "usb:001,004"}, 1, 0},
        {{}, {}, 0, 2},
    };
    // One detector lives through all the steps, so each row starts from the state the row above
    // left: the fourth adds only usb:001,004, since the third dropped it and kept usb:001,002.
    CameraDetection d;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::vector<DetectedCamera> scan;
        for (const char *p : steps[i].scan)
            scan.push_back(cam(p));
        const auto changes = d.apply(scan);
        EXPECT_EQ(ports(d), steps[i].present) << "step " << i;
        EXPECT_EQ(int(changes.added.size()), steps[i].added) << "step " << i;
        EXPECT_EQ(int(changes.removed.size()), steps[i].removed) << "step " << i;
    }
}

TEST(CameraDetection, EachAppearanceHasItsOwnRandomId) {
    CameraDetection d;
    const QRegularExpression v4(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    QSet<QString> ids;
    for (int round = 0; round < 3; ++round) {
        const auto added = d.apply({cam("usb:002,007")}).added;
        ASSERT_EQ(added.size(), 1u);
        EXPECT_TRUE(v4.match(added[0].id).hasMatch()) << added[0].id.toStdString();
        ids.insert(added[0].id);
        // The empty scan ends the appearance; without it the next round would find the port
        // already present and add nothing.
        const auto removed = d.apply({}).removed;
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0], added[0].id);
    }
    EXPECT_EQ(ids.size(), 3);
}

TEST(CameraDetection, AForgottenPortStaysAwayUntilItVanishes) {
    CameraDetection d;
    // Taking the first entry as usb:001,005 relies on additions following the scan's order.
    const QString id = d.apply({cam("usb:001,005"), cam("usb:001,006")}).added[0].id;
    d.forget(id);
    EXPECT_EQ(d.find(id), nullptr);
    EXPECT_EQ(ports(d), QStringList{"usb:001,006"});

    // Still reported: not added again, and nothing to remove.
    auto changes = d.apply({cam("usb:001,005"), cam("usb:001,006")});
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(ports(d), QStringList{"usb:001,006"});

    // This scan lacks the forgotten port, which ends the forgetting. Nothing is reported as
    // removed, because `forget` had already taken the camera out of the list.
    EXPECT_TRUE(d.apply({cam("usb:001,006")}).empty());
    changes = d.apply({cam("usb:001,005"), cam("usb:001,006")});
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_NE(changes.added[0].id, id);
    EXPECT_EQ(ports(d), (QStringList{"usb:001,006", "usb:001,005"}));

    d.forget(QStringLiteral("no such id")); // nothing happens
    EXPECT_EQ(d.present().size(), 2u);
}

// The newline mimics sysfs, where such values end in one; the test expects them without it, so the
// reader has to strip it.
void writeAttr(const QString &dir, const char *name, const QByteArray &value) {
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(value + "\n");
}

TEST(CameraDetection, UsbFactsComeFromTheDeviceOnTheBusAndAddress) {
    QTemporaryDir sys;
    ASSERT_TRUE(sys.isValid());
    struct Device {
        const char *dir, *bus, *dev, *vendor, *product, *name, *serial;
    };
    // Address 12 exists on both buses, so a lookup by address alone could pick the wrong device.
    // The files hold plain decimals while ports are zero-padded: usb:001,012 has to match busnum 1
    // and devnum 12.
    for (const Device &d : {Device{"1-1", "1", "4", "04a9", "3218", "Canon Digital Camera", "A1B2"},
                            Device{"1-2", "1", "12", "05ac", "12a8", "iPhone", "00008030-001A2B3C"},
                            Device{"2-1", "2", "12", "1d6b", "0003", "xHCI Host Controller", ""}}) {
        const QString dir = sys.filePath(QLatin1String(d.dir));
        ASSERT_TRUE(QDir().mkpath(dir));
        writeAttr(dir, "busnum", d.bus);
        writeAttr(dir, "devnum", d.dev);
        writeAttr(dir, "idVendor", d.vendor);
        writeAttr(dir, "idProduct", d.product);
        writeAttr(dir, "product", d.name);
        if (*d.serial)
            writeAttr(dir, "serial", d.serial);
    }
    ASSERT_TRUE(QDir().mkpath(sys.filePath("usb1"))); // a hub without the attributes

    DetectedCamera phone = cam("usb:001,012", "Apple iPhone");
    addUsbFacts(phone, sys.path());
    EXPECT_EQ(phone.vendorId, 0x05ac);
    EXPECT_EQ(phone.productId, 0x12a8);
    EXPECT_EQ(phone.productName, "iPhone");
    EXPECT_EQ(phone.serial, "00008030-001A2B3C");

    DetectedCamera other = cam("usb:002,012");
    addUsbFacts(other, sys.path());
    EXPECT_EQ(other.vendorId, 0x1d6b);
    EXPECT_TRUE(other.serial.isEmpty());

    // An absent device, a port that is not USB and one without numbers: each must leave the camera
    // equal to a fresh one.
    for (const char *port : {"usb:003,001", "disk:/media/card", "usb:"}) {
        DetectedCamera c = cam(port);
        addUsbFacts(c, sys.path());
        EXPECT_EQ(c, cam(port)) << port;
    }
}

} // namespace
