/*
 * Lists attached Apple devices by asking the usbmux daemon over a socket, then asks each device
 * for its name and model. The daemon's records are merged by serial number, so a device reached by
 * cable and by network appears once. The values come over a separate connection, which the daemon
 * joins to the device. Without the daemon's list there is no answer at all, whereas a device that
 * cannot be read is still listed, just without its values. The value cache lasts from one listing
 * to the next and is used without a lock, so listings must not overlap.
 */
#include "host/usbmux/usbmux_lister.h"

#include "host/usbmux/plist_node.h"
#include "host/usbmux/usbmux_socket.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <set>

namespace mv::host {

using namespace usbmux;

namespace {

// Four 32-bit little-endian numbers: length, version, message type and tag.
constexpr std::uint32_t kHeaderSize = 16;
// Replies from the daemon stay below 16 MiB, a device's lockdown reply below 1 MiB.
constexpr std::uint32_t kMaxReply = 1u << 24;
constexpr std::uint32_t kMaxLockdownReply = 1u << 20;
constexpr const char *kProgram = "Murnavelle";

// Writes 4 bytes, lowest first: 316 is 0x013C and becomes 3C 01 00 00. `out` must have room for
// them.
void putLe32(char *out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Starts at the last byte, which is the highest one, and so undoes putLe32.
std::uint32_t le32(const char *in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

// The lockdown prefix has the opposite byte order: 00 00 01 2C is 300.
std::uint32_t be32(const char *in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(in[i]);
    return v;
}

// A request dictionary: the message's name and the keys every request carries.
Plist usbmuxRequest(const char *messageType) {
    Plist request(plist_new_dict());
    // The dictionary takes over each new node it is given, so only the request itself has to be
    // freed.
    plist_dict_set_item(request.get(), "MessageType", plist_new_string(messageType));
    plist_dict_set_item(request.get(), "ClientVersionString", plist_new_string(kProgram));
    plist_dict_set_item(request.get(), "ProgName", plist_new_string(kProgram));
    plist_dict_set_item(request.get(), "kLibUSBMuxVersion", plist_new_uint(3));
    return request;
}

// One usbmux request: header and XML payload out, the reply dictionary back (XML or binary).
Plist usbmuxExchange(UsbmuxSocket &socket, plist_t request, std::uint32_t tag) {
    std::optional<std::string> payload = toXml(request);
    // The limit keeps header and payload together below 16 MiB, so their sum fits the 32-bit
    // length field.
    if (!payload || payload->size() >= kMaxReply - kHeaderSize)
        return nullptr;
    std::string message(kHeaderSize, '\0');
    // This length includes the header: a payload of 300 bytes is announced as 316.
    putLe32(message.data(), static_cast<std::uint32_t>(kHeaderSize + payload->size()));
    putLe32(message.data() + 4, 1); // version
    putLe32(message.data() + 8, 8); // property list
    putLe32(message.data() + 12, tag);
    message += *payload;
    if (!socket.writeAll(message.data(), message.size()))
        return nullptr;

    std::array<char, kHeaderSize> header{};
    if (!socket.readExactly(header.data(), header.size()))
        return nullptr;
    // The number comes from the other side, so it is checked before a buffer of that size is made.
    // Above 16 there is at least one byte of body, and the subtraction below cannot wrap.
    const std::uint32_t length = le32(header.data());
    // The reply's version, type and tag are not looked at: one request is in flight.
    if (length <= kHeaderSize || length >= kMaxReply)
        return nullptr;
    std::string body(length - kHeaderSize, '\0');
    if (!socket.readExactly(body.data(), body.size()))
        return nullptr;
    // dictionaryFrom makes the same check, but gives only null; doing it here first lets the log
    // say what was wrong.
    if (const PlistShape shape = plistShape(body); shape != PlistShape::within) {
        qWarning("Murnavelle usbmux: the device daemon answered %s", plistShapeText(shape));
        return nullptr;
    }
    return dictionaryFrom(body);
}

// A lockdown request on a connected socket: big-endian length, then the XML payload.
Plist lockdownExchange(UsbmuxSocket &socket, plist_t request, std::uint64_t deviceId) {
    std::optional<std::string> payload = toXml(request);
    if (!payload)
        return nullptr;
    // Unlike the usbmux header, this length leaves out its own 4 bytes: a payload of 300 bytes is
    // announced as 300.
    const auto size = static_cast<std::uint32_t>(payload->size());
    std::string message(4, '\0');
    for (int i = 0; i < 4; ++i)
        message[i] = static_cast<char>((size >> (8 * (3 - i))) & 0xff);
    message += *payload;
    if (!socket.writeAll(message.data(), message.size()))
        return nullptr;

    std::array<char, 4> prefix{};
    if (!socket.readExactly(prefix.data(), prefix.size()))
        return nullptr;
    const std::uint32_t length = be32(prefix.data());
    // Accepts 1 to 1,048,575 bytes; the body is allocated only after this test.
    if (length < 1 || length >= kMaxLockdownReply)
        return nullptr;
    std::string body(length, '\0');
    if (!socket.readExactly(body.data(), body.size()))
        return nullptr;
    // A device is outside input: one that answers with a shape no device writes is
    // listed without its values, and asked again only after the retry time.
    if (const PlistShape shape = plistShape(body); shape != PlistShape::within) {
        qWarning("Murnavelle usbmux: device %llu answered %s; skipped", static_cast<unsigned long long>(deviceId),
                 plistShapeText(shape));
        return nullptr;
    }
    return dictionaryFrom(body);
}

// A missing item gives none, an empty string gives an empty QString; listDevices leaves out only
// the former.
std::optional<QString> qstringItem(plist_t dict, const char *key) {
    if (std::optional<std::string> s = stringItem(dict, key))
        return QString::fromUtf8(s->data(), static_cast<qsizetype>(s->size()));
    return std::nullopt;
}

} // namespace

UsbmuxLister::UsbmuxLister() : UsbmuxLister(Options{}) {}

// An empty socket path selects the daemon's usual socket, and a null clock the system clock.
UsbmuxLister::UsbmuxLister(Options options)
    : m_socketPath(options.socketPath.empty() ? daemonSocketPath() : std::move(options.socketPath)),
      m_timeout(options.timeout), m_clock(options.clock ? *options.clock : Clock::system()) {}

// Each call makes a new connection. One that has been joined to a device no longer speaks to the
// daemon, so connections are not kept for later requests.
std::optional<UsbmuxSocket> UsbmuxLister::openUsbmux() const { return UsbmuxSocket::connect(m_socketPath, m_timeout); }

std::optional<std::vector<UsbmuxLister::Record>> UsbmuxLister::deviceRecords() {
    std::optional<UsbmuxSocket> socket = openUsbmux();
    if (!socket)
        return std::nullopt;
    Plist request = usbmuxRequest("ListDevices");
    Plist reply = usbmuxExchange(*socket, request.get(), nextTag());
    // The connection can go now, since the reply has been read in full. `list` points into
    // `reply`, which lives until the function returns.
    socket.reset();
    plist_t list = itemOfType(reply.get(), "DeviceList", PLIST_ARRAY);
    if (!list)
        return std::nullopt;

    const std::uint32_t count = plist_array_get_size(list);
    // One element that is not a map fails the whole listing.
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t entry = plist_array_get_item(list, i);
        if (!entry || plist_get_node_type(entry) != PLIST_DICT)
            return std::nullopt;
    }
    std::vector<Record> records;
    // The second pass is lenient where the first was strict: a map without properties or without a
    // usable id is skipped, and the others are kept.
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t entry = plist_array_get_item(list, i);
        plist_t properties = itemOfType(entry, "Properties", PLIST_DICT);
        if (!properties)
            continue;
        // The id is taken from the entry itself and, failing that, from its properties.
        std::optional<std::uint64_t> id = wholeNumber(plist_dict_get_item(entry, "DeviceID"));
        if (!id)
            id = wholeNumber(plist_dict_get_item(properties, "DeviceID"));
        if (!id)
            continue;
        Record r;
        r.deviceId = *id;
        r.serial = qstringItem(properties, "SerialNumber");
        // Anything but exactly "USB", a missing type included, counts as not by cable and is later
        // listed as "wifi".
        r.usb = stringItem(properties, "ConnectionType") == std::optional<std::string>("USB");
        records.push_back(std::move(r));
    }
    return records;
}

std::optional<UsbmuxLister::DeviceValues> UsbmuxLister::lockdownValues(std::uint64_t deviceId) {
    std::optional<UsbmuxSocket> socket = openUsbmux();
    if (!socket)
        return std::nullopt;
    Plist connect = usbmuxRequest("Connect");
    plist_dict_set_item(connect.get(), "DeviceID", plist_new_uint(deviceId));
    plist_dict_set_item(connect.get(), "PortNumber", plist_new_uint(kLockdownPort));
    Plist connected = usbmuxExchange(*socket, connect.get(), nextTag());
    // A reply without the number 0 means the daemon did not make the connection. After a 0 the
    // same socket leads to the device, so the next message uses the lockdown framing.
    if (!connected || !isZero(plist_dict_get_item(connected.get(), "Number")))
        return std::nullopt;

    // No session and no domain: what a device gives without pairing.
    Plist request(plist_new_dict());
    plist_dict_set_item(request.get(), "Label", plist_new_string(kProgram));
    plist_dict_set_item(request.get(), "Request", plist_new_string("GetValue"));
    Plist reply = lockdownExchange(*socket, request.get(), deviceId);
    // A null reply from a failed exchange ends here as well, since itemOfType accepts it.
    plist_t value = itemOfType(reply.get(), "Value", PLIST_DICT);
    if (!value)
        return std::nullopt;
    DeviceValues v;
    v.name = qstringItem(value, "DeviceName");
    v.deviceClass = qstringItem(value, "DeviceClass");
    v.productType = qstringItem(value, "ProductType");
    v.osVersion = qstringItem(value, "ProductVersion");
    return v;
}

std::optional<UsbmuxLister::DeviceValues> UsbmuxLister::deviceValues(const QString &udid,
                                                                     const std::vector<std::uint64_t> &deviceIds) {
    // Taken before the attempt, so the time a slow read needs counts towards the wait. After a
    // failure at 1,000 ms, a listing at 20,000 ms gets none from the cache, and one at 31,000 ms
    // tries again.
    const std::int64_t now = m_clock.monotonicMs();
    if (auto it = m_cache.find(udid); it != m_cache.end()) {
        // Values once read are kept for the life of the process (a renamed phone keeps
        // its old name until restart); a failed read waits 30 s before the next try.
        if (it->second.values || now - it->second.attemptMs < kRetryMs)
            return it->second.values;
    }
    // The ids are different ways to the same device. They are tried in the order given, and the
    // first that answers makes the rest unnecessary.
    std::optional<DeviceValues> values;
    for (std::uint64_t id : deviceIds) {
        values = lockdownValues(id);
        if (values)
            break;
    }
    // Failures are stored too, as an entry without values; without it, a silent device would be
    // asked again on each listing.
    m_cache[udid] = CacheEntry{values, now};
    return values;
}

std::optional<ValueList> UsbmuxLister::listDevices() {
    std::optional<std::vector<Record>> records = deviceRecords();
    // None means the daemon could not be asked; an empty list means it answered and no device is
    // attached.
    if (!records)
        return std::nullopt;

    // One physical device, gathered from all records with its serial number.
    struct Device {
        QString udid;
        std::set<QString> links;
        std::vector<std::pair<std::uint64_t, bool>> connections; // (DeviceID, by cable)
    };
    // A vector keeps the devices in the order the daemon first named them.
    std::vector<Device> devices;
    for (const Record &r : *records) {
        if (!r.serial)
            continue;
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device &d) { return d.udid == *r.serial; });
        if (it == devices.end()) {
            // Adding to the vector can move its elements, so the iterator is set anew before it is
            // used below.
            devices.push_back(Device{*r.serial, {}, {}});
            it = devices.end() - 1;
        }
        it->links.insert(r.usb ? QStringLiteral("usb") : QStringLiteral("wifi"));
        it->connections.emplace_back(r.deviceId, r.usb);
    }

    ValueList maps;
    for (Device &d : devices) {
        // Read over the cable first when the device is reached both ways.
        std::stable_partition(d.connections.begin(), d.connections.end(), [](const auto &c) { return c.second; });
        // Suppose serial A came with id 4 over the network and then id 7 by cable. The partition
        // has put 7 in front, so the ids are 7, 4 and the network is tried only if the cable read
        // fails. Connections of the same kind keep their order.
        std::vector<std::uint64_t> ids;
        for (const auto &c : d.connections)
            ids.push_back(c.first);
        const std::optional<DeviceValues> values = deviceValues(d.udid, ids);

        ValueList links;
        for (const QString &link : d.links) // a std::set: sorted, so "usb" before "wifi"
            links.emplace_back(link);
        // These two keys are present for each device, whether or not its values could be read.
        ValueMap map{{"udid", d.udid}, {"links", std::move(links)}};
        if (values) {
            // The table holds pointers into `values`, so no string is copied until it goes into
            // the map.
            const std::pair<const char *, const std::optional<QString> *> known[] = {
                {"name", &values->name},
                {"deviceClass", &values->deviceClass},
                {"productType", &values->productType},
                {"osVersion", &values->osVersion},
            };
            // A value the device did not give has no key in the map, rather than a key with an
            // empty value.
            for (const auto &[key, value] : known) {
                if (*value)
                    map.emplace_back(Value(key), Value(**value));
            }
        }
        maps.emplace_back(std::move(map));
    }
    return maps;
}

} // namespace mv::host
