/*
 * Plays the host's side of the camera channel and checks what the app makes of its answers. A
 * HostRig handler receives each method call, looks at the arguments and replies with a value or an
 * error; returning false leaves the call unhandled. CameraBackend and watchCameras run against the
 * rig's system object, and runSync or processEventsUntil turns the event loop until a result is
 * there. Handlers capture local counters and flags by reference, so a test changes the host's
 * behaviour between two calls by setting a variable.
 */
#include "app/core/errors.h"
#include "app/services/explorer/camera_backend.h"
#include "app/services/explorer/camera_device.h"
#include "app/services/platform/apple_device.h"

#include "mv_test/async.h"
#include "mv_test/host_rig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mv;
using host::EventHandler;

namespace {

ValueMap cameraMap(const QString &id, const QString &name) { return ValueMap{{"id", id}, {"name", name}}; }

// The name is the last part of the path, so "DCIM/100/IMG_00001.JPG" is sent as "IMG_00001.JPG".
// The creation time is in milliseconds and sent as an integer, since a double is not read as a
// date.
ValueMap itemMap(const QString &path, std::int64_t createdMs)
{
    return ValueMap{{"name", path.section('/', -1)}, {"path", path}, {"size", 100}, {"created", createdMs}};
}

// A failed ASSERT here returns from this helper alone; the calling test is marked failed but runs
// on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty bytes, so a comparison with expected content fails
// without a separate check.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ExplorerEntry entryAt(const QString &path)
{
    ExplorerEntry e;
    e.path = path;
    e.name = path.section('/', -1);
    e.kind = entryKindFor(e.name);
    return e;
}

} // namespace

TEST(CameraDeviceTest, FromMapReadsEachKeyStrictly) {
    // An unknown key such as "extra" must not make the map unreadable.
    const CameraDevice full = CameraDevice::fromMap(ValueMap{
        {"id", "usb:001,004"}, {"name", "EOS R6"}, {"kind", "Digital camera"}, {"serial", "0123"},
        {"transport", "usb"}, {"locked", true}, {"ready", true}, {"count", 812}, {"extra", 1}});
    EXPECT_EQ(full.id, "usb:001,004");
    EXPECT_EQ(full.name, "EOS R6");
    EXPECT_EQ(full.kind, "Digital camera");
    EXPECT_EQ(full.serial, QString("0123"));
    EXPECT_TRUE(full.usb);
    EXPECT_TRUE(full.locked);
    EXPECT_TRUE(full.ready);
    EXPECT_EQ(full.count, 812);

    // Optional keys of the wrong type count as missing and do not throw: the double 1.0 is no
    // count and the number 5 is no serial.
    const CameraDevice loose = CameraDevice::fromMap(ValueMap{
        {"id", "c"}, {"name", "C"}, {"transport", "other"}, {"ready", "true"}, {"count", 1.0}, {"serial", 5}});
    EXPECT_EQ(loose.kind, "");
    EXPECT_FALSE(loose.usb);
    EXPECT_FALSE(loose.locked); // missing
    EXPECT_FALSE(loose.ready);  // the text "true" is not true
    EXPECT_EQ(loose.count, std::nullopt);
    EXPECT_EQ(loose.serial, std::nullopt);

    // The id and the name are the two keys a camera cannot do without. Each is left out once and
    // given with a wrong type once, and all four maps must throw.
    for (const Value &bad : {Value(ValueMap{{"name", "C"}}), Value(ValueMap{{"id", "c"}}),
                             Value(ValueMap{{"id", 4}, {"name", "C"}}), Value(ValueMap{{"id", "c"}, {"name", true}})})
        EXPECT_THROW(CameraDevice::fromMap(bad), BadHostValue) << bad.debugString().toStdString();
}

TEST(CameraDeviceTest, PhonesAndCamerasByKindAndSerial) {
    // A reference key is a prefix for the device type and a normalised serial. For phones the
    // leading zeros of each part go and letters become capitals: "00008120-000a1b2c3d4e5f6a" gives
    // "8120-A1B2C3D4E5F6A". For cameras "0x1f2e" keeps its zero and becomes "0X1F2E". The kind
    // must begin with the Apple model name, so "my iPhone" is a camera.
    const struct {
        const char *kind;
        const char *serial; // none: no serial
        bool phone;
        const char *key;    // none: no reference
    } cases[] = {
        {"iPhone15,2", "00008120-000a1b2c3d4e5f6a", true, "ios:8120-A1B2C3D4E5F6A"},
        {"iPad13,4", "abc", true, "ios:ABC"},
        {"iPod9,1", nullptr, true, nullptr},
        {"Digital camera", "0x1f2e", false, "ptp:0X1F2E"},
        {"Digital camera", "", false, nullptr},
        {"", nullptr, false, nullptr},
        {"my iPhone", "1", false, "ptp:1"},
    };
    for (const auto &c : cases) {
        CameraDevice d;
        d.kind = c.kind;
        // A null pointer leaves the serial unset, while "" sets an empty one. The table has both,
        // and neither may give a reference.
        if (c.serial)
            d.serial = QString(c.serial);
        EXPECT_EQ(d.isPhone(), c.phone) << c.kind;
        const std::optional<SourceRef> ref = d.ref();
        if (c.key) {
            ASSERT_TRUE(ref) << c.kind;
            EXPECT_EQ(ref->key(), c.key);
        } else {
            EXPECT_EQ(ref, std::nullopt) << c.kind;
        }
    }
}

TEST(WatchCamerasTest, ReadsAgainOnCameraEventsAndEndsWithAReadError) {
    int reads = 0;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "camera.list")
            return false;
        // The count tells the handler which answer is due and later proves which events caused a
        // read.
        ++reads;
        if (reads == 1)
            r.success(); // no answer: no cameras
        else if (reads == 2)
            r.success(ValueList{cameraMap("a", "A"), cameraMap("b", "B")});
        else
            r.error("io", "device list unreadable");
        return true;
    });
    StreamProvider<QList<CameraDevice>> provider(watchCameras(*rig.system));
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().value.has_value(); }));
    EXPECT_TRUE(provider.state().value->isEmpty());
    // The first list can arrive before the stream subscribes to host events. An event emitted in
    // that gap could be missed, so the test waits for the listener first.
    ASSERT_TRUE(test::processEventsUntil([] { return EventHandler::shared().listening(); }));

    // An event of another type must not cause a read. Draining the loop gives a wrongly started
    // one time to show in the count.
    EventHandler::shared().emit(ValueMap{{"type", "volumes"}});
    test::drainEvents();
    EXPECT_EQ(reads, 1);

    EventHandler::shared().emit(ValueMap{{"type", "cameras"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().value->size() == 2; }));
    EXPECT_EQ(provider.state().value->at(1).name, "B");

    EventHandler::shared().emit(ValueMap{{"type", "cameras"}});
    ASSERT_TRUE(test::processEventsUntil([&] { return provider.state().error.has_value(); }));
    EXPECT_TRUE(provider.state().error->contains("device list unreadable")) << provider.state().error->toStdString();
    // The read error ended the stream, so this event finds nobody to read for it and the count
    // stays at 3.
    EventHandler::shared().emit(ValueMap{{"type", "cameras"}});
    test::drainEvents();
    EXPECT_EQ(reads, 3);
}

TEST(CameraBackendTest, ListSortsAndPassesChannelErrorsUnchanged) {
    bool locked = false;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "camera.children")
            return false;
        if (locked) {
            r.error("locked", "Unlock the iPhone to see its photos");
            return true;
        }
        EXPECT_EQ(call.arguments["id"], Value("cam-1"));
        EXPECT_EQ(call.arguments["path"], Value("DCIM"));
        // The items come out of order on purpose: b.JPG, a folder, a.MOV. The list must put the
        // folder first and then the files by name, which fixes the indexes used below.
        r.success(ValueList{
            ValueMap{{"name", "b.JPG"}, {"path", "DCIM/b.JPG"}, {"size", 7}, {"modified", 1700000000000LL},
                     {"created", 1.5e12}, {"width", 6000}, {"height", 4000}, {"duration", 2}},
            ValueMap{{"name", "100CANON"}, {"path", "DCIM/100CANON"}, {"dir", true}, {"count", 3}},
            ValueMap{{"name", "a.MOV"}, {"path", "DCIM/a.MOV"}, {"duration", 12.5}, {"modified", "today"}}});
        return true;
    });
    CameraBackend backend("cam-1", *rig.system);
    const QList<ExplorerEntry> entries = test::runSync(backend.list("DCIM"));
    ASSERT_EQ(entries.size(), 3);
    EXPECT_TRUE(entries[0].isDir);
    EXPECT_EQ(entries[0].kind, EntryKind::folder);
    EXPECT_EQ(entries[0].count, 3);
    EXPECT_EQ(entries[1].path, "DCIM/a.MOV");
    EXPECT_EQ(entries[1].kind, EntryKind::video);
    EXPECT_EQ(entries[1].duration, 12.5);
    // The text "today" is no timestamp, so the field stays unset and the entry is still listed.
    EXPECT_EQ(entries[1].modified, std::nullopt);
    const ExplorerEntry &photo = entries[2];
    EXPECT_EQ(photo.size, 7);
    EXPECT_EQ(photo.modified, Timestamp::fromMs(1700000000000LL));
    EXPECT_EQ(photo.created, std::nullopt); // a double is not a date
    EXPECT_EQ(photo.width, 6000);
    EXPECT_EQ(photo.height, 4000);
    // The host sent the integer 2. A duration takes integers and doubles alike, unlike the dates,
    // which refuse a double.
    EXPECT_EQ(photo.duration, 2.0);
    EXPECT_FALSE(photo.edited || photo.live);

    locked = true;
    try {
        test::runSync(backend.list("DCIM"));
        // Reached when list() returns normally; without it a missing error would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code, "locked");
        EXPECT_EQ(e.message, "Unlock the iPhone to see its photos");
    }
}

TEST(CameraBackendTest, MediaIsTheNewestTwentyThousandWithoutSidecars) {
    ValueList items;
    const std::int64_t base = 1600000000000LL;
    for (int i = 0; i < 25000; ++i) {
        const QString stem = QStringLiteral("DCIM/100/IMG_%1").arg(i, 5, 10, QLatin1Char('0'));
        // In each ten files one is a video, one is raw and eight are JPGs. The last digit of the
        // index therefore tells the extension, which the checks below use.
        const char *ext = i % 10 == 0 ? ".MOV" : i % 10 == 1 ? ".CR3" : ".JPG";
        items.push_back(itemMap(stem + ext, base + i * 1000LL));
        if (i % 100 == 0) { // sidecars, newer than any photo, are not media
            // The newest photo is 24,999,000 ms after the base and the sidecars are 100,000,000 ms
            // after it. If they were filtered after the limit was applied, these 500 items would
            // take places from photos.
            items.push_back(itemMap(stem + ".THM", base + 100000000LL));
            items.push_back(itemMap(stem + ".XMP", base + 100000000LL));
        }
    }
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "camera.media")
            return false;
        EXPECT_EQ(call.arguments["id"], Value("cam-1"));
        r.success(items);
        return true;
    });
    CameraBackend backend("cam-1", *rig.system);
    const QList<ExplorerEntry> media = test::runSync(backend.media());
    ASSERT_EQ(media.size(), ExplorerBackend::kMediaLimit);
    // Newest first, the kept indexes run from 24999 down to 5000, which is 20,000 files. Index
    // 5000 ends in 0, so the last one is a .MOV.
    EXPECT_EQ(media.first().path, "DCIM/100/IMG_24999.JPG");
    EXPECT_EQ(media.last().path, "DCIM/100/IMG_05000.MOV");
    int raw = 0;
    for (const ExplorerEntry &e : media) {
        ASSERT_TRUE(isMediaKind(e.kind)) << e.path.toStdString();
        raw += e.kind == EntryKind::raw;
    }
    // One index in ten ends in 1, so the 20,000 kept files hold 2,000 raw ones.
    EXPECT_EQ(raw, 2000);

    // A caller that stopped waiting gets no list.
    auto token = CancelToken::create();
    // The token is cancelled before the call although the host would still answer with the full
    // list, so the throw comes from the token and not from a host error.
    token->cancel();
    EXPECT_THROW(test::runSync(backend.media(token)), CopyCancelled);
}

TEST(CameraBackendTest, ThumbnailIsNoneOnAChannelErrorAndThrowsWithoutAHandler) {
    // Mode 0 answers with bytes, mode 1 with a channel error, and mode 2 leaves the call
    // unhandled. An item without a thumbnail is an ordinary result, but a host that lacks the
    // method must stay visible as an exception.
    int mode = 0;
    test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
        if (call.method != "camera.thumbnail" || mode == 2)
            return false;
        EXPECT_EQ(call.arguments["path"], Value("DCIM/a.JPG"));
        EXPECT_EQ(call.arguments["px"], Value(320));
        if (mode == 0)
            r.success(QByteArray("\xff\xd8jpeg"));
        else
            r.error("not_found", "No such item");
        return true;
    });
    CameraBackend backend("cam-1", *rig.system);
    EXPECT_EQ(test::runSync(backend.thumbnail(entryAt("DCIM/a.JPG"), 320)), QByteArray("\xff\xd8jpeg"));
    mode = 1;
    EXPECT_EQ(test::runSync(backend.thumbnail(entryAt("DCIM/a.JPG"), 320)), std::nullopt);
    mode = 2;
    EXPECT_THROW(test::runSync(backend.thumbnail(entryAt("DCIM/a.JPG"), 320)), NotImplementedError);
}

TEST(CameraBackendTest, DownloadSavedElsewhereEndsAtTheTarget) {
    QTemporaryDir dir;
    const QString target = dir.filePath("IMG_1.JPG");
    const struct {
        const char *name;
        const char *savedAs; // the host's reply; none: no reply
        bool cancel;         // the user cancels while the host writes
        // True when the host's file must end up at the target and vanish from the name the host
        // chose.
        bool moved;
    } cases[] = {
        {"at the target", "IMG_1.JPG", false, false},
        {"no reply", nullptr, false, false},
        {"another name", "IMG_1 (1).JPG", false, true},
        {"another name, cancelled", "IMG_1 (2).JPG", true, true},
        {"a name that does not exist", "gone.JPG", false, false},
    };
    for (const auto &c : cases) {
        QFile::remove(target);
        // The target already exists with known content before each download, so a case in which
        // nothing arrives can be told from one that wrote the file.
        writeFile(target, "placeholder");
        auto token = CancelToken::create();
        // Stays empty if the download method is never called, which the ASSERT after the copy
        // catches before the arguments are read.
        std::optional<Value> arguments;
        test::HostRig rig([&](const MethodCall &call, const MethodResult &r) {
            if (call.method == "camera.cancel") {
                r.success();
                return true;
            }
            if (call.method != "camera.download")
                return false;
            arguments = call.arguments;
            // For "gone.JPG" the host names a file it never wrote, so the backend is given a path
            // with nothing to move.
            if (c.savedAs && QString(c.savedAs) != "gone.JPG") {
                writeFile(dir.filePath(c.savedAs), QByteArray("photo bytes ") + c.name);
            }
            if (c.cancel)
                token->cancel(); // arrives before the host answers
            if (c.savedAs)
                r.success(dir.filePath(c.savedAs));
            else
                r.success();
            return true;
        });
        CameraBackend backend("cam-1", *rig.system);
        QCoro::Task<> copy = backend.copyFile(entryAt("DCIM/100/IMG_1.JPG"), target, {}, token, {});
        // The cancelled copy throws, yet its row has moved set: the finished file is still taken
        // to the target, so no stray "IMG_1 (2).JPG" stays in the folder.
        if (c.cancel)
            EXPECT_THROW(test::runSync(std::move(copy)), CopyCancelled) << c.name;
        else
            test::runSync(std::move(copy));
        ASSERT_TRUE(arguments) << c.name;
        EXPECT_EQ((*arguments)["id"], Value("cam-1"));
        EXPECT_EQ((*arguments)["path"], Value("DCIM/100/IMG_1.JPG"));
        EXPECT_EQ((*arguments)["dir"], Value(dir.path()));
        EXPECT_EQ((*arguments)["name"], Value("IMG_1.JPG"));
        EXPECT_EQ((*arguments)["fill"], Value(true)) << "the target is the copy's own file";
        if (c.moved) {
            EXPECT_EQ(readFile(target), QByteArray("photo bytes ") + c.name) << c.name;
            EXPECT_FALSE(QFile::exists(dir.filePath(c.savedAs))) << c.name;
        } else if (c.savedAs && QString(c.savedAs) == "IMG_1.JPG") {
            EXPECT_EQ(readFile(target), QByteArray("photo bytes ") + c.name) << c.name;
        } else {
            // With no reply, or a reply naming a missing file, the copy ends without an error and
            // the target keeps what it held.
            EXPECT_EQ(readFile(target), "placeholder") << c.name;
        }
    }
}
