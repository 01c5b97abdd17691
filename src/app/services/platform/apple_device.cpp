/*
 * Turns the host's device maps into typed records and smooths the list of devices over time.
 * Parsing is strict about types: a missing optional key is accepted, but a value of the wrong type
 * throws, so no half-read device gets out. The presence tracker works on parsed records and keeps
 * its own memory between calls, so its answer depends on earlier reports as well as on the current
 * one.
 */
#include "app/services/platform/apple_device.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <QStringList>

namespace mv {
namespace {

// Null gives nullopt, while any other non-text value throws with its key named, so a malformed
// report is not mistaken for an unknown field.
std::optional<QString> appleOptionalText(const Value &map, const char *key) {
    const Value &v = map[key];
    if (v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw BadHostValue(QStringLiteral("Apple device: \"%1\" is %2, not a text")
                               .arg(QLatin1String(key), v.debugString())
                               .toStdString());
    return *v.string();
}

} // namespace

QString appleLinkLabel(AppleLink link) {
    return link == AppleLink::usb ? QStringLiteral("USB") : QStringLiteral("Wi-Fi");
}

AppleDevice AppleDevice::fromMap(const Value &map) {
    if (!map.isMap())
        throw BadHostValue("Apple device: not a map: " + map.debugString().toStdString());
    if (!map["udid"].isString())
        throw BadHostValue("Apple device: no text \"udid\"");
    AppleDevice d;
    d.udid = *map["udid"].string();
    d.name = appleOptionalText(map, "name");
    d.deviceClass = appleOptionalText(map, "deviceClass");
    d.productType = appleOptionalText(map, "productType");
    d.osVersion = appleOptionalText(map, "osVersion");
    const Value &links = map["links"];
    if (!links.isNull()) {
        if (!links.isList())
            throw BadHostValue("Apple device: \"links\" is not a list");
        for (const Value &l : *links.list()) {
            if (!l.isString())
                throw BadHostValue("Apple device: a link is not a text");
            // Any text other than "usb" counts as Wi-Fi, and repeated links collapse in the set.
            d.links.insert(*l.string() == QLatin1String("usb") ? AppleLink::usb : AppleLink::wifi);
        }
    }
    return d;
}

bool AppleDevice::isIPad() const { return deviceClass == QStringLiteral("iPad"); }

QString AppleDevice::detail() const {
    QStringList parts;
    if (productType)
        parts << *productType;
    if (osVersion)
        parts << (isIPad() ? QStringLiteral("iPadOS ") : QStringLiteral("iOS ")) + *osVersion;
    return parts.join(QStringLiteral(" · "));
}

QString AppleDevice::displayName() const {
    if (name)
        return *name;
    if (deviceClass)
        return *deviceClass;
    return QStringLiteral("Apple device");
}

size_t qHash(const AppleDevice &d, size_t seed) {
    // Hashes only fields that equality compares, so equal devices hash alike. Links add just their
    // number, so two devices differing only in link kind collide and equality separates them.
    return qHashMulti(seed, d.udid, d.name.value_or(QString()), d.osVersion.value_or(QString()), d.links.size());
}

QList<AppleDevice> AppleDevicePresence::apply(const QList<AppleDevice> &devices, Timestamp now) {
    QSet<QString> reported;
    for (const AppleDevice &d : devices) {
        // USB-only devices are remembered too, but the last loop lists a missing device only if
        // its latest report had a Wi-Fi link.
        reported.insert(d.udid);
        auto it = std::find_if(m_seen.begin(), m_seen.end(), [&](const auto &e) { return e.first == d.udid; });
        if (it == m_seen.end())
            m_seen.push_back({d.udid, {d, now}});
        else
            it->second = {d, now};
    }
    // The limit is inclusive: a device last seen at 10 s is still kept at 55 s and dropped one
    // microsecond later.
    std::erase_if(m_seen, [&](const auto &e) { return now.us - e.second.at.us > kWindowUs; });
    QList<AppleDevice> out = devices;
    for (const auto &[udid, seen] : m_seen) {
        if (!reported.contains(udid) && seen.device.links.count(AppleLink::wifi))
            out << seen.device;
    }
    return out;
}

} // namespace mv
