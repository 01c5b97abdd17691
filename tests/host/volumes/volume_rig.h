#pragma once

// The volume bridge behind the real system channel, with App's end of the channel and
// of its events, as the host wires it.

#include "engine/event_channel.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "host/system_bridge.h"
#include "host/volumes/volume_bridge.h"

#include "mv_test/async.h"

#include <QDBusConnection>

#include <memory>
#include <vector>

namespace mv::test {

class VolumeRig {
public:
    // Passes every call to the bridge and keeps whether it took it.
    class Recorder : public host::SystemBridge {
    public:
        explicit Recorder(std::shared_ptr<host::volumes::VolumeBridge> bridge) : bridge(std::move(bridge)) {}
        bool handle(const MethodCall &call, const MethodResult &result) override {
            const bool taken = bridge->handle(call, result);
            taken_.push_back(taken);
            return taken;
        }
        void start() override { bridge->start(); }
        std::shared_ptr<host::volumes::VolumeBridge> bridge;
        std::vector<bool> taken_;
    };

    explicit VolumeRig(host::volumes::VolumeBridge::Parts parts)
        : recorder(std::make_shared<Recorder>(std::make_shared<host::volumes::VolumeBridge>(std::move(parts)))),
          macos(QStringLiteral("murnavelle/macos"), engine.appMessenger()) {
        host::SystemBridges bridges;
        bridges.volume = recorder;
        system = host::MacSystemBridge::registerBridge(engine.hostMessenger(), bridges);
        events = EventChannel(QStringLiteral("murnavelle/macos/events"), engine.appMessenger())
                     .listen({}, [this](const Value &event) {
                         if (event["type"] == Value("volumes"))
                             ++volumeEvents;
                     });
    }

    MethodReply call(const QString &method, Value arguments = {}) {
        return runSync(macos.invokeMethod(method, std::move(arguments)), std::chrono::seconds(60));
    }
    bool lastTaken() const { return !recorder->taken_.empty() && recorder->taken_.back(); }

    // Parts for tests: no udev, tools and buses as given, a small pool of its own.
    static host::volumes::VolumeBridge::Parts parts(host::volumes::VolumeSystem system,
                                                    std::shared_ptr<host::volumes::ToolRunner> tools = nullptr) {
        host::volumes::VolumeBridge::Parts p = host::volumes::VolumeBridge::systemParts();
        p.system = std::move(system);
        if (tools)
            p.tools = std::move(tools);
        return p;
    }

    Engine engine;
    std::shared_ptr<Recorder> recorder;
    MethodChannel macos;
    std::shared_ptr<host::MacSystemBridge> system;
    std::unique_ptr<EventSubscription> events;
    int volumeEvents = 0;
};

} // namespace mv::test
