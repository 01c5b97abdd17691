// Cameras coming, going and ejected, and the session states a folder camera cannot
// show (a device claimed by another program, a locked phone, driver previews), served
// by a session that answers those itself and passes the rest to the folder driver.
#include "camera_rig.h"

#include "media_fixtures.h"

#include "mv_test/qt_messages.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

using namespace mv;
using namespace mv::host::camera;
using namespace std::chrono_literals;
using mv::test::CameraRig;
using mv::test::CardFolder;

namespace {

// What the test tells the session, from the main thread, while the worker uses it.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CameraError> openFailures; // answered by open() in turn, then success
    bool storage = true;
    std::optional<QByteArray> preview;
    bool holdWalk = false;
    bool walkHeld = false;
    bool destroyed = false;
    // The walk: names the camera adds to a folder's files, files whose info it cannot
    // read, and sizes it does not know (0).
    std::map<QString, QStringList> extraFiles; // by driver folder
    QStringList unreadable;
    bool sizesUnknown = false;
    // Downloads: delivered in pieces of 64 KiB, those after the first held while
    // `holdPieces` is on; what each one was asked for and how many bytes reached its
    // sink.
    bool holdPieces = false;
    QStringList downloadsStarted;
    std::map<QString, std::int64_t> delivered; // by name, of its last download
    // Events: when on, the session answers these (else waits and answers none came).
    bool events = false;
    std::deque<CameraEvent> pending;
    int listingsForgotten = 0;

    void release() {
        std::lock_guard lock(mutex);
        holdWalk = false;
        changed.notify_all();
    }
    void releasePieces() {
        std::lock_guard lock(mutex);
        holdPieces = false;
        changed.notify_all();
    }
    // Waits with the main thread's events running (results come back through them).
    template <typename F> bool waitFor(F condition) {
        return test::processEventsUntil([&] {
            std::lock_guard lock(mutex);
            return condition();
        });
    }
};

class ControlledSession : public CameraSession {
public:
    ControlledSession(std::unique_ptr<CameraSession> folder, std::shared_ptr<Control> control)
        : m_folder(std::move(folder)), m_control(std::move(control)) {}
    ~ControlledSession() override {
        std::lock_guard lock(m_control->mutex);
        m_control->destroyed = true;
        m_control->changed.notify_all();
    }

    std::optional<CameraError> open() override {
        {
            std::lock_guard lock(m_control->mutex);
            if (!m_control->openFailures.empty()) {
                CameraError e = m_control->openFailures.front();
                m_control->openFailures.erase(m_control->openFailures.begin());
                return e;
            }
        }
        return m_folder->open();
    }
    bool hasStorage() override {
        std::lock_guard lock(m_control->mutex);
        return m_control->storage;
    }
    std::optional<CameraError> listFolders(const QString &folder, std::vector<QString> &names) override {
        std::unique_lock lock(m_control->mutex);
        m_control->walkHeld = m_control->holdWalk;
        m_control->changed.notify_all();
        m_control->changed.wait(lock, [&] { return !m_control->holdWalk; });
        lock.unlock();
        return m_folder->listFolders(folder, names);
    }
    std::optional<CameraError> listFiles(const QString &folder, std::vector<QString> &names) override {
        std::optional<CameraError> e = m_folder->listFiles(folder, names);
        std::lock_guard lock(m_control->mutex);
        for (const QString &extra : m_control->extraFiles[folder])
            names.push_back(extra);
        return e;
    }
    std::optional<CameraError> fileInfo(const QString &folder, const QString &name, CameraFileInfo &info) override {
        {
            std::lock_guard lock(m_control->mutex);
            if (m_control->unreadable.contains(name))
                return CameraError{-1, QStringLiteral("Unspecified error")};
        }
        std::optional<CameraError> e = m_folder->fileInfo(folder, name, info);
        std::lock_guard lock(m_control->mutex);
        if (m_control->sizesUnknown)
            info.size = 0;
        return e;
    }
    bool canPreview() const override {
        std::lock_guard lock(m_control->mutex);
        return m_control->preview.has_value();
    }
    std::optional<QByteArray> preview(const QString &, const QString &) override {
        std::lock_guard lock(m_control->mutex);
        return m_control->preview;
    }
    std::optional<CameraError> download(const QString &folder, const QString &name, const ChunkSink &sink,
                                        const std::atomic<bool> &cancelled) override {
        {
            std::lock_guard lock(m_control->mutex);
            m_control->downloadsStarted << name;
            m_control->delivered[name] = 0;
        }
        // As a cable delivers it: small pieces, and after the first, none while held.
        // Like a driver, it looks at `cancelled` between pieces, held or not (bounded,
        // should the test stop early).
        return m_folder->download(
            folder, name,
            [&](const char *data, std::size_t size) {
                for (std::size_t at = 0; at < size; at += 64 * 1024) {
                    {
                        std::unique_lock lock(m_control->mutex);
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (m_control->holdPieces && m_control->delivered[name] > 0 && !cancelled.load() &&
                               std::chrono::steady_clock::now() < until)
                            m_control->changed.wait_for(lock, std::chrono::milliseconds(5));
                        if (cancelled.load())
                            return false;
                    }
                    const std::size_t piece = std::min<std::size_t>(64 * 1024, size - at);
                    if (!sink(data + at, piece))
                        return false;
                    std::lock_guard lock(m_control->mutex);
                    m_control->delivered[name] += std::int64_t(piece);
                }
                return true;
            },
            cancelled);
    }
    std::optional<CameraEvent> waitForEvent(int timeoutMs) override {
        {
            std::lock_guard lock(m_control->mutex);
            if (!m_control->events)
                return m_folder->waitForEvent(timeoutMs);
            if (!m_control->pending.empty()) {
                CameraEvent e = m_control->pending.front();
                m_control->pending.pop_front();
                // A driver knows the files it reports: the folder driver is told.
                if (!e.added.empty())
                    m_folder->forgetListings();
                return e;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 20)));
        return CameraEvent{};
    }
    void forgetListings() override {
        {
            std::lock_guard lock(m_control->mutex);
            ++m_control->listingsForgotten;
        }
        m_folder->forgetListings();
    }
    std::optional<CameraError> close() override { return m_folder->close(); }

private:
    std::unique_ptr<CameraSession> m_folder;
    std::shared_ptr<Control> m_control;
};

DetectedCamera applePhone(const QString &folder) {
    DetectedCamera c = test::folderCamera(folder);
    c.vendorId = 0x05ac;
    c.productName = QStringLiteral("iPhone");
    c.serial = QStringLiteral("00008110-000A1B2C3D4E5F60");
    return c;
}

// A rig whose sessions for the folder `controlled` answer through `control`.
std::unique_ptr<CameraRig> controlledRig(const QString &controlled, std::shared_ptr<Control> control,
                                         std::function<void(CameraBridge::Parts &)> adjust = {}) {
    return std::make_unique<CameraRig>(
        [controlled, control](test::TestCameraPlatform &p) {
            p.makeSessionWith = [controlled, control](const DetectedCamera &camera, std::unique_ptr<CameraSession> folder)
                -> std::unique_ptr<CameraSession> {
                if (camera.port != QStringLiteral("disk:") + controlled)
                    return folder;
                return std::make_unique<ControlledSession>(std::move(folder), control);
            };
        },
        std::move(adjust));
}

QStringList ids(const ValueList &cameras) {
    QStringList out;
    for (const Value &c : cameras)
        out << *c["id"].string();
    return out;
}

QStringList ports(CameraRig &rig, const std::map<QString, QString> &names) {
    QStringList out;
    for (const Value &c : rig.cameras())
        out << names.at(*c["id"].string());
    return out;
}

// The reply of "camera.children" at the top level once the camera is read.
MethodReply childrenWhenReady(CameraRig &rig, const QString &id) {
    MethodReply r;
    test::processEventsUntil([&] {
        r = rig.call("camera.children", ValueMap{{"id", id}});
        return r.isSuccess();
    });
    return r;
}

TEST(CameraLifecycle, ComingGoingAndEjected) {
    CardFolder a, b;
    auto control = std::make_shared<Control>();
    control->holdWalk = true;
    auto rig = controlledRig(a.root.path(), control);

    // Opening, then ready: one "cameras" each.
    rig->detect({test::folderCamera(a.root.path())});
    ASSERT_TRUE(control->waitFor([&] { return control->walkHeld; }));
    const QString first = rig->waitForCamera(false);
    ASSERT_FALSE(first.isEmpty());
    const Value opening(*rig->camera(first));
    EXPECT_FALSE(opening.map()->contains(QStringLiteral("count")));
    const MethodReply reading = rig->call("camera.media", ValueMap{{"id", first}});
    EXPECT_EQ(reading.code, "not_ready");
    EXPECT_EQ(reading.message, QStringLiteral("Still reading Directory Browse") + QChar(0x2026));
    EXPECT_EQ(rig->countEvents("cameras"), 1u);

    // Removed mid-walk: gone, and the worker ends once the walk lets go.
    rig->detect({});
    EXPECT_TRUE(rig->cameras().empty());
    EXPECT_EQ(rig->countEvents("cameras"), 2u);
    EXPECT_EQ(rig->call("camera.media", ValueMap{{"id", first}}).code, "gone");
    control->release();
    EXPECT_TRUE(control->waitFor([&] { return control->destroyed; }));

    // Back, with the other card: each listed in arrival order; ready sends its event.
    rig->detect({test::folderCamera(b.root.path()), test::folderCamera(a.root.path())});
    ASSERT_TRUE(test::processEventsUntil([&] {
        const ValueList cams = rig->cameras();
        return cams.size() == 2 && cams[0]["ready"] == Value(true) && cams[1]["ready"] == Value(true);
    }));
    EXPECT_EQ(rig->countEvents("cameras"), 6u);
    const QStringList twoIds = ids(rig->cameras());
    EXPECT_FALSE(twoIds.contains(first));
    std::map<QString, QString> name{{twoIds[0], "b"}, {twoIds[1], "a"}};
    EXPECT_EQ(ports(*rig, name), (QStringList{"b", "a"}));

    // Removed and added again: last. Reported again in another order: keeps its place.
    rig->detect({test::folderCamera(a.root.path())});
    rig->detect({test::folderCamera(a.root.path()), test::folderCamera(b.root.path())});
    QStringList now = ids(rig->cameras());
    ASSERT_EQ(now.size(), 2);
    EXPECT_EQ(now[0], twoIds[1]);
    name[now[1]] = "b";
    rig->detect({test::folderCamera(b.root.path()), test::folderCamera(a.root.path())});
    EXPECT_EQ(ports(*rig, name), (QStringList{"a", "b"}));

    // Eject: "cameras", gone, not back while detection still reports it.
    const QString bId = now[1];
    const std::size_t events = rig->countEvents("cameras");
    const MethodReply ejected = rig->call("camera.eject", ValueMap{{"id", bId}});
    ASSERT_TRUE(ejected.isSuccess()) << ejected.message.toStdString();
    EXPECT_TRUE(ejected.value.isNull());
    test::drainEvents();
    EXPECT_EQ(rig->countEvents("cameras"), events + 1);
    EXPECT_EQ(ports(*rig, name), (QStringList{"a"}));
    EXPECT_EQ(rig->call("camera.children", ValueMap{{"id", bId}}).code, "gone");
    rig->detect({test::folderCamera(a.root.path()), test::folderCamera(b.root.path())});
    EXPECT_EQ(ids(rig->cameras()), QStringList{now[0]});
    // Gone from detection and back: a new camera.
    rig->detect({test::folderCamera(a.root.path())});
    rig->detect({test::folderCamera(a.root.path()), test::folderCamera(b.root.path())});
    now = ids(rig->cameras());
    ASSERT_EQ(now.size(), 2);
    EXPECT_NE(now[1], bId);

    // Unknown or missing ids: null at once, nothing changes.
    for (const Value &args : {Value(ValueMap{{"id", "nope"}}), Value(ValueMap{}), Value(ValueMap{{"id", 1}})}) {
        const MethodReply r = rig->call("camera.eject", args);
        ASSERT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value.isNull());
    }
    EXPECT_EQ(ids(rig->cameras()), now);
}

TEST(CameraLifecycle, SessionStates) {
    CardFolder card;
    const QString busy = "Another program is using Directory Browse. Eject it in Files or close that program; "
                         "Murnavelle will try again.";
    // A phone is named by its USB product name until App puts in its own.
    const QString locked = "Unlock iPhone to see its files.";
    struct Case {
        const char *what;
        DetectedCamera camera;
        std::vector<CameraError> openFailures;
        bool storage;
        QString firstCode, firstMessage; // of "camera.children" before the change
        std::chrono::milliseconds wait;  // after the change, until the next try
    };
    const DetectedCamera plain = test::folderCamera(card.root.path());
    const DetectedCamera phone = applePhone(card.root.path());
    const Case cases[] = {
        {"claimed", plain, {{-53, "Could not claim the USB device", CameraError::Kind::claimed}}, true, "not_ready",
         busy, 3000ms},
        {"phone without storage", phone, {}, false, "locked", locked, 2000ms},
        {"phone denies access", phone, {{-1, "Unspecified error", CameraError::Kind::accessDenied}}, true, "locked",
         locked, 2000ms},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto control = std::make_shared<Control>();
        control->openFailures = k.openFailures;
        control->storage = k.storage;
        auto rig = controlledRig(card.root.path(), control);
        rig->detect({k.camera});
        QString id;
        ASSERT_TRUE(test::processEventsUntil([&] {
            const ValueList cams = rig->cameras();
            if (cams.empty())
                return false;
            id = *cams[0]["id"].string();
            return rig->call("camera.children", ValueMap{{"id", id}}).message == k.firstMessage;
        }));
        EXPECT_EQ(rig->call("camera.children", ValueMap{{"id", id}}).code, k.firstCode);
        EXPECT_EQ(Value(*rig->camera(id))["locked"], Value(k.firstCode == "locked"));
        {
            std::lock_guard lock(control->mutex);
            control->storage = true;
        }
        rig->clock.advance(k.wait - 1ms);
        test::drainEvents();
        EXPECT_EQ(rig->call("camera.children", ValueMap{{"id", id}}).message, k.firstMessage);
        rig->clock.advance(1ms);
        const MethodReply r = childrenWhenReady(*rig, id);
        ASSERT_TRUE(r.isSuccess()) << r.message.toStdString();
        const Value cam(*rig->camera(id));
        EXPECT_EQ(cam["ready"], Value(true));
        EXPECT_EQ(cam["locked"], Value(false));
    }

    // A ready phone that locks again: listed both ready and locked; lookups say locked.
    auto control = std::make_shared<Control>();
    auto rig = controlledRig(card.root.path(), control);
    rig->detect({phone});
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(Value(*rig->camera(id))["kind"], Value("iPhone"));
    EXPECT_EQ(Value(*rig->camera(id))["serial"], Value(phone.serial));
    {
        std::lock_guard lock(control->mutex);
        control->storage = false;
    }
    rig->clock.advance(2000ms);
    ASSERT_TRUE(test::processEventsUntil([&] { return Value(*rig->camera(id))["locked"] == Value(true); }));
    EXPECT_EQ(Value(*rig->camera(id))["ready"], Value(true));
    const MethodReply r = rig->call("camera.media", ValueMap{{"id", id}});
    EXPECT_EQ(r.code, "locked");
    EXPECT_EQ(r.message, locked);

    // Other open failures say why; nothing retries them.
    auto failing = std::make_shared<Control>();
    failing->openFailures = {{-1, "Unspecified error", CameraError::Kind::other}};
    auto failingRig = controlledRig(card.root.path(), failing);
    failingRig->detect({plain});
    const QString failed = failingRig->waitForCamera(false);
    const QString why = "Could not open Directory Browse: Unspecified error.";
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return failingRig->call("camera.children", ValueMap{{"id", failed}}).message == why; }));
    EXPECT_EQ(failingRig->clock.pendingTimers(), 1); // the detection poll alone
}

TEST(CameraLifecycle, DriverPreviewsServeWhenLargeEnough) {
    CardFolder card;
    auto control = std::make_shared<Control>();
    const QByteArray preview = test::fixtures::markedJpeg(160, 120, Qt::green);
    control->preview = preview;
    auto rig = controlledRig(card.root.path(), control);
    rig->detect({test::folderCamera(card.root.path())});
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());
    const ValueMap big{{"id", id}, {"path", "DCIM/100TEST/BIG_0001.JPG"}};

    ValueMap at320 = big;
    at320.push_back({"px", 320});
    const MethodReply asIs = rig->call("camera.thumbnail", at320);
    ASSERT_TRUE(asIs.isSuccess());
    EXPECT_EQ(asIs.value, Value(preview));

    ValueMap at400 = big;
    at400.push_back({"px", 400});
    const MethodReply made = rig->call("camera.thumbnail", at400);
    ASSERT_TRUE(made.isSuccess());
    ASSERT_TRUE(made.value.bytes());
    EXPECT_EQ(test::fixtures::decode(*made.value.bytes()).size(), QSize(400, 300));
}

QStringList childNames(CameraRig &rig, const QString &id, const QString &path) {
    QStringList out;
    const MethodReply r = rig.call("camera.children", ValueMap{{"id", id}, {"path", path}});
    if (const ValueList *items = r.value.list())
        for (const Value &i : *items)
            out << *i["name"].string();
    out.sort();
    return out;
}

TEST(CameraLifecycle, VideoThumbnailsAreFramesOfACopyWithinTheLimit) {
    CardFolder card;
    test::fixtures::colourClip(card.path("DCIM/100TEST/MOV_0004.MP4"), {Qt::red, Qt::blue}, 320, 240);
    auto control = std::make_shared<Control>();
    // The camera knows no sizes: the copy itself must count.
    control->sizesUnknown = true;
    auto rig = controlledRig(card.root.path(), control,
                             [](CameraBridge::Parts &parts) { parts.thumbnailCopyLimit = 1024 * 1024; });
    rig->detect({test::folderCamera(card.root.path())});
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());

    // A video without a driver preview: its frame at 0.5 s, fitted in the size asked.
    const MethodReply video =
        rig->call("camera.thumbnail", ValueMap{{"id", id}, {"path", "DCIM/100TEST/MOV_0004.MP4"}, {"px", 160}});
    ASSERT_TRUE(video.isSuccess()) << video.message.toStdString();
    ASSERT_TRUE(video.value.bytes()) << "no thumbnail for a video";
    const QImage frame = test::fixtures::decode(*video.value.bytes());
    EXPECT_EQ(frame.size(), QSize(160, 120));
    EXPECT_TRUE(test::fixtures::near(frame.pixelColor(80, 60), Qt::red)) << frame.pixelColor(80, 60).name().toStdString();

    // 4 MiB that the catalog calls 0 bytes: the copy stops at the limit, no thumbnail.
    const MethodReply large =
        rig->call("camera.thumbnail", ValueMap{{"id", id}, {"path", "DCIM/100TEST/CLIP_0003.MOV"}});
    ASSERT_TRUE(large.isSuccess());
    EXPECT_TRUE(large.value.isNull());
    {
        std::lock_guard lock(control->mutex);
        EXPECT_LE(control->delivered["CLIP_0003.MOV"], 1024 * 1024 + 64 * 1024);
    }
    EXPECT_TRUE(QDir::temp().entryList({"murnavelle-camera-*"}).isEmpty());
}

// A camera whose thumbnail of the clip has begun copying and stops after its first
// piece until `control->releasePieces()`.
struct HeldThumbnail {
    CardFolder card;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::unique_ptr<CameraRig> rig;
    QString id;
    std::optional<MethodReply> thumbnail;

    void start() {
        control->holdPieces = true;
        rig = controlledRig(card.root.path(), control);
        rig->detect({test::folderCamera(card.root.path())});
        id = rig->waitForCamera(true);
        ASSERT_FALSE(id.isEmpty());
        rig->start("camera.thumbnail", ValueMap{{"id", id}, {"path", "DCIM/100TEST/CLIP_0003.MOV"}}, &thumbnail);
        ASSERT_TRUE(control->waitFor([&] { return control->delivered["CLIP_0003.MOV"] > 0; }));
    }
};

TEST(CameraLifecycle, AThumbnailCopyGivesWayToADownload) {
    QTemporaryDir into;
    // The thumbnail's copy stays under way when the download is asked for, however
    // busy the machine.
    HeldThumbnail held;
    ASSERT_NO_FATAL_FAILURE(held.start());
    const std::shared_ptr<Control> &control = held.control;
    std::optional<MethodReply> &thumbnail = held.thumbnail;
    std::optional<MethodReply> download;
    held.rig->start("camera.download",
               ValueMap{{"id", held.id}, {"path", "DCIM/100TEST/odd name é.jpg"}, {"dir", into.path()}, {"name", "odd.jpg"},
                        {"token", "t1"}},
               &download);
    // Calls are taken in order: once a later one is answered, the download is queued.
    held.rig->cameras();
    control->releasePieces();
    ASSERT_TRUE(test::processEventsUntil([&] { return download.has_value(); }));
    EXPECT_TRUE(download->isSuccess()) << download->message.toStdString();
    EXPECT_FALSE(thumbnail.has_value()) << "the download waited for the thumbnail's whole copy";

    // The thumbnail begins again afterwards and is answered (the clip is random bytes).
    ASSERT_TRUE(test::processEventsUntil([&] { return thumbnail.has_value(); }));
    EXPECT_TRUE(thumbnail->isSuccess());
    EXPECT_TRUE(thumbnail->value.isNull());
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->downloadsStarted,
              (QStringList{"CLIP_0003.MOV", QStringLiteral("odd name é.jpg"), "CLIP_0003.MOV"}));
}

// The bridge goes (the app quits, or a test ends) while a thumbnail's copy is under way
// on the worker: the worker stops the copy and is let go of on the main thread, never by
// its own job on its own thread (which cannot wait for itself).
TEST(CameraLifecycle, TheBridgeGoesWhileAThumbnailCopies) {
    HeldThumbnail held;
    ASSERT_NO_FATAL_FAILURE(held.start());
    const std::shared_ptr<Control> &control = held.control;
    std::optional<MethodReply> &thumbnail = held.thumbnail;
    held.rig->endBridge();
    // Any worker left running would copy on once the pieces flow, and end its job.
    control->releasePieces();
    {
        std::lock_guard lock(control->mutex);
        EXPECT_TRUE(control->destroyed) << "the session outlived the bridge";
        EXPECT_LT(control->delivered["CLIP_0003.MOV"], 4 * 1024 * 1024);
    }
    // The stopped copy still answers, with nothing, and leaves no temporary file.
    ASSERT_TRUE(test::processEventsUntil([&] { return thumbnail.has_value(); }));
    EXPECT_TRUE(thumbnail->isSuccess());
    EXPECT_TRUE(thumbnail->value.isNull());
    EXPECT_TRUE(QDir::temp().entryList({"murnavelle-camera-*"}).isEmpty());
}

TEST(CameraLifecycle, UnusableItemsAreLeftOutOfTheCatalogWithALine) {
    CardFolder card;
    auto control = std::make_shared<Control>();
    control->extraFiles["/DCIM/100TEST"] = {"..", ".", "a/b.jpg", ""};
    control->unreadable = {"BAD_0002.JPG"};
    test::QtMessages messages;
    auto rig = controlledRig(card.root.path(), control);
    rig->detect({test::folderCamera(card.root.path())});
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty()) << "one unreadable item kept the camera from being ready";

    EXPECT_EQ(childNames(*rig, id, "DCIM/100TEST"),
              (QStringList{"BIG_0001.JPG", "CLIP_0003.MOV", "CLIP_0003.THM", QStringLiteral("odd name é.jpg")}));
    EXPECT_EQ(rig->call("camera.children", ValueMap{{"id", id}, {"path", "DCIM/100TEST/.."}}).code, "not_found");
    EXPECT_EQ(messages.containing("Murnavelle camera: left out").size(), 5) << messages.lines().join('\n').toStdString();
}

TEST(CameraLifecycle, ChangesOnTheCameraReachTheCatalog) {
    CardFolder card;
    QTemporaryDir into;
    auto control = std::make_shared<Control>();
    control->events = true;
    auto rig = controlledRig(card.root.path(), control);
    rig->detect({test::folderCamera(card.root.path())});
    const QString id = rig->waitForCamera(true);
    ASSERT_FALSE(id.isEmpty());
    const auto push = [&](CameraEvent event) {
        std::lock_guard lock(control->mutex);
        control->pending.push_back(std::move(event));
    };

    // Added: the driver names the file; it joins at once.
    test::fixtures::writeFile(card.path("DCIM/100TEST/NEW_0005.JPG"), test::fixtures::markedJpeg(64, 48, Qt::red));
    push(CameraEvent{{"/DCIM/100TEST/NEW_0005.JPG"}, false});
    ASSERT_TRUE(test::processEventsUntil([&] { return childNames(*rig, id, "DCIM/100TEST").contains("NEW_0005.JPG"); }));

    // Removed: the driver says only that something changed; the camera is read again.
    std::size_t before = rig->countEvents("cameras");
    ASSERT_TRUE(QFile::remove(card.odd));
    push(CameraEvent{{}, true});
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !childNames(*rig, id, "DCIM/100TEST").contains(QStringLiteral("odd name é.jpg")); }));
    EXPECT_GT(rig->countEvents("cameras"), before);
    EXPECT_EQ(Value(*rig->camera(id))["count"], Value(5));
    {
        std::lock_guard lock(control->mutex);
        EXPECT_EQ(control->listingsForgotten, 1);
    }

    // Gone without a word: the download that finds it missing takes it out.
    before = rig->countEvents("cameras");
    ASSERT_TRUE(QFile::remove(card.big));
    const MethodReply r = rig->call("camera.download", ValueMap{{"id", id},
                                                                {"path", "DCIM/100TEST/BIG_0001.JPG"},
                                                                {"dir", into.path()},
                                                                {"name", "big.jpg"},
                                                                {"token", "t2"}});
    EXPECT_EQ(r.code, "download_failed");
    ASSERT_TRUE(test::processEventsUntil([&] { return !childNames(*rig, id, "DCIM/100TEST").contains("BIG_0001.JPG"); }));
    EXPECT_GT(rig->countEvents("cameras"), before);
}

} // namespace
