// The source registry: the list built from its inputs (no I/O), the backends it
// keeps, its providers' failures, and the volume reads kept off the main thread.

#include "app/core/format.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/explorer/source_ref.h"
#include "app/services/explorer/volume_probe.h"
#include "app/state/common/app_providers.h"
#include "app/state/devices/source_registry.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QSemaphore>
#include <QTimer>

#include <gtest/gtest.h>

#include <vector>

using namespace mv;
using namespace std::chrono_literals;

namespace {

// Checks how cameras, volumes, peers, servers and Apple devices are merged into one source list.
// Most tests fill a `SourceInputs`, pass it to `buildSources` with a `BackendCache`, and compare
// each source as one line of text. The cache is carried from build to build, which is what lets a
// source keep its connection, and a build also drops the backends it no longer uses. Further tests
// feed the providers by hand to see failures pass through, and hold a volume read on a worker
// thread while the event loop runs. The rest cover count formatting and resubscribing.
constexpr std::int64_t kGB = 1024LL * 1024 * 1024;

// A dash stands for no value at all; a text that is present but empty would show as an empty
// column.
QString opt(const std::optional<QString> &text) { return text.value_or(QStringLiteral("-")); }
QString flag(bool value) { return value ? QStringLiteral("yes") : QStringLiteral("no"); }

// id | kind | name | ref key | detail | note | ejectable | camera | isPhone | remote
QString row(const ExplorerSource &s) {
    // Indexed by the numeric value of `SourceKind`, so the order must match the enum. A kind added
    // there needs its name at the same place here.
    static const char *kinds[] = {"camera", "volume", "peer", "server", "wifiOnly"};
    return QStringList{s.id,
                       QString::fromLatin1(kinds[int(s.kind)]),
                       s.name,
                       s.ref ? s.ref->key() : QStringLiteral("-"),
                       s.detail,
                       opt(s.note),
                       flag(s.ejectable),
                       opt(s.camera),
                       flag(s.isPhone),
                       flag(s.remote)}
        .join(QStringLiteral(" | "));
}

// Also checks that each source has a backend, as a non-fatal side check, so a missing one is
// reported by id and the texts are still compared.
QStringList rows(const QList<ExplorerSource> &sources) {
    QStringList out;
    for (const ExplorerSource &s : sources) {
        EXPECT_TRUE(s.backend) << s.id.toStdString();
        out << row(s);
    }
    return out;
}

// Leaves the cable, ready and locked flags and the item count at their defaults. Each test sets
// the ones its row is about.
CameraDevice cameraDevice(const QString &id, const QString &name, const QString &kind,
                          std::optional<QString> serial = {}) {
    CameraDevice c;
    c.id = id;
    c.name = name;
    c.kind = kind;
    c.serial = std::move(serial);
    return c;
}

// Gives the volume an empty probe, meaning it was looked at and no card was found. That differs
// from having no probe, which a test gets by resetting it.
MountedVolume volume(const QString &path, const QString &name) {
    MountedVolume v;
    v.path = path;
    v.name = name;
    v.probe = VolumeProbe{};
    return v;
}

// The links decide whether the device gets a Wi-Fi row of its own: only those reachable by Wi-Fi
// and not by cable do.
AppleDevice apple(const QString &udid, std::optional<QString> name, std::set<AppleLink> links) {
    AppleDevice d;
    d.udid = udid;
    d.name = std::move(name);
    d.links = std::move(links);
    return d;
}

Peer peer(const QString &id, const QString &host, int port = 5580) {
    Peer p;
    p.id = id;
    p.name = QStringLiteral("Desk");
    p.platform = QStringLiteral("linux");
    p.host = host;
    p.port = port;
    return p;
}

// Every kind gets port 22, which the expected texts never show. What matters to the list is the
// kind, the host and the base path.
TransferTarget server(const QString &id, TargetKind kind, const QString &host, const QString &base = {}) {
    return TransferTarget(id).copyWith(
        {.name = QStringLiteral("Box ") + id, .kind = kind, .host = host, .port = 22, .basePath = base});
}

// Covers both sides of the first comma, 999 and 1,000, and a number that needs two.
TEST(FormatCountTest, GroupsOfThree) {
    const std::vector<std::pair<std::int64_t, const char *>> cases = {
        {0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}};
    for (const auto &[n, text] : cases)
        EXPECT_EQ(formatCount(n), text) << n;
}

// One large input with a device for each branch, compared as a whole, so that the order of the
// groups, the wording and what is left out are all pinned together.
TEST(SourceRegistryTest, EveryGroupInOrderWithItsTexts) {
    SourceInputs in;
    // The ref key is a tidied serial: each part around the dash loses its leading zeros, so
    // "00008030-001A" becomes "ios:8030-1A". The source id keeps the camera's own id.
    CameraDevice phone = cameraDevice("c1", "Ana's iPhone", "iPhone15,2", QStringLiteral("00008030-001A"));
    phone.usb = phone.ready = true;
    phone.count = 1204;
    // With no model text the detail falls back to "Camera". It is both ready and locked, and the
    // lock decides the note.
    CameraDevice locked = cameraDevice("c2", "EOS R5", "", QStringLiteral("ABC"));
    locked.ready = locked.locked = true;
    locked.count = 1;
    // Neither ready nor given a serial: the note says it is being read, and without a serial there
    // is no ref, so this row has "-" for its key.
    CameraDevice reading = cameraDevice("c3", "Z6", "Nikon Z6");
    CameraDevice waiting = cameraDevice("c4", "Tab", "iPad13,1");
    // On the cable but not ready. For a phone or tablet the note asks for unlocking and trust,
    // where a plain camera only says it is being read.
    waiting.usb = true;
    in.cameras = {phone, locked, reading, waiting};

    MountedVolume root = volume("/", "Root");
    root.root = true;
    // 12.3 times 1,073,741,824 is 13,207,024,435 when cut to whole bytes. No total is set, so the
    // detail says "12.3 GB free" without "of".
    root.free = 13207024435; // 12.3 GB
    MountedVolume card = volume("/media/ana/SD", "SD");
    card.removable = card.ejectable = true;
    // The probe makes this volume a card. Its text goes into the ref key as it is, and is split at
    // the plus sign into the readable names of the camera column.
    card.probe = VolumeProbe{true, QStringLiteral("canon+panasonic")};
    card.total = 64 * kGB;
    card.free = 13207024435;
    card.fs = QStringLiteral("exfat");
    MountedVolume drive = volume("/media/ana/USB", "USB");
    drive.uuid = QStringLiteral("AB-12");
    drive.ejectable = true;
    drive.total = 64 * kGB; // no free space known: no size part
    // A network share is identified by its remote address. It comes out ejectable although the
    // flag isn't set here, and it has no probe at all.
    MountedVolume share = volume("/mnt/nas", "nas");
    share.network = true;
    share.remote = QStringLiteral("smb://nas/photos");
    share.probe.reset();
    // Neither removable nor ejectable, so it is called "Volume" where the USB one is called
    // "Drive".
    MountedVolume data = volume("/data", "Data");
    data.uuid = QStringLiteral("U1");
    data.fs = QStringLiteral("ext4");
    in.volumes = {card, root, drive, share, data};
    // The start-up volume appears as Home: its row has the id "vol:~" and points at this folder,
    // while its free space still comes from the root volume.
    in.home = QStringLiteral("/home/ana");

    in.peers = {peer("p1", "192.168.1.20")};
    // Four targets give two rows. The one without a host and the WebDAV one are left out, and a
    // base path of "/" isn't worth showing while "/Photos" is.
    in.targets = {server("t1", TargetKind::sftp, "nas.local", "/"), server("t2", TargetKind::ftp, "ftp.x", "/Photos"),
                  server("t3", TargetKind::webdav, "dav.x"), server("t4", TargetKind::sftp, "")};

    AppleDevice bo = apple("00008101-000B", QStringLiteral("Bo's iPhone"), {AppleLink::wifi});
    bo.productType = QStringLiteral("iPhone14,2");
    bo.osVersion = QStringLiteral("17.4");
    // Only two of these get a row. The first is the phone already listed as a camera, its UDID
    // here in lower case; the next to drop out are the two with a cable link. The last has no name
    // and is shown as "Apple device".
    in.appleDevices = {apple("00008030-001a", QStringLiteral("Ana's iPhone"), {AppleLink::wifi}), bo,
                       apple("X-1", QStringLiteral("Both"), {AppleLink::usb, AppleLink::wifi}),
                       apple("X-2", QStringLiteral("Cable"), {AppleLink::usb}), apple("X-3", std::nullopt, {AppleLink::wifi})};

    BackendCache cache;
    EXPECT_EQ(rows(buildSources(in, cache)),
              (QStringList{
                  "cam:c1 | camera | Ana's iPhone | ios:8030-1A | iPhone15,2 · USB · 1,204 items | - | yes | - | yes | no",
                  "cam:c2 | camera | EOS R5 | ptp:ABC | Camera · 1 items | Unlock EOS R5 to see its photos. | yes | EOS R5 | no | no",
                  "cam:c3 | camera | Z6 | - | Nikon Z6 | Reading Z6… | yes | Z6 | no | no",
                  "cam:c4 | camera | Tab | - | iPad13,1 · USB | Waiting for Tab. Unlock it, and tap Trust if it asks. | yes | - | yes | no",
                  "vol:/media/ana/SD | volume | SD | card:canon+panasonic | Card · 12.3 GB of 64.0 GB free · exfat | - | yes | Canon, Panasonic | no | no",
                  "vol:~ | volume | Home | dir:/home/ana | This computer · 12.3 GB free | - | no | - | no | no",
                  "vol:/media/ana/USB | volume | USB | vol:AB-12 | Drive | - | yes | - | no | no",
                  "vol:/mnt/nas | volume | nas | share:smb://nas/photos | Network share | - | yes | - | no | yes",
                  "vol:/data | volume | Data | vol:U1 | Volume · ext4 | - | no | - | no | no",
                  "peer:p1 | peer | Desk | peer:p1 | linux · 192.168.1.20 | - | no | - | yes | yes",
                  "srv:t1 | server | Box t1 | server:t1 | SFTP · nas.local | - | no | - | no | yes",
                  "srv:t2 | server | Box t2 | server:t2 | FTP · ftp.x · /Photos | - | no | - | no | yes",
                  "wifi:00008101-000B | wifiOnly | Bo's iPhone | ios:8101-B | iPhone14,2 · iOS 17.4 · Wi-Fi | - | no | - | yes | yes",
                  "wifi:X-3 | wifiOnly | Apple device | ios:X-3 | Wi-Fi | - | no | - | yes | yes",
              }));

    // Unplugged but still on Wi-Fi, the phone is listed under its UDID.
    in.cameras = {};
    // With the camera entry gone, nothing hides the Wi-Fi device any more. Its id keeps the UDID
    // as announced, in lower case, unlike the tidied ref key.
    const QList<ExplorerSource> unplugged = buildSources(in, cache);
    EXPECT_TRUE(std::any_of(unplugged.begin(), unplugged.end(),
                            [](const ExplorerSource &s) { return s.id == "wifi:00008030-001a"; }));

    // Without HOME the home folder is the start-up volume's path.
    SourceInputs homeless;
    homeless.volumes = {root};
    EXPECT_EQ(rows(buildSources(homeless, cache)),
              QStringList{"vol:~ | volume | Home | dir:/ | This computer · 12.3 GB free | - | no | - | no | no"});

    EXPECT_TRUE(buildSources(SourceInputs{}, cache).isEmpty());
    // The cache holds what the latest build used. A build with no inputs therefore empties it,
    // closing connections to sources that have gone.
    EXPECT_TRUE(cache.keys().isEmpty()) << "an empty list keeps no backend";
}

TEST(SourceRegistryTest, APhoneOnACableHasItsOwnNameAndIsListedOnce) {
    // The camera driver names it after its model and gives the USB serial (no dash);
    // the device list has its own name and the UDID with a dash.
    SourceInputs in;
    // The serial has 24 characters and no dash. Split after the first eight and stripped of
    // leading zeros it gives "8120-A1B2C3D4E5F6A", the same key as the dashed UDID in lower case,
    // which is how the two entries are matched.
    CameraDevice phone = cameraDevice("c1", "iPhone", "iPhone", QStringLiteral("00008120000A1B2C3D4E5F6A"));
    phone.usb = phone.ready = true;
    phone.count = 3;
    // Has the same serial as the phone but isn't one. It keeps its serial untouched under "ptp:"
    // and must not take over the phone's name.
    CameraDevice camera = cameraDevice("c2", "EOS R5", "", QStringLiteral("00008120000A1B2C3D4E5F6A"));
    in.cameras = {phone, camera};
    in.appleDevices = {apple("00008120-000a1b2c3d4e5f6a", QStringLiteral("Ana's iPhone"), {AppleLink::wifi}),
                       apple("00008120-000B", std::nullopt, {AppleLink::wifi})};
    BackendCache cache;
    EXPECT_EQ(rows(buildSources(in, cache)),
              (QStringList{
                  "cam:c1 | camera | Ana's iPhone | ios:8120-A1B2C3D4E5F6A | iPhone · USB · 3 items | - | yes | - | yes | no",
                  "cam:c2 | camera | EOS R5 | ptp:00008120000A1B2C3D4E5F6A | Camera | Reading EOS R5… | yes | EOS R5 | no | no",
                  "wifi:00008120-000B | wifiOnly | Apple device | ios:8120-B | Wi-Fi | - | no | - | yes | yes",
              }));
    // Without a name in the device list the camera's stays.
    in.appleDevices = {};
    // The device list only supplies a better name; with no match there the row falls back to what
    // the camera driver reported.
    EXPECT_EQ(buildSources(in, cache).first().name, "iPhone");
}

// The cache finds a backend by the settings that make up its connection. Changing one of those
// gives a new backend, and changing anything else returns the same object.
TEST(SourceRegistryTest, BackendsGoWithTheirConnectionSettings) {
    BackendCache cache;
    SourceInputs in;
    const TransferTarget nas = server("t1", TargetKind::sftp, "nas.local");
    in.targets = {nas};
    in.cameras = {cameraDevice("c1", "Cam", "Canon")};
    in.peers = {peer("p1", "192.168.1.20")};
    // Builds the whole list on each call, so asking for one backend also makes the cache drop
    // those the current inputs no longer need. Returns null when the source isn't listed.
    const auto backendOf = [&](const QString &id) {
        for (const ExplorerSource &s : buildSources(in, cache))
            if (s.id == id)
                return s.backend;
        return std::shared_ptr<ExplorerBackend>();
    };
    std::shared_ptr<ExplorerBackend> first = backendOf("srv:t1");
    ASSERT_TRUE(first);

    in.targets = {nas.copyWith({.name = QStringLiteral("Renamed")})};
    EXPECT_EQ(backendOf("srv:t1"), first) << "a new name keeps the connection";

    // A weak pointer shows when the old backend is really destroyed, without keeping it alive.
    std::weak_ptr<ExplorerBackend> old = first;
    in.targets = {nas.copyWith({.port = 2222})};
    const std::shared_ptr<ExplorerBackend> moved = backendOf("srv:t1");
    // `first` is still held here, so the new backend can't have been given the old one's address,
    // and different pointers do mean different objects.
    EXPECT_NE(moved, first);
    EXPECT_EQ(cache.keys().filter(QStringLiteral("srv:")).size(), 1) << "the old key is dropped";
    EXPECT_FALSE(old.expired()) << "the test still holds it";
    // Gives up the test's own hold. The backend expiring at once shows that the cache had already
    // let go of it.
    first.reset();
    EXPECT_TRUE(old.expired());

    // A password typed for the peer: a new backend, the old one dropped.
    const std::shared_ptr<ExplorerBackend> anonymous = backendOf("peer:p1");
    std::weak_ptr<ExplorerBackend> anonymousWeak = anonymous;
    // The pair is kept for this peer at this host and port, not just for its id.
    in.credentials = withCredentials({}, in.peers[0], QStringLiteral("murnavelle"), QStringLiteral("pw"));
    const std::shared_ptr<ExplorerBackend> signedIn = backendOf("peer:p1");
    EXPECT_NE(signedIn, anonymous);
    // Asking again with the same credentials returns the same backend; signing in doesn't cause a
    // new connection on each build.
    EXPECT_EQ(backendOf("peer:p1"), signedIn);
    EXPECT_EQ(cache.keys().filter(QStringLiteral("peer:")).size(), 1);

    // The same peer id announced from elsewhere does not get the pair.
    EXPECT_EQ(credentialsFor(in.credentials, peer("p1", "192.168.1.99")), std::nullopt);
    // A different port is enough to withhold the pair, even with the same id and host.
    EXPECT_EQ(credentialsFor(in.credentials, peer("p1", "192.168.1.20", 5581)), std::nullopt);
    ASSERT_TRUE(credentialsFor(in.credentials, in.peers[0]));
    EXPECT_EQ(credentialsFor(in.credentials, in.peers[0])->password, "pw");

    // A camera gone and back is a new connection.
    const std::shared_ptr<ExplorerBackend> cam = backendOf("cam:c1");
    const auto cameras = in.cameras;
    in.cameras = {};
    // This build without the camera is what drops its backend from the cache. Without it, the
    // camera's return would find the old connection.
    EXPECT_FALSE(backendOf("cam:c1"));
    in.cameras = cameras;
    // `cam` is still held, so the comparison can't be fooled by a reused address.
    EXPECT_NE(backendOf("cam:c1"), cam);
}

// Providers replaced by ones the test feeds.
struct Fed {
    // Null until the container first creates the volumes provider, which happens when the source
    // list is read. Tests have to read that before pushing or failing.
    StreamProvider<QList<MountedVolume>> *volumes = nullptr;
    ProviderContainer container;

    // The override below captures `this`, so the object must stay where it was built. The streams
    // get a bare QObject as their subscription, which keeps them silent until a test speaks for
    // them.
    Fed() {
        container.overrideWith(volumesProvider, [this](ProviderContainer &) {
            auto p = std::make_unique<StreamProvider<QList<MountedVolume>>>(
                [](StreamProvider<QList<MountedVolume>> &) { return std::make_unique<QObject>(); });
            volumes = p.get();
            return p;
        });
        // Cameras and Apple devices never give a value. The source list has to treat that as empty
        // and not wait for them.
        container.overrideWith(camerasProvider, [](ProviderContainer &) {
            return std::make_unique<StreamProvider<QList<CameraDevice>>>(
                [](StreamProvider<QList<CameraDevice>> &) { return std::make_unique<QObject>(); });
        });
        container.overrideWith(appleDevicesProvider, [](ProviderContainer &) {
            return std::make_unique<StreamProvider<QList<AppleDevice>>>(
                [](StreamProvider<QList<AppleDevice>> &) { return std::make_unique<QObject>(); });
        });
        container.overrideWith(peersProvider, [](ProviderContainer &) { return makePeersProvider(nullptr); });
        container.overrideWith(targetsProvider, [](ProviderContainer &) {
            // Loads an empty list and accepts each change without storing it, so building the
            // source list touches no settings or secrets.
            TargetsController::Deps d;
            d.load = []() -> QCoro::Task<QList<TransferTarget>> { co_return QList<TransferTarget>(); };
            d.save = [](QList<TransferTarget>) -> QCoro::Task<> { co_return; };
            d.deleteSecrets = [](QString) -> QCoro::Task<> { co_return; };
            d.clearTransferred = [](QString) -> QCoro::Task<> { co_return; };
            return std::make_unique<TargetsController>(std::move(d));
        });
    }
};

TEST(SourceRegistryTest, AStreamFailingBeforeItsFirstValueFailsTheList) {
    {
        Fed fed;
        auto &sources = fed.container.read(explorerSourcesProvider);
        EXPECT_TRUE(sources.state().isEmpty()) << "no value yet counts as empty";
        EXPECT_FALSE(sources.error());
        // No volume list has arrived yet, so there is nothing to fall back on and the failure
        // becomes the list's own error, prefixed with the name of its input.
        fed.volumes->fail(QStringLiteral("volume.list: no answer"));
        EXPECT_EQ(sources.error(), QStringLiteral("volumes: volume.list: no answer"));
        MountedVolume data = volume("/data", "Data");
        // The first value clears the error, so a source that recovers needs no other reset.
        fed.volumes->push({data});
        EXPECT_FALSE(sources.error());
        ASSERT_EQ(sources.state().size(), 1);
    }
    {
        Fed fed;
        auto &sources = fed.container.read(explorerSourcesProvider);
        fed.volumes->push({volume("/data", "Data")});
        // The same call as in the block above, but after a value. The list stays as it was and
        // shows no error.
        fed.volumes->fail(QStringLiteral("gone"));
        EXPECT_FALSE(sources.error()) << "a later failure keeps the last list";
        ASSERT_EQ(sources.state().size(), 1);
        EXPECT_EQ(sources.state()[0].id, "vol:/data");
    }
}

TEST(SourceRegistryTest, AHungVolumeReadNeverHoldsTheWindow) {
    // The time allowed for a read is measured on this clock, so it runs out only when the test
    // advances it.
    test::FakeClock clock;
    // Shared with the worker: it leaves `acquire` after the test may have ended, and a
    // semaphore on this stack would then be written to inside the next test's frames.
    auto release = std::make_shared<QSemaphore>();
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    StreamProvider<QList<MountedVolume>> *raw = nullptr;
    StreamProvider<QList<MountedVolume>> probed(probedVolumes(
        [&raw](StreamProvider<QList<MountedVolume>> &p) -> std::unique_ptr<QObject> {
            // Keeps a pointer to the inner stream, through which the test plays the system's
            // volume list.
            raw = &p;
            return std::make_unique<QObject>();
        },
        clock,
        [reads, release, answered](const QString &) {
            // Counted before blocking, so the test can see that a read has begun while it hangs.
            ++*reads;
            release->acquire(); // a mount that does not answer
            *answered = true;
            // Says there is a card, unlike the empty probe used when time runs out. If the late
            // answer were taken, the check at the end would show it.
            return VolumeProbe{true, QStringLiteral("canon")};
        }));
    // The stream starts on the first read of its state; until then `raw` is null.
    probed.state();
    ASSERT_TRUE(raw);
    MountedVolume stick;
    stick.path = QStringLiteral("/media/ana/STICK");
    stick.name = QStringLiteral("STICK");
    stick.removable = true;
    raw->push({stick});

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // Ticks every 10 ms on the main thread. Five of them during the hanging read show that the
    // event loop isn't blocked by it.
    timer.start(10);
    // The read has begun and hangs; the event loop turns on meanwhile.
    EXPECT_TRUE(test::processEventsUntil([&] { return reads->load() == 1 && ticks >= 5; }))
        << "the event loop kept running: " << ticks << " ticks, " << reads->load() << " reads";
    // The volume isn't published half read: there is no list until the probe answers or its time
    // is up.
    EXPECT_FALSE(probed.state().hasValue());
    EXPECT_EQ(reads->load(), 1);

    // Two seconds on the fake clock use up the wait. The list then comes out with an empty probe
    // while the worker is still blocked.
    clock.advance(2s);
    ASSERT_TRUE(test::processEventsUntil([&] { return probed.state().hasValue(); }));
    ASSERT_EQ(probed.state().value->size(), 1);
    EXPECT_EQ(probed.state().value->front().probe, VolumeProbe{});
    BackendCache cache;
    SourceInputs in;
    in.volumes = *probed.state().value;
    EXPECT_EQ(rows(buildSources(in, cache)),
              QStringList{"vol:/media/ana/STICK | volume | STICK | - | Drive | - | no | - | no | no"});

    // The same appearance is not read again; the late answer changes nothing.
    raw->push({stick});
    // One release lets one read through. A second read would wait here, and would already have
    // raised the count.
    release->release();
    ASSERT_TRUE(test::processEventsUntil([&] { return answered->load(); }));
    // The worker sets `answered` just before it returns. Draining the events gives its result the
    // chance to arrive before the probe is checked again.
    test::drainEvents();
    EXPECT_EQ(reads->load(), 1);
    EXPECT_EQ(probed.state().value->front().probe, VolumeProbe{});
    probed.dispose();
}

// The ordinary case: the reader answers, and the volume is published with that answer. The clock
// never moves, so running out of time can't be what published it.
TEST(SourceRegistryTest, VolumesArePublishedWithTheirCardRead) {
    test::FakeClock clock;
    StreamProvider<QList<MountedVolume>> *raw = nullptr;
    StreamProvider<QList<MountedVolume>> probed(probedVolumes(
        [&raw](StreamProvider<QList<MountedVolume>> &p) -> std::unique_ptr<QObject> {
            raw = &p;
            return std::make_unique<QObject>();
        },
        clock, [](const QString &path) { return VolumeProbe{path.endsWith("SD"), QStringLiteral("sony")}; }));
    probed.state();
    MountedVolume sd;
    sd.path = QStringLiteral("/media/SD");
    sd.name = QStringLiteral("SD");
    raw->push({sd});
    ASSERT_TRUE(test::processEventsUntil([&] { return probed.state().hasValue(); }));
    EXPECT_EQ(probed.state().value->front().probe, (VolumeProbe{true, QStringLiteral("sony")}));
    // The volume has no uuid, so the key comes from the probe. That is why the list waits for the
    // read before it is shown.
    EXPECT_EQ(probed.state().value->front().ref()->key(), "card:sony");
    // A failure of the inner stream passes through to the outer one without a prefix; the prefix
    // seen in the source list is added there.
    raw->fail(QStringLiteral("host gone"));
    EXPECT_TRUE(probed.state().hasValue()) << "the last list stays beside the error";
    EXPECT_EQ(probed.state().error, QStringLiteral("host gone"));
}

TEST(StreamProviderTest, InvalidateSubscribesAnew) {
    int subscriptions = 0;
    int live = 0;
    StreamProvider<int> stream([&](StreamProvider<int> &p) -> std::unique_ptr<QObject> {
        // The count also makes the value, 10 for the first subscription and 20 for the second, so
        // the state tells which one it came from.
        ++subscriptions;
        ++live;
        // Pushed while the subscription is still being set up, before the provider has its object.
        // A value given that early has to be kept.
        p.push(subscriptions * 10);
        auto sub = std::make_unique<QObject>();
        // The provider owns the returned object, and destroying it is how a subscription is
        // stopped, so `live` counts the ones still running.
        QObject::connect(sub.get(), &QObject::destroyed, [&] { --live; });
        return sub;
    });
    EXPECT_EQ(stream.state().value, 10);
    stream.invalidate();
    // Checked before the state is read again: invalidating subscribes at once and doesn't wait for
    // the next reader.
    EXPECT_EQ(subscriptions, 2);
    EXPECT_EQ(live, 1) << "the old source was stopped";
    EXPECT_EQ(stream.state().value, 20);
}

} // namespace
