/*
 * Pins the exact maps and sentences that describe cameras, catalog items and device problems. The
 * inputs are built by hand, so no driver or detection runs. Where both sides are wrapped in Value,
 * whole maps are compared, and a key too many fails just like a missing one. keys() serves where
 * the order of the keys is checked as well.
 */
#include "host/camera/camera_maps.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace mv;
using namespace mv::host::camera;

namespace {

// Keeps the order in which the pairs are stored, so comparing the result with a list checks order
// and presence together. Each key must be a string, since string() is dereferenced.
QStringList keys(const ValueMap &m) {
    QStringList out;
    for (const auto &[k, v] : m)
        out << *k.string();
    return out;
}

TEST(CameraMaps, CameraMapTellsKindTransportSerialAndCountWhenReady) {
    struct Case {
        const char *what;
        DetectedCamera camera;
        bool locked;
        bool ready;
        ValueMap expected;
    };
    // One folder holding two items: the expected count of 2 shows that DCIM itself is not counted.
    const Catalog catalog({CatalogItem{"DCIM", true, 0, 0, 0, 0, {CatalogItem{}, CatalogItem{}}}});
    const std::vector<Case> cases = {
        // libgphoto2 names every current iPhone "Apple iPhone 5 (PTP mode)": the product
        // name stands in.
        {"iPhone, ready",
         {"usb:001,012", "Apple iPhone 5 (PTP mode)", 0x05ac, 0x12a8, "iPhone", "00008030-001A"},
         false,
         true,
         {{"id", "X"}, {"name", "iPhone"}, {"kind", "iPhone"}, {"transport", "usb"}, {"locked", false},
          {"ready", true}, {"canEject", true}, {"serial", "00008030-001A"}, {"count", 2}}},
        {"iPad, locked and opening",
         {"usb:001,013", "Apple iPad", 0x05ac, 0x12ab, "iPad", ""},
         true,
         false,
         {{"id", "X"}, {"name", "iPad"}, {"kind", "iPad"}, {"transport", "usb"}, {"locked", true},
          {"ready", false}, {"canEject", true}}},
        {"a phone name from another vendor",
         {"usb:001,014", "", 0x04a9, 1, "iPhone", ""},
         false,
         false,
         {{"id", "X"}, {"name", "Camera"}, {"kind", "Camera"}, {"transport", "usb"}, {"locked", false},
          {"ready", false}, {"canEject", true}}},
        {"a folder camera",
         {"disk:/tmp/x", "Directory Browse", 0, 0, "", ""},
         false,
         true,
         {{"id", "X"}, {"name", "Directory Browse"}, {"kind", "Camera"}, {"transport", "other"}, {"locked", false},
          {"ready", true}, {"canEject", true}, {"count", 2}}},
    };
    // The catalog pointer tells readiness: null gives "ready" false and no "count". An empty
    // serial leaves its key out. The third case has the product name iPhone under another vendor
    // id and an empty model, so both name and kind fall back to Camera.
    for (const Case &c : cases)
        EXPECT_EQ(Value(cameraInfo("X", c.camera, c.locked, c.ready ? &catalog : nullptr)), Value(c.expected))
            << c.what;
}

TEST(CameraMaps, ItemMapHasOnlyWhatTheDriverSet) {
    CatalogItem folder{"100TEST", true, 0, 1'600'000'000, 0, 0, {CatalogItem{}, CatalogItem{}, CatalogItem{}}};
    // The folder path is joined as given with one slash added, hence three slashes in a row.
    // Seconds become milliseconds (× 1000), and the count is the three children.
    EXPECT_EQ(Value(itemInfo(folder, "/DCIM//")),
              Value(ValueMap{{"name", "100TEST"}, {"path", "/DCIM///100TEST"}, {"modified", 1'600'000'000'000LL},
                             {"dir", true}, {"count", 3LL}}));

    CatalogItem file{"IMG.JPG", false, 4096, 0, 4000, 0, {}};
    // A zero mtime or height drops its key while the width of 4000 stays. An empty folder path
    // gives the bare name, without a leading slash.
    EXPECT_EQ(keys(itemInfo(file, "")), (QStringList{"name", "path", "dir", "size", "width"}));
    EXPECT_EQ(itemInfo(file, "")[1].second, Value("IMG.JPG"));

    file.height = 3000;
    file.mtime = 5;
    EXPECT_EQ(Value(itemInfo(file, "DCIM")),
              Value(ValueMap{{"name", "IMG.JPG"}, {"path", "DCIM/IMG.JPG"}, {"modified", 5000LL}, {"dir", false},
                             {"size", 4096LL}, {"width", 4000}, {"height", 3000}}));
}

TEST(CameraMaps, MessagesNameTheDeviceOrSayTheDevice) {
    EXPECT_EQ(messages::locked("Apple iPhone"), "Unlock Apple iPhone to see its files.");
    EXPECT_EQ(messages::locked(""), "Unlock the device to see its files.");
    EXPECT_EQ(messages::stillReading(""), QStringLiteral("Still reading the device\u2026"));
    EXPECT_EQ(messages::busy("Nikon DSC D750"),
              "Another program is using Nikon DSC D750. Eject it in Files or close that program; Murnavelle will "
              "try again.");
    EXPECT_EQ(messages::openFailed("", "I/O problem"), "Could not open the device: I/O problem.");
    EXPECT_EQ(messages::noFolder("/DCIM//x", "Canon"), "No folder /DCIM//x on Canon");
    EXPECT_EQ(messages::noLongerOnDevice("DCIM"), "DCIM is no longer on the device.");
}

} // namespace
