// Volumes on real mounts: ext4 disk images and tmpfs mounted in the private mount
// namespace that scripts/test-servers/private-mounts.sh gives this test (with a tmpfs
// over /media), on the private D-Bus bus of dbus-session.sh. Nothing of it is seen
// outside. Skipped with the reason where no such namespace can be made.
#include "volume_rig.h"

#include "fake_devices.h"
#include "host/volumes/mount_table.h"
#include "host/volumes/mount_table_cache.h"
#include "mv_test/dbus_mock.h"
#include "mv_test/tool_run.h"
#include "tree.h"

#include "app/services/platform/mac_folder.h"
#include "app/services/platform/mac_system.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

using namespace mv;
using namespace mv::host::volumes;
using mv::test::MediaMaker;
using mv::test::VolumeRig;
using namespace std::chrono_literals;

#define REQUIRE_PRIVATE_MOUNTS()                                                                                        \
    do {                                                                                                               \
        if (qgetenv("MV_PRIVATE_MOUNTS") != "1")                                                                       \
            GTEST_SKIP() << (qEnvironmentVariableIsSet("MV_PRIVATE_MOUNTS_SKIP")                                       \
                                 ? qgetenv("MV_PRIVATE_MOUNTS_SKIP").toStdString()                                     \
                                 : std::string("runs only under scripts/test-servers/private-mounts.sh"));             \
    } while (false)

namespace {

const QString kCard = QStringLiteral("/media/My Card");
const QString kUuid = QStringLiteral("3a6b1f0e-8c2d-4e5f-9a7b-1c2d3e4f5a6b");

struct ToolRun {
    int code = -1;
    QString output;
};

// Code -1 when the program did not start, hung or crashed.
ToolRun tool(const QString &program, const QStringList &args) {
    const mv::test::ToolRun r = mv::test::runTool(program, args, {}, {}, 60000);
    if (!r.error.isEmpty())
        return {-1, r.error};
    return {r.exitCode, QString::fromLocal8Bit(r.out + r.err).trimmed()};
}

std::optional<MountEntry> mountAt(const QString &point) {
    QFile f("/proc/self/mountinfo");
    f.open(QIODevice::ReadOnly);
    std::optional<MountEntry> found;
    for (const MountEntry &m : parseMountInfo(f.readAll())) {
        if (m.mountPoint == QFile::encodeName(point))
            found = m;
    }
    return found;
}

// An ext4 image labelled "My Card" with a known UUID.
class Card {
public:
    Card() {
        image = m_dir.filePath("card.img");
        QFile f(image);
        f.open(QIODevice::WriteOnly);
        f.resize(16 * 1024 * 1024);
        f.close();
        MediaMaker::run("mkfs.ext4", {"-q", "-F", "-L", "My Card", "-U", kUuid, image});
    }
    ~Card() {
        for (const QString &point : mounted)
            while (mountAt(point))
                tool("umount", {point});
    }
    // Mounts the image at `point` through a loop device; false with the reason when
    // this machine has none to give.
    bool mount(const QString &point, QString *why) {
        QDir().mkpath(point);
        const ToolRun r = tool("mount", {"-o", "loop", image, point});
        if (r.code != 0) {
            *why = r.output;
            return false;
        }
        mounted << point;
        return true;
    }
    QString image;
    QStringList mounted;

private:
    QTemporaryDir m_dir;
};

struct Space {
    qint64 total = 0, free = 0;
};
Space spaceOf(const QString &path) {
    struct statvfs st {};
    ::statvfs(QFile::encodeName(path).constData(), &st);
    return {qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

const Value *entryAt(const ValueList &list, const QString &path) {
    for (const Value &v : list) {
        if (v["path"] == Value(path))
            return &v;
    }
    return nullptr;
}

// Runs the event loop, sleeping between events, until `done` or the time is up.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    QTimer tick;
    tick.start(20);
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The number of "volumes" events once `expected` have come (or 30 s passed) and a
// little longer for any extra.
int eventsSettled(VolumeRig &rig, int expected) {
    waitUntil([&] { return rig.volumeEvents >= expected; }, 30s);
    waitUntil([] { return false; }, 400ms);
    return rig.volumeEvents;
}

VolumeBridge::Parts partsWith(std::shared_ptr<test::FakeDevices> devices) {
    VolumeSystem system;
    system.devices = std::move(devices);
    return VolumeRig::parts(system);
}

// The card mounted at kCard after the bridge started watching; `skip` says why not
// when this machine gives no loop device.
struct MountedCard {
    explicit MountedCard(std::shared_ptr<test::FakeDevices> devices = std::make_shared<test::FakeDevices>())
        : rig(partsWith(std::move(devices))) {
        if (card.mount(kCard, &skip))
            firstEvents = eventsSettled(rig, 1);
    }
    Card card;
    VolumeRig rig;
    QString skip;
    int firstEvents = 0;
};

#define MOUNT_CARD_OR_SKIP(name, ...)                                                                                  \
    MountedCard name{__VA_ARGS__};                                                                                     \
    if (!name.skip.isEmpty())                                                                                          \
        GTEST_SKIP() << "no disk image can be mounted here: " << name.skip.toStdString();                               \
    ASSERT_EQ(name.firstEvents, 1)

} // namespace

TEST(RealMounts, CardComesIsRenamedAndGoes) {
    REQUIRE_PRIVATE_MOUNTS();
    // No udev runs here: labels come from the device through libblkid.
    auto devices = std::make_shared<test::FakeDevices>();
    MOUNT_CARD_OR_SKIP(mounted, devices);
    VolumeRig &rig = mounted.rig;

    MethodReply reply = rig.call("volume.list");
    ASSERT_TRUE(reply.isSuccess());
    const Value *entry = entryAt(*reply.value.list(), kCard);
    ASSERT_NE(entry, nullptr) << reply.value.debugString().toStdString();
    const Space space = spaceOf(kCard);
    EXPECT_EQ((*entry)["name"], Value("My Card"));
    EXPECT_EQ((*entry)["uuid"], Value(kUuid));
    EXPECT_EQ((*entry)["total"], Value(space.total));
    EXPECT_EQ((*entry)["free"], Value(space.free));
    EXPECT_EQ((*entry)["fs"], Value("ext4"));
    EXPECT_EQ((*entry)["ejectable"], Value(true));
    EXPECT_EQ((*entry)["removable"], Value(false));
    EXPECT_EQ((*entry)["internal"], Value(false));
    EXPECT_EQ((*entry)["network"], Value(false));
    EXPECT_EQ((*entry)["root"], Value(false));
    EXPECT_FALSE(entry->map()->contains(u"remote"));
    // The tmpfs under the volumes is none of them.
    EXPECT_EQ(entryAt(*reply.value.list(), "/media"), nullptr);

    // A tmpfs where volumes appear is no volume: not listed, no event.
    QDir().mkpath("/media/x");
    ASSERT_EQ(tool("mount", {"-t", "tmpfs", "none", "/media/x"}).code, 0);
    EXPECT_EQ(eventsSettled(rig, 1), 1);
    EXPECT_EQ(entryAt(*rig.call("volume.list").value.list(), "/media/x"), nullptr);
    ASSERT_EQ(tool("umount", {"/media/x"}).code, 0);
    EXPECT_EQ(eventsSettled(rig, 1), 1);

    // A new label, announced by the device manager's "change": one event, new name.
    const std::optional<MountEntry> mount = mountAt(kCard);
    ASSERT_TRUE(mount.has_value());
    const ToolRun relabel = tool("e2label", {QFile::decodeName(mount->source), "Trip 2024"});
    ASSERT_EQ(relabel.code, 0) << relabel.output.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(mount->source.constData(), &st), 0);
    devices->change(st.st_rdev);
    ASSERT_EQ(eventsSettled(rig, 2), 2);
    entry = nullptr;
    reply = rig.call("volume.list");
    entry = entryAt(*reply.value.list(), kCard);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["name"], Value("Trip 2024"));
    // A change that alters nothing App sees sends nothing.
    devices->change(st.st_rdev);
    EXPECT_EQ(eventsSettled(rig, 2), 2);

    // The volume of a path inside, by its real path; a missing one has none.
    ASSERT_TRUE(QDir().mkpath(kCard + "/DCIM"));
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", kCard + "/DCIM/../DCIM"}}).value,
              Value(ValueMap{{"root", kCard}, {"uuid", kUuid}}));
    EXPECT_EQ(rig.call("file.volumeInfo", ValueMap{{"path", kCard + "/missing"}}).value, Value(ValueMap{}));
    // A folder yet to be made answers for the card.
    EXPECT_EQ(rig.call("file.freeSpace", ValueMap{{"path", kCard + "/new/deeper"}}).value, Value(spaceOf(kCard).free));

    ASSERT_EQ(tool("umount", {kCard}).code, 0);
    EXPECT_EQ(eventsSettled(rig, 3), 3);
    EXPECT_EQ(entryAt(*rig.call("volume.list").value.list(), kCard), nullptr);
}

TEST(RealMounts, FolderFoundOnTheCardMountedElsewhere) {
    REQUIRE_PRIVATE_MOUNTS();
    Card card;
    VolumeRig rig(partsWith(std::make_shared<test::FakeDevices>()));
    MacSystem app(rig.engine.appMessenger());
    QString why;
    if (!card.mount(kCard, &why))
        GTEST_SKIP() << "no disk image can be mounted here: " << why.toStdString();
    ASSERT_TRUE(QDir().mkpath(kCard + "/DCIM/Trip"));
    const TransferTarget target = TransferTarget::blank(TargetKind::localFolder)
                                      .copyWith({.basePath = kCard + "/DCIM/Trip", .volumeUuid = kUuid.toUpper(),
                                                 .volumeRoot = kCard});
    EXPECT_EQ(test::runSync(resolveMacFolder(target, app)), kCard + "/DCIM/Trip");

    // Mounted again under another name; its old mount point stays as an empty folder.
    ASSERT_EQ(tool("umount", {kCard}).code, 0);
    ASSERT_TRUE(card.mount("/media/Elsewhere", &why)) << why.toStdString();
    EXPECT_EQ(test::runSync(resolveMacFolder(target, app)), QString("/media/Elsewhere/DCIM/Trip"));
    ASSERT_EQ(tool("umount", {"/media/Elsewhere"}).code, 0);
    EXPECT_EQ(test::runSync(resolveMacFolder(target, app)), std::nullopt);
}

TEST(RealMounts, EjectThroughUDisks2) {
    REQUIRE_PRIVATE_MOUNTS();
    const QString templatePath = qEnvironmentVariable("MV_SOURCE_DIR") + "/tests/host/volumes/udisks2_mock.py";
    struct Case {
        const char *what;
        const char *kind;
        int delay;
        QString busy;
        QStringList calls;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"a disk image: unmount, then detach", "loop", 0, {}, {"Filesystem.Unmount", "Loop.Delete"}, std::nullopt},
        {"a drive with media: unmount, then eject", "drive-eject", 0, {}, {"Filesystem.Unmount", "Drive.Eject"},
         std::nullopt},
        {"a stick: unmount, then power off", "drive-poweroff", 0, {}, {"Filesystem.Unmount", "Drive.PowerOff"},
         std::nullopt},
        {"a slow unmount keeps the window going", "loop", 2, {}, {"Filesystem.Unmount", "Loop.Delete"}, std::nullopt},
        {"a busy volume stays", "loop", 0, "Error unmounting /dev/loop7: target is busy", {"Filesystem.Unmount"},
         QString("Error unmounting /dev/loop7: target is busy")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MOUNT_CARD_OR_SKIP(mounted);
        VolumeRig &rig = mounted.rig;
        QJsonObject parameters{{"mount_point", kCard}, {"kind", c.kind}, {"unmount_delay", c.delay}};
        if (!c.busy.isEmpty())
            parameters.insert("unmount_error", c.busy);
        test::DBusMock udisks("org.freedesktop.UDisks2",
                              {"--template", templatePath, "-p",
                               QString::fromUtf8(QJsonDocument(parameters).toJson(QJsonDocument::Compact))});
        ASSERT_TRUE(udisks.started);

        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(50);
        QElapsedTimer clock;
        clock.start();
        const MethodReply reply = rig.call("volume.eject", ValueMap{{"path", kCard}});
        const qint64 took = clock.elapsed();
        timer.stop();

        const QDBusMessage log = udisks.mockCall("/org/freedesktop/UDisks2", "CallLog");
        ASSERT_EQ(log.type(), QDBusMessage::ReplyMessage) << log.errorMessage().toStdString();
        EXPECT_EQ(log.arguments().constFirst().toStringList(), c.calls);
        if (c.error) {
            ASSERT_TRUE(reply.isError());
            EXPECT_EQ(reply.code, "eject_failed");
            EXPECT_EQ(reply.message, *c.error);
            EXPECT_TRUE(mountAt(kCard).has_value());
            EXPECT_EQ(eventsSettled(rig, 1), 1);
            continue;
        }
        ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
        EXPECT_TRUE(reply.value.isNull());
        EXPECT_FALSE(mountAt(kCard).has_value());
        EXPECT_EQ(eventsSettled(rig, 2), 2);
        if (c.delay > 0) {
            // The main thread went on while the daemon took its time.
            EXPECT_GE(took, c.delay * 1000);
            EXPECT_GE(ticks, c.delay * 1000 / 50 / 2);
        }
    }
}

TEST(RealMounts, EjectWithoutUDisks2Unmounts) {
    REQUIRE_PRIVATE_MOUNTS();
    ASSERT_FALSE(test::nameOnBus("org.freedesktop.UDisks2"));
    MOUNT_CARD_OR_SKIP(mounted);
    VolumeRig &rig = mounted.rig;
    const MethodReply reply = rig.call("volume.eject", ValueMap{{"path", kCard}});
    ASSERT_TRUE(reply.isSuccess()) << reply.message.toStdString();
    EXPECT_FALSE(mountAt(kCard).has_value());
    EXPECT_EQ(eventsSettled(rig, 2), 2);
}

// The kernel's table is read once and again only after a mount or an unmount.
TEST(RealMounts, MountTableCacheReadsAgainOnlyAfterAChange) {
    REQUIRE_PRIVATE_MOUNTS();
    const QString point = QStringLiteral("/media/cache-test");
    ASSERT_TRUE(QDir().mkpath(point));
    const auto holds = [&](const std::vector<MountEntry> &table) {
        return std::any_of(table.begin(), table.end(),
                           [&](const MountEntry &m) { return m.mountPoint == QFile::encodeName(point); });
    };
    MountTableCache cache("/proc/self/mountinfo");
    const auto first = cache.current();
    EXPECT_FALSE(holds(*first));
    EXPECT_EQ(cache.current().get(), first.get()); // nothing changed: not read again

    ASSERT_EQ(tool("mount", {"-t", "tmpfs", "none", point}).code, 0);
    const auto mounted = cache.current();
    EXPECT_NE(mounted.get(), first.get());
    EXPECT_TRUE(holds(*mounted));
    EXPECT_EQ(cache.current().get(), mounted.get());

    ASSERT_EQ(tool("umount", {point}).code, 0);
    EXPECT_FALSE(holds(*cache.current()));
}
