#pragma once

// The phone's lockdown service, spoken by this program over a connection the phone
// library opened (see imd_channel.h; encrypted once a session asks for it). Every answer is
// framed here: its length is bounded before anything is received, its silence and
// its whole time are bounded, and its property list is measured (depth, and nodes as
// shared references expand) before the parser sees it. A connection whose answer
// failed any of that is broken for good: every later request fails at once.

#include "host/iphone/imd/imd_channel.h"
#include "host/iphone/mobile_device_api.h"
#include "host/usbmux/plist_node.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct idevice_private;

namespace mv::host::iphone {

class ImdLockdownClient {
public:
    // The label lockdown sees for this program.
    static constexpr const char *kLabel = "Murnavelle";
    // Most bytes of one answer: the largest a phone sends (all its values) is a few KB.
    static constexpr std::uint32_t kMaxAnswer = 1u << 20;

    // Connects to lockdown on the phone; a lockdown status on failure. `udid` names the
    // phone in the log.
    static Status connect(idevice_private *device, const std::string &udid, std::unique_ptr<ImdLockdownClient> *client);
    // Says goodbye (without waiting for the answer) and closes the connection.
    ~ImdLockdownClient();
    ImdLockdownClient(const ImdLockdownClient &) = delete;
    ImdLockdownClient &operator=(const ImdLockdownClient &) = delete;

    // Cuts the connection from any thread: a request waiting for its answer ends at once
    // and every later one fails.
    void interrupt();

    // The service's type, "com.apple.mobile.lockdown" on a phone in normal mode.
    Status queryType(std::string *type);
    // A value of the phone; `domain` or `key` empty: not sent.
    Status getValue(const std::string &domain, const std::string &key, usbmux::Plist *value);
    // Takes `value`.
    Status setValue(const std::string &domain, const std::string &key, plist_t value);
    // Asks the phone whether it knows this computer's record (`record` without private keys).
    Status validatePair(plist_t record);
    // Asks the phone to trust the record; its escrow bag on success, when it gives one.
    Status pair(plist_t record, std::optional<std::string> *escrowBag);
    // Starts a session, encrypted when the phone asks for it: TLS in `range`, showing
    // `identity`. The phone's refusal (its Error) is the status.
    Status startSession(const std::string &hostId, const std::string &systemBuid, const TlsIdentity &identity,
                        TlsRange range, std::string *sessionId);
    Status stopSession(const std::string &sessionId);
    // Starts a service; its port and whether it wants encryption.
    Status startService(const std::string &service, std::uint16_t *port, bool *ssl);

    // The status of an "Error" text of lockdown.
    static Status errorStatus(const std::string &error);

private:
    ImdLockdownClient(std::unique_ptr<ImdChannel> channel, std::string udid);

    // One request (taken) and its answer dictionary, whose "Error" becomes the status.
    Status exchange(plist_t request, usbmux::Plist *answer);
    Status sendPlist(plist_t request);
    Status receiveAnswer(usbmux::Plist *answer);
    Status receiveExactly(char *into, std::size_t n, std::chrono::steady_clock::time_point deadline);
    Status refuse(const char *why);

    std::mutex m_mutex; // one exchange at a time
    const std::unique_ptr<ImdChannel> m_channel;
    std::atomic<bool> m_cut{false};
    std::string m_udid;
    bool m_broken = false;
};

} // namespace mv::host::iphone
