#pragma once

#include "host/iphone/afc_connection.h"
#include "host/iphone/device_error.h"
#include "host/iphone/mobile_device_api.h"
#include "host/iphone/work_queues.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mv {
class Clock;
}

namespace mv::host::iphone {

// One phone seen since start: its USB and Wi-Fi links, its serial queue, what the
// link learned about it, and its session with the control file connection.
class IPhone {
public:
    IPhone(std::string udid, MobileDeviceApi &api, Clock &clock);
    ~IPhone();
    IPhone(const IPhone &) = delete;
    IPhone &operator=(const IPhone &) = delete;

    // How long a request waits for a link.
    static constexpr std::chrono::seconds kLinkWait{25};
    // Pairing is asked at most once per this.
    static constexpr std::chrono::seconds kPairInterval{30};

    const std::string &udid() const { return m_udid; }
    SerialQueue &queue() { return m_queue; }

    // What "iphone.list" shows, read on any thread.
    struct Snapshot {
        std::vector<std::string> links;
        bool paired = true;
        std::optional<std::string> name;
        std::optional<bool> wifiEnabled;
    };
    Snapshot snapshot() const;
    std::vector<std::string> links() const;

    // From the notification thread.
    void addLink(const DeviceEvent &event, bool autoWifi);
    void dropLink(bool isWifi);
    // The phone trusts this computer now: check it again over USB.
    void trustChanged(bool autoWifi);

    // On the phone's queue only.
    void refreshTrust(bool autoWifi);
    DeviceRef ensureSession();
    void dropSession();
    void releaseLink(DeviceRef ref);
    std::unique_ptr<AFCConnection> openAFC();
    // Runs `body` with the control connection; a lost connection (statuses 11, 12,
    // 13, 26, 30) is renewed once, with a new session, and the body runs again.
    template <typename Fn> auto withControlAFC(Fn &&body) -> decltype(body(std::declval<AFCConnection &>()));

    // True when a link exists or came within `wait`.
    bool waitForLink(std::chrono::milliseconds wait);

    // Ends waits at once, cuts the phone's lockdown and file connections (so nothing
    // waits on a silent phone), drops queued work and joins the queue.
    void stop();

    // Read on the phone's queue.
    std::optional<std::string> name() const;
    bool paired() const;
    std::optional<bool> wifiEnabled() const;
    DeviceRef session() const { return m_session; }
    bool hasControl() const { return m_control != nullptr; }

    // Whether a file-service status means the connection is lost (a new one may serve).
    static bool reconnects(Status code);

private:
    struct Waiter;
    // The file connections open on the phone, on any thread (a download's runs on a
    // transfer thread): stopping cuts them, as it cuts lockdown.
    struct OpenFiles {
        std::mutex mutex;
        std::set<AfcRef> open;
        bool stopped = false;
    };
    void assertOnQueue(const char *what) const;
    std::string nameOr(const char *fallback) const;
    void setName(std::optional<std::string> name);
    void setPaired(bool paired);
    void setWifiEnabled(bool on);
    std::optional<bool> wirelessValue(DeviceRef usb);
    // The sentence for a phone that does not trust this computer, by its last answer.
    std::string untrustedSentence(TrustAnswer answer) const;
    void log(const std::string &what) const;

    const std::string m_udid;
    MobileDeviceApi &m_api;
    Clock &m_clock;

    // Guards the links, the waiters and the published copies of name, paired and
    // wifiEnabled. Never held during a library call.
    mutable std::mutex m_linkLock;
    DeviceRef m_usb = 0;
    DeviceRef m_wifi = 0;
    std::vector<std::shared_ptr<Waiter>> m_linkWaiters;
    std::optional<std::string> m_name;
    bool m_paired = true;
    std::optional<bool> m_wifiEnabled;
    bool m_stopping = false;
    // A wait for a link ran out and no link came since: requests fail at once, so a
    // job over many files does not wait once per file for a phone that left.
    bool m_linkWaitedInVain = false;

    // Shared with the connections, which may outlive a stop.
    std::shared_ptr<OpenFiles> m_openFiles = std::make_shared<OpenFiles>();

    // The phone's queue only.
    std::optional<std::int64_t> m_pairAskedAtMs;
    // What the phone last answered about trust, beyond "no".
    TrustAnswer m_trustAnswer = TrustAnswer::None;
    DeviceRef m_session = 0;
    std::unique_ptr<AFCConnection> m_control;

    SerialQueue m_queue;
};

template <typename Fn> auto IPhone::withControlAFC(Fn &&body) -> decltype(body(std::declval<AFCConnection &>())) {
    assertOnQueue("withControlAFC");
    bool retried = false;
    for (;;) {
        if (!m_control)
            m_control = openAFC();
        try {
            return body(*m_control);
        } catch (const AFCError &e) {
            if (retried || !reconnects(e.code()))
                throw;
        }
        retried = true;
        dropSession();
    }
}

} // namespace mv::host::iphone
