#pragma once

#include "clock/timestamp.h"
#include "engine/value.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace mv {

// A value from the host that does not have the expected shape.
class BadHostValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class AppleLink { usb, wifi };

QString appleLinkLabel(AppleLink link);

// An iPhone or iPad the host sees, by cable or over Wi-Fi.
struct AppleDevice {
    QString udid;
    std::optional<QString> name;
    std::optional<QString> deviceClass;
    std::optional<QString> productType;
    std::optional<QString> osVersion;
    std::set<AppleLink> links;

    // Throws BadHostValue without a text "udid" or for a value of the wrong type.
    static AppleDevice fromMap(const Value &map);

    // Product type and system version joined with " · ", each left out when unknown.
    QString detail() const;
    bool isIPad() const;
    // The name, else the device class, else "Apple device".
    QString displayName() const;

    // The product type and device class do not take part: a model identifier the
    // host learns later is no change worth showing.
    friend bool operator==(const AppleDevice &a, const AppleDevice &b) {
        return a.udid == b.udid && a.name == b.name && a.osVersion == b.osVersion && a.links == b.links;
    }
};

size_t qHash(const AppleDevice &device, size_t seed = 0);

// Keeps Wi-Fi devices listed through short gaps in the host's reports.
class AppleDevicePresence {
public:
    static constexpr std::int64_t kWindowUs = 45'000'000;

    // The devices reported now, followed by remembered Wi-Fi devices not reported now
    // but last seen at most 45 s before `now`.
    QList<AppleDevice> apply(const QList<AppleDevice> &devices, Timestamp now);

private:
    struct Seen {
        AppleDevice device;
        Timestamp at;
    };
    std::vector<std::pair<QString, Seen>> m_seen; // in order of first insertion
};

} // namespace mv
