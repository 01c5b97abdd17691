#pragma once

// The one seam between the iPhone link and the library that talks to phones. The
// link's algorithms (links, pairing, sessions, AFC) live once above it; below it sit
// the real binding and the in-memory fake of the tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mv::host::iphone {

// A status of the library: 0 is success.
using Status = std::int32_t;

// Opaque handles given out by the library; 0 is none.
using DeviceRef = std::uint64_t;
using ServiceRef = std::uint64_t;
using AfcRef = std::uint64_t;
using DirRef = std::uint64_t;
using InfoRef = std::uint64_t;
using FileRef = std::uint64_t;

// Interface types of a notification; other values are ignored.
inline constexpr int kInterfaceUsb = 1;
inline constexpr int kInterfaceWifi = 2;

enum class DeviceChange { Attached, Detached, Paired };

// One device notification. `device` is the library's own, valid only during the
// callback: `retain` turns it into a reference the link keeps.
struct DeviceEvent {
    std::optional<std::string> udid;
    int interfaceType = 0;
    DeviceChange change = DeviceChange::Attached;
    std::uint64_t device = 0;
};

// A lockdown value as the phone gives it.
struct OtherValue {
    friend bool operator==(const OtherValue &, const OtherValue &) = default;
};
using LockdownValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, OtherValue>;

// "A number" in lockdown: a bool, an integer or a real; its truth when it is one.
std::optional<bool> numberAsBool(const LockdownValue &v);
const std::string *textOf(const LockdownValue &v);

// The outcome of starting a session; `untrusted` when the phone does not know this
// computer (its status is then not meaningful).
struct SessionStart {
    Status status = 0;
    bool untrusted = false;
};

// What a status says about the phone's trust in this computer, beyond "no": the
// question is on its screen, the user said no, or it is locked.
enum class TrustAnswer { None, DialogPending, Denied, Locked };

class MobileDeviceApi {
public:
    using Callback = std::function<void(const DeviceEvent &)>;

    virtual ~MobileDeviceApi() = default;

    // The functions the library lacks; empty when it is usable.
    virtual std::vector<std::string> missingFunctions() = 0;
    // Device notifications, delivered on any thread until the API is destroyed.
    virtual Status subscribe(Callback cb) = 0;

    virtual DeviceRef retain(const DeviceEvent &event) = 0;
    virtual void release(DeviceRef device) = 0;
    virtual Status connect(DeviceRef device) = 0;
    virtual void disconnect(DeviceRef device) = 0;
    // Cuts the device's lockdown connection from any thread, for good: a call waiting
    // on the phone ends at once and later connects fail. Used when the link stops.
    virtual void interrupt(DeviceRef) {}
    virtual bool isPaired(DeviceRef device) = 0;
    virtual Status pair(DeviceRef device) = 0;
    // Asks the phone whether it trusts this computer, where it still answers that
    // question (before iOS 7); 0 without asking otherwise: starting the session answers it.
    virtual Status validatePairing(DeviceRef device) = 0;
    virtual SessionStart startSession(DeviceRef device) = 0;
    virtual void stopSession(DeviceRef device) = 0;
    // `domain` empty: the global domain.
    virtual LockdownValue copyValue(DeviceRef device, const std::string &domain, const std::string &key) = 0;
    virtual Status setValue(DeviceRef device, const std::string &domain, const std::string &key, bool value) = 0;

    // The phone's file service.
    virtual Status startAfcService(DeviceRef device, ServiceRef *service) = 0;
    virtual Status afcOpen(ServiceRef service, AfcRef *afc) = 0;
    virtual void invalidateService(ServiceRef service) = 0;
    virtual void afcClose(AfcRef afc) = 0;
    // Cuts a file-service connection from any thread, for good: a request waiting on
    // the phone ends at once and later ones fail. Used when the link stops.
    virtual void afcInterrupt(AfcRef) {}
    virtual Status directoryOpen(AfcRef afc, const std::string &path, DirRef *dir) = 0;
    // `name` none at the end.
    virtual Status directoryRead(AfcRef afc, DirRef dir, std::optional<std::string> *name) = 0;
    virtual void directoryClose(AfcRef afc, DirRef dir) = 0;
    virtual Status fileInfoOpen(AfcRef afc, const std::string &path, InfoRef *info) = 0;
    // `key` or `value` none at the end.
    virtual Status keyValueRead(InfoRef info, std::optional<std::string> *key, std::optional<std::string> *value) = 0;
    virtual void keyValueClose(InfoRef info) = 0;
    virtual Status fileOpen(AfcRef afc, const std::string &path, FileRef *file) = 0;
    // Reads up to `*length` bytes; `*length` 0 at the end of the file.
    virtual Status fileRead(AfcRef afc, FileRef file, char *buffer, std::size_t *length) = 0;
    virtual void fileClose(AfcRef afc, FileRef file) = 0;

    // The trust answer a status of pairing or of a session's start stands for.
    virtual TrustAnswer trustAnswer(Status) { return TrustAnswer::None; }

    // The library's texts of its statuses, when it has any.
    virtual std::optional<std::string> deviceErrorString(Status status) = 0;
    virtual std::optional<std::string> afcErrorString(Status status) = 0;
};

} // namespace mv::host::iphone
