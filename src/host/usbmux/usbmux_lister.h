#pragma once

#include "clock/clock.h"
#include "host/system_bridge.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mv::host {

namespace usbmux {
class UsbmuxSocket;
}

// Lists the iPhones and iPads the device daemon (usbmuxd) reaches, by cable or over
// Wi-Fi, with the name, class, model and system version each one's lockdown service
// gives. Runs on the dispatcher's listing thread only, one listing at a time, so the
// tag counter and the cache need no lock.
class UsbmuxLister : public AppleDeviceLister {
public:
    struct Options {
        // The daemon's socket; empty: `usbmux::daemonSocketPath()`.
        std::string socketPath;
        // How long one read or write may wait for progress.
        std::chrono::milliseconds timeout{2000};
        Clock *clock = nullptr; // none: the system clock
    };

    // A device that could not be read is asked again only after this long.
    static constexpr std::int64_t kRetryMs = 30'000;
    // "Connect" takes the port in network byte order read as little-endian: 62078 → 32498.
    static constexpr std::uint64_t kLockdownPort = 32498;

    UsbmuxLister();
    explicit UsbmuxLister(Options options);

    // One map per device ("udid", "links", then what its lockdown service told), in
    // the order of each device's first record; none when the daemon could not be asked.
    std::optional<ValueList> listDevices() override;

private:
    // One entry of the daemon's device list.
    struct Record {
        std::uint64_t deviceId = 0;
        std::optional<QString> serial;
        bool usb = false;
    };
    // What a device's lockdown service gave; each is kept only when it was a string.
    struct DeviceValues {
        std::optional<QString> name, deviceClass, productType, osVersion;
    };
    struct CacheEntry {
        std::optional<DeviceValues> values;
        std::int64_t attemptMs = 0;
    };

    std::optional<usbmux::UsbmuxSocket> openUsbmux() const;
    // The tag of the next request: the first one carries 1.
    std::uint32_t nextTag() { return ++m_tag; }
    std::optional<std::vector<Record>> deviceRecords();
    std::optional<DeviceValues> deviceValues(const QString &udid, const std::vector<std::uint64_t> &deviceIds);
    std::optional<DeviceValues> lockdownValues(std::uint64_t deviceId);

    std::string m_socketPath;
    std::chrono::milliseconds m_timeout;
    Clock &m_clock;
    std::uint32_t m_tag = 0;
    std::map<QString, CacheEntry> m_cache;
};

} // namespace mv::host
