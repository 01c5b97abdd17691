#pragma once

#include "app/services/platform/mac_system.h"
#include "engine/messenger.h"
#include "host/system_bridge.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace mv::test {

// A host bridge that answers what the test says and records every method it is asked.
class FnBridge : public host::SystemBridge {
public:
    using Fn = std::function<bool(const MethodCall &, const MethodResult &)>;
    explicit FnBridge(Fn fn) : m_fn(std::move(fn)) {}
    bool handle(const MethodCall &call, const MethodResult &result) override {
        calls << call.method;
        return m_fn(call, result);
    }
    QStringList calls;

private:
    Fn m_fn;
};

// App and host in one process, joined by the real dispatcher.
struct HostRig {
    Engine engine;
    std::shared_ptr<FnBridge> bridge;
    std::shared_ptr<host::MacSystemBridge> host;
    std::unique_ptr<MacSystem> system;

    explicit HostRig(FnBridge::Fn fn, Clock &clock = Clock::system(),
                     std::shared_ptr<host::LauncherWindow> launcher = nullptr) {
        bridge = std::make_shared<FnBridge>(std::move(fn));
        host::SystemBridges b;
        b.iphone = bridge;
        b.launcher = std::move(launcher);
        host = host::MacSystemBridge::registerBridge(engine.hostMessenger(), b);
        system = std::make_unique<MacSystem>(engine.appMessenger(), clock);
    }
    int count(const QString &method) const { return static_cast<int>(bridge->calls.count(method)); }
};

} // namespace mv::test
