#pragma once

// The camera bridge behind the real system channel, as the host wires it, with App's
// end of the channel and of its events. Cameras are test folders served by
// libgphoto2's folder driver, reported by a detector the test sets; the clock is fake.

#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/camera/camera_bridge.h"
#include "host/camera/gphoto_platform.h"
#include "host/system_bridge.h"
#include "mediakit/media_pool.h"

#include "mv_test/async.h"
#include "mv_test/fake_clock.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mv::test {

// The cameras detection reports (set by the test) and the sessions made for them:
// the folder driver's, or what `makeSession` makes of it.
class TestCameraPlatform : public host::camera::CameraPlatform {
public:
    using SessionMaker = std::function<std::unique_ptr<host::camera::CameraSession>(
        const host::camera::DetectedCamera &, std::unique_ptr<host::camera::CameraSession> folder)>;

    void setCameras(std::vector<host::camera::DetectedCamera> cameras) {
        std::lock_guard lock(m_state->mutex);
        m_state->cameras = std::move(cameras);
    }
    SessionMaker makeSessionWith;
    // How many scans the detector answered.
    int scans() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->scans;
    }

    std::unique_ptr<host::camera::CameraDetector> makeDetector() override {
        return std::make_unique<Detector>(m_state);
    }
    std::unique_ptr<host::camera::CameraSession> makeSession(const host::camera::DetectedCamera &camera) override {
        auto folder = host::camera::GphotoPlatform().makeSession(camera);
        return makeSessionWith ? makeSessionWith(camera, std::move(folder)) : std::move(folder);
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<host::camera::DetectedCamera> cameras;
        int scans = 0;
    };
    class Detector : public host::camera::CameraDetector {
    public:
        explicit Detector(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::optional<std::vector<host::camera::DetectedCamera>> detect() override {
            std::lock_guard lock(m_state->mutex);
            ++m_state->scans;
            return m_state->cameras;
        }

    private:
        std::shared_ptr<State> m_state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A folder served as a camera by the folder driver.
inline host::camera::DetectedCamera folderCamera(const QString &folder) {
    host::camera::DetectedCamera c;
    c.port = QStringLiteral("disk:") + folder;
    c.model = QStringLiteral("Directory Browse");
    return c;
}

class CameraRig {
public:
    // Passes every call to the bridge and keeps whether it took it.
    class Recorder : public host::SystemBridge {
    public:
        explicit Recorder(std::shared_ptr<host::camera::CameraBridge> bridge) : bridge(std::move(bridge)) {}
        bool handle(const MethodCall &call, const MethodResult &result) override {
            const bool taken = bridge->handle(call, result);
            taken_.push_back(taken);
            return taken;
        }
        void start() override { bridge->start(); }
        std::shared_ptr<host::camera::CameraBridge> bridge;
        std::vector<bool> taken_;
    };

    // `prepare` sets up the platform before detection starts; `adjust` changes the
    // bridge's parts.
    explicit CameraRig(std::function<void(TestCameraPlatform &)> prepare = {},
                       std::function<void(host::camera::CameraBridge::Parts &)> adjust = {})
        : platform(std::make_shared<TestCameraPlatform>()), macos(QStringLiteral("murnavelle/macos"),
                                                                  engine.appMessenger()) {
        if (prepare)
            prepare(*platform);
        host::camera::CameraBridge::Parts parts;
        parts.platform = platform;
        parts.clock = &clock;
        parts.scanner.udevControl = noUdev.filePath(QStringLiteral("control"));
        parts.pool = &pool;
        parts.writeSeam = [this](char *data, std::size_t size) {
            if (writeSeam)
                writeSeam(data, size);
        };
        if (adjust)
            adjust(parts);
        recorder = std::make_shared<Recorder>(std::make_shared<host::camera::CameraBridge>(std::move(parts)));
        host::SystemBridges bridges;
        bridges.camera = recorder;
        system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
        subscription = EventChannel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger())
                           .listen({}, [this](const Value &event) {
                               std::lock_guard lock(eventsMutex);
                               events.push_back(*event.map());
                           });
    }

    ~CameraRig() {
        endBridge();
        pool.waitForDone();
    }

    // The bridge goes as when the app quits; the channel it answered on stays.
    void endBridge() {
        // The channel's handler holds the bridges: without it, they go with the last
        // of these.
        MethodChannel(QStringLiteral("murnavelle/macos"), engine.hostMessenger()).setMethodCallHandler({});
        system.reset();
        recorder.reset();
    }

    MethodReply call(const QString &method, Value arguments = {}) {
        return runSync(macos.invokeMethod(method, std::move(arguments)), std::chrono::seconds(60));
    }
    // Starts a call; `out` holds its reply once it came.
    void start(const QString &method, Value arguments, std::optional<MethodReply> *out) {
        into(macos, method, std::move(arguments), out);
    }
    bool lastTaken() const { return !recorder->taken_.empty() && recorder->taken_.back(); }

    // Reports `cameras` at the next poll and waits until the bridge has taken the scan.
    void detect(std::vector<host::camera::DetectedCamera> cameras) {
        platform->setCameras(std::move(cameras));
        const std::size_t before = countEvents("cameras");
        const int scanned = platform->scans();
        clock.advance(std::chrono::milliseconds(3000));
        // The scan is made on the scanner's thread, however long that takes to wake; a
        // scan that changes nothing then sends no event: a moment for it to come back.
        processEventsUntil([&] { return platform->scans() > scanned; }, std::chrono::seconds(60));
        processEventsUntil([&] { return countEvents("cameras") > before; }, std::chrono::milliseconds(500));
        drainEvents();
    }

    ValueList cameras() {
        const MethodReply r = call(QStringLiteral("camera.list"));
        return r.value.list() ? *r.value.list() : ValueList{};
    }
    // The camera map of the camera with `id`; none when it is not listed.
    std::optional<ValueMap> camera(const QString &id) {
        for (const Value &c : cameras())
            if (c["id"] == Value(id))
                return *c.map();
        return std::nullopt;
    }
    // Waits for the first listed camera with "ready" as asked; its id.
    QString waitForCamera(bool ready = true) {
        QString id;
        processEventsUntil([&] {
            for (const Value &c : cameras())
                if (c["ready"] == Value(ready)) {
                    id = *c["id"].string();
                    return true;
                }
            return false;
        });
        return id;
    }

    std::size_t countEvents(const char *type) {
        std::lock_guard lock(eventsMutex);
        return std::count_if(events.begin(), events.end(),
                             [&](const ValueMap &e) { return e.find(QStringLiteral("type"))->string() &&
                                                             *e.find(QStringLiteral("type"))->string() == QLatin1String(type); });
    }
    // The "download" events of `token`, in order.
    std::vector<ValueMap> downloadEvents(const QString &token) {
        std::lock_guard lock(eventsMutex);
        std::vector<ValueMap> out;
        for (const ValueMap &e : events)
            if (Value(e)["type"] == Value("download") && Value(e)["token"] == Value(token))
                out.push_back(e);
        return out;
    }

    FakeClock clock;
    QTemporaryDir noUdev;
    mediakit::MediaPool pool{2};
    Engine engine;
    std::shared_ptr<TestCameraPlatform> platform;
    host::camera::DownloadFile::WriteSeam writeSeam;
    std::shared_ptr<Recorder> recorder;
    MethodChannel macos;
    std::shared_ptr<host::MacSystemBridge> system;
    std::unique_ptr<EventSubscription> subscription;
    std::mutex eventsMutex;
    std::vector<ValueMap> events;

private:
    static QCoro::Task<> into(MethodChannel channel, QString method, Value arguments, std::optional<MethodReply> *out) {
        QCoro::Task<MethodReply> task = channel.invokeMethod(std::move(method), std::move(arguments));
        MethodReply reply = co_await std::move(task);
        *out = std::move(reply);
    }
};

} // namespace mv::test

namespace mv::test {

// The camera folder of the bridge tests: DCIM/100TEST with a 4000 × 3000 JPEG, a
// corrupt JPG, a 4 MiB clip (random bytes: the driver knows it by its extension), a
// THM beside it and a name with a space and an accent; and an empty MISC.
struct CardFolder {
    QTemporaryDir root;
    QString big, corrupt, clip, odd;

    CardFolder();
    QString path(const QString &relative) const { return root.filePath(relative); }
};

} // namespace mv::test
