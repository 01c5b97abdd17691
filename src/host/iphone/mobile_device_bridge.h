#pragma once

#include "host/iphone/mobile_device_api.h"
#include "host/iphone/phone_requests.h"
#include "host/system_bridge.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mv {
class Clock;
}

namespace mv::host::iphone {

class IPhone;
class WorkerPool;

// The "iphone.*" methods of the system channel and the registry of phones, fed by
// the library's device notifications from any thread.
class MobileDeviceBridge : public SystemBridge {
public:
    // Hands a function to the main thread, always queued (never run inside the
    // caller's stack). Every reply and event leaves through it.
    using Post = std::function<void(std::function<void()>)>;
    static Post queuedOnMainThread();

    MobileDeviceBridge(std::shared_ptr<MobileDeviceApi> api, std::shared_ptr<PhoneRequests> requests, Clock &clock,
                       Post post = queuedOnMainThread());
    // Ends every wait at once, drops queued work and joins the link's threads.
    ~MobileDeviceBridge() override;

    bool handle(const MethodCall &call, const MethodResult &result) override;
    void start() override;

    // Whether the library is usable; checked once.
    bool available();

    // The phone of a udid, for tests and the request bodies; null when unknown.
    std::shared_ptr<IPhone> phone(const std::string &udid) const;
    std::vector<std::string> cancelledTokens() const;
    bool autoWifi() const;

    static constexpr int kTransferThreads = 16;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace mv::host::iphone
