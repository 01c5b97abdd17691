/*
 * Puts numbered handles in front of the phone library: devices, services, file connections and
 * listings live in maps under m_mutex, and callers hold only the numbers. A lookup takes a shared
 * pointer out under the lock, and talking to the phone comes after it, so a release elsewhere
 * cannot free an object in use. A phone goes through retain and connect, then pairing or
 * startSession, then startAfcService and afcOpen, which gives a file connection of its own. Each
 * Device has a second lock, `cut`, that lets interrupt reach the lockdown client while it is being
 * replaced. Pair records are read from the muxer when needed and not kept here.
 */
#include "host/iphone/imd/imd_mobile_device_api.h"

#include "host/iphone/imd/imd_afc_client.h"
#include "host/iphone/imd/imd_channel.h"
#include "host/iphone/imd/imd_lockdown_client.h"
#include "host/iphone/imd/imd_pair_record.h"
#include "host/usbmux/plist_node.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <QString>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace mv::host::iphone {
namespace {

using IdevicePtr = std::shared_ptr<idevice_private>;

// The major number of a ProductVersion ("17.5.1": 17); none when it is not one.
std::optional<int> iosMajorOf(plist_t node) {
    if (plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    int major = 0;
    std::uint64_t i = 0;
    // Reads up to four digits but accepts at most three, so `major` cannot overflow. "17.5.1"
    // stops at the dot with i = 2 and gives 17; "9" runs to its end and gives 9; "1234" reaches i
    // = 4 and gives none, as does "17b2", which stops at something other than a dot.
    for (; text && i < length && i < 4 && text[i] >= '0' && text[i] <= '9'; ++i)
        major = major * 10 + (text[i] - '0');
    if (i == 0 || i == 4 || (i < length && text[i] != '.'))
        return std::nullopt;
    return major;
}

// Text from the phone as UTF-8, broken sequences replaced.
std::string utf8(const char *bytes) {
    if (!bytes)
        return {};
    // Null gives an empty string instead of being passed on to Qt.
    return QString::fromUtf8(bytes).toStdString();
}

} // namespace

struct ImdMobileDeviceApi::Device {
    std::string udid;
    bool wifi = false;
    // Shared with the services and file connections made from this phone, so it can outlive the
    // Device. It is kept from one connect to the next unless opening lockdown fails.
    IdevicePtr idevice;
    // Replaced on the phone's queue only; `cut` guards the replacement against an
    // interrupt from another thread.
    std::mutex cut;
    std::unique_ptr<ImdLockdownClient> lockdown;
    // Once set it stays set: connect refuses this Device from then on, and only a new retain gives
    // a fresh one.
    bool interrupted = false;
    std::string sessionId;
    // The major iOS version the phone gave on connecting; none when it gave none.
    std::optional<int> iosMajor;

    void freeClient() {
        std::unique_ptr<ImdLockdownClient> old;
        {
            // The client is only moved out under the lock. Its destructor sends to the phone and
            // may have to wait, and interrupt must not be held up by that.
            std::lock_guard lock(cut);
            old = std::move(lockdown);
        }
        // Freeing the client says goodbye to lockdown.
        old.reset();
        // A session lives only on the connection that started it, so its id goes with the client.
        sessionId.clear();
    }
    ~Device() { freeClient(); }
};

// What afcOpen needs to connect, copied out of the Device so that it stays usable after the Device
// has been released or connected again.
struct ImdMobileDeviceApi::Service {
    IdevicePtr idevice;
    std::string udid;
    std::uint16_t port = 0;
    bool ssl = false;
    TlsRange range = TlsRange::Current;
};

// The client is freed before the device it was made on.
struct ImdMobileDeviceApi::Afc {
    // Members are destroyed in reverse order, so this must stay declared above `client`.
    IdevicePtr idevice;
    std::unique_ptr<ImdAfcClient> client;
};

// A folder listing or a file's information, read whole and handed out
// one item (or one key and value) at a time.
struct ImdMobileDeviceApi::Listing {
    std::vector<std::string> items;
    // Index of the next item to hand out. directoryRead moves it by one and keyValueRead by two,
    // so one listing must be read through only one of them.
    std::size_t next = 0;
};

// Holds for the whole process. The channel's plain sends suppress the signal themselves, but
// OpenSSL writes to the socket without that flag, and a phone that is unplugged would otherwise
// end the program.
ImdMobileDeviceApi::ImdMobileDeviceApi() { std::signal(SIGPIPE, SIG_IGN); }

ImdMobileDeviceApi::~ImdMobileDeviceApi() {
    bool subscribed;
    {
        // The flag is cleared first, so a late event is dropped in onEvent. The unsubscribe comes
        // after the lock is released, because the listener may be waiting for m_mutex inside
        // onEvent while it holds the library's own lock, and each side would then wait for the
        // other.
        std::lock_guard lock(m_mutex);
        subscribed = m_subscribed;
        m_subscribed = false;
    }
    if (subscribed)
        idevice_event_unsubscribe();
}

// This class calls the library's functions directly, so there is no table of looked-up symbols
// that could have gaps.
std::vector<std::string> ImdMobileDeviceApi::missingFunctions() { return {}; }

// libusbmuxd's listener thread, under its lock: the record is handed on as it is, and
// nothing here talks to the muxer or the library.
void ImdMobileDeviceApi::onEvent(const void *raw, void *selfPtr) {
    // The library ends its listener with a thread cancel when the last subscriber
    // leaves. Cancelled inside this call (the callback may log or wait, both
    // cancellation points), the thread would die holding the library's lock, and the
    // next subscribe or unsubscribe anywhere in the process would wait on it forever.
    // So no cancel takes effect in here; a pending one acts once the library goes on.
    struct NoCancel {
        // Keeps the state found on entry, so that leaving restores it, on the early returns as
        // well.
        int before = PTHREAD_CANCEL_ENABLE;
        NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before); }
        ~NoCancel() { pthread_setcancelstate(before, nullptr); }
    } noCancel;
    const auto *event = static_cast<const idevice_event_t *>(raw);
    auto *self = static_cast<ImdMobileDeviceApi *>(selfPtr);
    DeviceEvent e;
    if (event->udid)
        e.udid = utf8(event->udid);
    e.interfaceType = event->conn_type == CONNECTION_USBMUXD   ? kInterfaceUsb
                      : event->conn_type == CONNECTION_NETWORK ? kInterfaceWifi
                                                               : 0;
    switch (event->event) {
    case IDEVICE_DEVICE_ADD:
        e.change = DeviceChange::Attached;
        break;
    case IDEVICE_DEVICE_REMOVE:
        e.change = DeviceChange::Detached;
        break;
    case IDEVICE_DEVICE_PAIRED:
        e.change = DeviceChange::Paired;
        break;
    // Other kinds of event are dropped before the callback is looked up.
    default:
        return;
    }
    Callback cb;
    {
        std::lock_guard lock(self->m_mutex);
        if (!self->m_subscribed)
            return;
        // Copied under the lock and called outside it, so the callback may use this object, for
        // example through retain, without locking m_mutex twice.
        cb = self->m_callback;
    }
    if (cb)
        cb(e);
}

Status ImdMobileDeviceApi::subscribe(Callback cb) {
    {
        std::lock_guard lock(m_mutex);
        // There is one subscription per object; a second one fails and leaves the first callback
        // in place.
        if (m_subscribed)
            return IDEVICE_E_UNKNOWN_ERROR;
        // Set before the library is asked: its thread may report phones that are already attached
        // at once, and onEvent drops events while the flag is down.
        m_callback = std::move(cb);
        m_subscribed = true;
    }
    // The library hands `this` back with each event, so the object must outlive the subscription;
    // the destructor ends it. m_mutex is free during the call, as onEvent needs it.
    const idevice_error_t e = idevice_event_subscribe(
        [](const idevice_event_t *event, void *self) { onEvent(event, self); }, this);
    if (e != IDEVICE_E_SUCCESS) {
        std::lock_guard lock(m_mutex);
        m_subscribed = false;
    }
    return e;
}

// An unknown or released number gives null. The pointer returned keeps the Device alive for the
// caller even if release runs in the meantime.
std::shared_ptr<ImdMobileDeviceApi::Device> ImdMobileDeviceApi::device(DeviceRef ref) const {
    std::lock_guard lock(m_mutex);
    auto it = m_devices.find(ref);
    return it == m_devices.end() ? nullptr : it->second;
}

std::shared_ptr<ImdMobileDeviceApi::Afc> ImdMobileDeviceApi::afc(AfcRef ref) const {
    std::lock_guard lock(m_mutex);
    auto it = m_afcs.find(ref);
    return it == m_afcs.end() ? nullptr : it->second;
}

// Only makes the entry; the phone is not contacted before connect. Retaining the same phone twice
// gives two separate Devices, each with its own number and its own lockdown connection.
DeviceRef ImdMobileDeviceApi::retain(const DeviceEvent &event) {
    if (!event.udid || (event.interfaceType != kInterfaceUsb && event.interfaceType != kInterfaceWifi))
        return 0;
    auto d = std::make_shared<Device>();
    d->udid = *event.udid;
    d->wifi = event.interfaceType == kInterfaceWifi;
    std::lock_guard lock(m_mutex);
    // One counter serves devices, services, file connections and listings, so a number given for
    // one kind is not given for another.
    const DeviceRef ref = m_next++;
    m_devices[ref] = std::move(d);
    return ref;
}

void ImdMobileDeviceApi::release(DeviceRef ref) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_devices.find(ref);
        if (it == m_devices.end())
            return;
        // If another call still holds this Device, it is destroyed when that call ends.
        d = std::move(it->second);
        m_devices.erase(it);
    }
    // Freed here, outside the lock; file connections keep the library's device alive.
}

Status ImdMobileDeviceApi::connect(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d)
        return LOCKDOWN_E_INVALID_ARG;
    // Connecting again starts afresh: the old client and its session go before the new connection
    // is made.
    d->freeClient();
    {
        std::lock_guard lock(d->cut);
        // An interrupt that comes while there is no client finds nothing to cut, so the flag is
        // the only trace it leaves.
        if (d->interrupted)
            return LOCKDOWN_E_MUX_ERROR;
    }
    if (!d->idevice) {
        // The link asked for is the one used: one kind of lookup at a time.
        idevice_t dev = nullptr;
        const auto options = d->wifi ? IDEVICE_LOOKUP_NETWORK : IDEVICE_LOOKUP_USBMUX;
        if (idevice_new_with_options(&dev, d->udid.c_str(), options) != IDEVICE_E_SUCCESS || !dev)
            return LOCKDOWN_E_MUX_ERROR;
        // Runs when the last owner lets go, be it this Device, a Service or an Afc.
        d->idevice = IdevicePtr(dev, [](idevice_t p) { idevice_free(p); });
    }
    // No handshake: pairing happens only through the link's own trust handling.
    std::unique_ptr<ImdLockdownClient> client;
    const Status e = ImdLockdownClient::connect(d->idevice.get(), d->udid, &client);
    if (e != LOCKDOWN_E_SUCCESS || !client) {
        // The device may have gone stale (a new muxer): look it up again next time.
        d->idevice.reset();
        return e != LOCKDOWN_E_SUCCESS ? e : LOCKDOWN_E_MUX_ERROR;
    }
    {
        std::lock_guard lock(d->cut);
        // Checking and storing happen under one lock: an interrupt has either come already and is
        // seen here, or comes later and finds the stored client.
        if (d->interrupted) {
            // A client that has been cut says no goodbye when it is destroyed, so the return does
            // not wait on the phone.
            client->interrupt();
            return LOCKDOWN_E_MUX_ERROR;
        }
        d->lockdown = std::move(client);
    }
    // What the library's handshake asks first, outside any session: the service's
    // type, then the version, which decides whether the phone still validates a
    // pairing and which TLS versions it is offered.
    std::string type;
    // Asked only once the client is stored, so that an interrupt can end the wait for the answer.
    if (const Status e = d->lockdown->queryType(&type); e != LOCKDOWN_E_SUCCESS) {
        d->freeClient();
        return e;
    }
    // Only logged: an unexpected or empty type does not stop the connection.
    if (type != "com.apple.mobile.lockdown")
        logLine("Murnavelle iPhone " + d->udid + ": lockdown answered as another service");
    usbmux::Plist version;
    // Cleared before asking, so that connecting again never keeps a version from the time before.
    d->iosMajor.reset();
    // A missing or prohibited value is still a proper answer: the connection stays and the version
    // is unknown, so validatePairing passes without asking and tlsRangeFor gives the current
    // range. Any other failure ends the connection.
    const Status asked = d->lockdown->getValue({}, "ProductVersion", &version);
    if (asked == LOCKDOWN_E_SUCCESS)
        d->iosMajor = iosMajorOf(version.get());
    else if (asked != LOCKDOWN_E_MISSING_VALUE && asked != LOCKDOWN_E_GET_PROHIBITED) {
        d->freeClient();
        return asked;
    }
    return 0;
}

void ImdMobileDeviceApi::disconnect(DeviceRef ref) {
    if (const std::shared_ptr<Device> d = device(ref))
        d->freeClient();
}

void ImdMobileDeviceApi::interrupt(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d)
        return;
    // Held through the cut, so that freeClient cannot take the client away and free it in the
    // middle.
    std::lock_guard lock(d->cut);
    d->interrupted = true;
    if (d->lockdown)
        d->lockdown->interrupt();
}

namespace {

// The pair record the muxer keeps for the phone; none without one. The raw record
// holds this computer's private keys: wiped before it is let go.
usbmux::Plist pairRecord(const std::string &udid) {
    char *data = nullptr;
    std::uint32_t size = 0;
    // The muxer allocates the buffer, and it has to be freed here.
    if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) != 0 || !data)
        return nullptr;
    usbmux::Plist record = usbmux::dictionaryFrom(std::string_view(data, size));
    // Comes after the record has been parsed. A plain memset just before free may be optimised
    // away; explicit_bzero is not.
    explicit_bzero(data, size);
    std::free(data);
    return record;
}

// What this computer shows the phone in TLS: the record's root certificate and key.
TlsIdentity tlsIdentity(const std::string &udid) {
    TlsIdentity identity;
    const usbmux::Plist record = pairRecord(udid);
    for (auto [key, into] : {std::pair{"RootCertificate", &identity.certificate},
                             std::pair{"RootPrivateKey", &identity.key}}) {
        plist_t item = record ? usbmux::itemOfType(record.get(), key, PLIST_DATA) : nullptr;
        std::uint64_t length = 0;
        const char *bytes = item ? plist_get_data_ptr(item, &length) : nullptr;
        if (bytes)
            into->assign(bytes, length);
    }
    return identity;
}

// Empty when the muxer gives none; startSession then leaves the field out of its request.
std::string systemBuid() {
    char *buid = nullptr;
    if (usbmuxd_read_buid(&buid) != 0 || !buid)
        return {};
    std::string out(buid);
    std::free(buid);
    return out;
}

} // namespace

// A record without a HostID counts the same as no record at all.
std::optional<std::string> ImdMobileDeviceApi::pairRecordHostId(const std::string &udid) {
    const usbmux::Plist record = pairRecord(udid);
    return record ? usbmux::stringItem(record.get(), "HostID") : std::nullopt;
}

// Looks only at the muxer's record and does not ask the phone. A phone that has since forgotten
// this computer still counts as paired here, and startSession finds out.
bool ImdMobileDeviceApi::isPaired(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    return d && pairRecordHostId(d->udid).has_value();
}

// The order matters: the phone's key is needed to make the record, the phone has to accept the
// record before it is saved, and what it hands back is added before the save. A failure on the way
// leaves the muxer's record as it was.
Status ImdMobileDeviceApi::pair(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown || !d->idevice)
        return LOCKDOWN_E_MUX_ERROR;
    usbmux::Plist key;
    if (const Status e = d->lockdown->getValue({}, "DevicePublicKey", &key); e != 0)
        return e;
    std::uint64_t keyLength = 0;
    // An answer that is not binary data cannot be used as a key and is refused before a record is
    // made.
    const char *keyBytes = plist_get_node_type(key.get()) == PLIST_DATA ? plist_get_data_ptr(key.get(), &keyLength)
                                                                        : nullptr;
    if (!keyBytes)
        return LOCKDOWN_E_INVALID_RESPONSE;
    // Read before pairing: a phone may reset its USB link once the user taps Trust.
    usbmux::Plist wifiAddress;
    // Optional: when the address is missing or is not text, the pairing goes on without it.
    if (d->lockdown->getValue({}, "WiFiAddress", &wifiAddress) != 0 ||
        plist_get_node_type(wifiAddress.get()) != PLIST_STRING)
        wifiAddress.reset();
    std::optional<NewPairRecord> record = makePairRecord(std::string_view(keyBytes, keyLength), systemBuid());
    if (!record)
        return LOCKDOWN_E_PAIRING_FAILED;
    std::optional<std::string> escrow;
    // Hands the record over, and it is freed even when the phone refuses. While the phone's dialog
    // is still open, the pending status returns here and nothing is saved; calling again makes a
    // new record.
    if (const Status e = d->lockdown->pair(record->forPhone.release(), &escrow); e != 0)
        return e;
    // Only the full record gets the additions; the one sent to the phone is gone by now.
    if (escrow)
        plist_dict_set_item(record->full.get(), "EscrowBag", plist_new_data(escrow->data(), escrow->size()));
    if (wifiAddress)
        plist_dict_set_item(record->full.get(), "WiFiMACAddress", plist_copy(wifiAddress.get()));
    std::optional<std::string> xml = usbmux::toXml(record->full.get());
    if (!xml)
        return LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED;
    // Stays 0 when the library cannot give the handle, since that call's result is not looked at.
    std::uint32_t handle = 0;
    idevice_get_handle(d->idevice.get(), &handle);
    const int saved = usbmuxd_save_pair_record_with_device_id(d->udid.c_str(), handle, xml->data(),
                                                              static_cast<std::uint32_t>(xml->size()));
    // The record holds this computer's private keys.
    explicit_bzero(xml->data(), xml->size());
    // The phone has accepted by now, yet a failed save fails the pairing: startSession reads the
    // record back from the muxer.
    return saved == 0 ? LOCKDOWN_E_SUCCESS : LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED;
}

Status ImdMobileDeviceApi::validatePairing(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown)
        return LOCKDOWN_E_MUX_ERROR;
    // iOS 7 and later start a session only for a computer they trust, and since iOS
    // 11 they do not know the request at all.
    if (!d->iosMajor || *d->iosMajor >= 7)
        return LOCKDOWN_E_SUCCESS;
    // Only a phone known to be older than iOS 7 gets this far. It is shown a reduced record made
    // by recordForPhone, and validatePair takes it over.
    const usbmux::Plist record = pairRecord(d->udid);
    usbmux::Plist shown = record ? recordForPhone(record.get()) : nullptr;
    if (!shown)
        return LOCKDOWN_E_INVALID_CONF;
    return d->lockdown->validatePair(shown.release());
}

SessionStart ImdMobileDeviceApi::startSession(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown)
        return {LOCKDOWN_E_MUX_ERROR, false};
    // Looked up before the phone is asked anything: without a HostID there is no session to ask
    // for.
    const std::optional<std::string> hostId = pairRecordHostId(d->udid);
    if (!hostId)
        return {LOCKDOWN_E_MISSING_PAIR_RECORD, true};
    std::string session;
    const TlsIdentity identity = tlsIdentity(d->udid);
    const Status e = d->lockdown->startSession(*hostId, systemBuid(), identity, tlsRangeFor(d->iosMajor), &session);
    // The second value is true only where the pairing itself is at fault: no HostID here, or one
    // the phone does not accept. A lost connection or a failed handshake gives false, so it is not
    // taken for a lost pairing.
    if (e == LOCKDOWN_E_INVALID_HOST_ID || e == LOCKDOWN_E_MISSING_HOST_ID)
        return {e, true};
    if (e != LOCKDOWN_E_SUCCESS)
        return {e, false};
    // Kept for stopSession; freeClient clears it when the connection goes.
    d->sessionId = session;
    return {0, false};
}

void ImdMobileDeviceApi::stopSession(DeviceRef ref) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown || d->sessionId.empty())
        return;
    // The status is not used: the client ends the encryption in either case, and with the id
    // cleared a second call does nothing.
    d->lockdown->stopSession(d->sessionId);
    d->sessionId.clear();
}

// No connection, a refusal and a missing value all give the empty alternative; the caller cannot
// tell them apart.
LockdownValue ImdMobileDeviceApi::copyValue(DeviceRef ref, const std::string &domain, const std::string &key) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown)
        return std::monostate{};
    usbmux::Plist node;
    if (d->lockdown->getValue(domain, key, &node) != LOCKDOWN_E_SUCCESS || !node)
        return std::monostate{};
    plist_t raw = node.get();
    switch (plist_get_node_type(raw)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(raw, &b);
        // The comparison makes a bool, so the result holds a bool and not a small integer.
        return b != 0;
    }
    case PLIST_UINT: {
        // A value of -1 arrives as 18446744073709551615, and the cast turns it back into -1.
        std::uint64_t u = 0;
        plist_get_uint_val(raw, &u);
        // libplist keeps negative integers as their two's complement.
        return static_cast<std::int64_t>(u);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(raw, &v);
        return v;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char *s = plist_get_string_ptr(raw, &length);
        // The length is passed on, so a zero byte inside the text does not end it. Broken UTF-8 is
        // replaced, as in utf8.
        return s ? QString::fromUtf8(s, static_cast<qsizetype>(length)).toStdString() : std::string();
    }
    // There is a value, but of a kind not read here, such as an array or a dictionary; this keeps
    // it apart from no value at all.
    default:
        return OtherValue{};
    }
}

Status ImdMobileDeviceApi::setValue(DeviceRef ref, const std::string &domain, const std::string &key, bool value) {
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown)
        return LOCKDOWN_E_MUX_ERROR;
    // The new node goes with the request, which frees it on success and failure alike.
    return d->lockdown->setValue(domain, key, plist_new_bool(value ? 1 : 0));
}

// ---- the file service ----

Status ImdMobileDeviceApi::startAfcService(DeviceRef ref, ServiceRef *service) {
    *service = 0;
    const std::shared_ptr<Device> d = device(ref);
    if (!d || !d->lockdown || !d->idevice)
        return LOCKDOWN_E_MUX_ERROR;
    std::uint16_t port = 0;
    bool ssl = false;
    // The phone only names a port here; afcOpen makes the connection.
    if (const Status e = d->lockdown->startService(AFC_SERVICE_NAME, &port, &ssl); e != LOCKDOWN_E_SUCCESS)
        return e;
    auto s = std::make_shared<Service>();
    // From here on the Service keeps the library's device alive by itself, and the Device may be
    // released.
    s->idevice = d->idevice;
    s->udid = d->udid;
    s->port = port;
    s->ssl = ssl;
    // Settled now, as the Device's version is cleared and asked for again when it reconnects.
    s->range = tlsRangeFor(d->iosMajor);
    std::lock_guard lock(m_mutex);
    *service = m_next++;
    m_services[*service] = std::move(s);
    return 0;
}

Status ImdMobileDeviceApi::afcOpen(ServiceRef service, AfcRef *afcRef) {
    *afcRef = 0;
    std::shared_ptr<Service> s;
    {
        // Only looked up: the entry stays in the map until invalidateService removes it.
        std::lock_guard lock(m_mutex);
        auto it = m_services.find(service);
        if (it != m_services.end())
            s = it->second;
    }
    if (!s)
        return AFC_E_INVALID_ARG;
    auto a = std::make_shared<Afc>();
    a->idevice = s->idevice;
    // The pair record is read only when the service wants encryption. The identity lasts until the
    // return, and its key is wiped then.
    const TlsIdentity identity = s->ssl ? tlsIdentity(s->udid) : TlsIdentity();
    // Connecting can take a while, so it happens outside m_mutex and does not hold up calls for
    // other phones.
    const Status e = ImdAfcClient::connect(s->idevice.get(), s->port, s->ssl, identity, s->range, &a->client);
    // A success without a client counts as a lost connection, so every entry in m_afcs has a
    // client and the file calls need not test for one.
    if (e != AFC_E_SUCCESS || !a->client)
        return e != AFC_E_SUCCESS ? e : AFC_E_MUX_ERROR;
    std::lock_guard lock(m_mutex);
    *afcRef = m_next++;
    m_afcs[*afcRef] = std::move(a);
    return 0;
}

void ImdMobileDeviceApi::invalidateService(ServiceRef service) {
    // Declared before the lock, so it is destroyed after the lock is released: if this is the last
    // owner, the library's device is freed outside m_mutex.
    std::shared_ptr<Service> s;
    std::lock_guard lock(m_mutex);
    auto it = m_services.find(service);
    if (it == m_services.end())
        return;
    s = std::move(it->second);
    m_services.erase(it);
}

void ImdMobileDeviceApi::afcClose(AfcRef ref) {
    // Outlives the locked block, so the connection closes outside m_mutex. If a read is still
    // running in another thread, it closes when that read ends.
    std::shared_ptr<Afc> a;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_afcs.find(ref);
        if (it == m_afcs.end())
            return;
        a = std::move(it->second);
        m_afcs.erase(it);
    }
}

void ImdMobileDeviceApi::afcInterrupt(AfcRef ref) {
    // Held while cutting: the client and its socket stay open until the cut is done.
    if (const std::shared_ptr<Afc> a = afc(ref))
        a->client->interrupt();
}

// A whole folder (or a file's information) is answered or the request fails: a listing
// is never cut short here.
Status ImdMobileDeviceApi::keepListing(Status status, std::vector<std::string> items, std::uint64_t *ref) {
    // A failed request stores nothing, and `ref` keeps the 0 its callers have put there, so there
    // is nothing to close.
    if (status != AFC_E_SUCCESS)
        return status;
    auto l = std::make_shared<Listing>();
    // The phone's bytes as they are: a name asked for again must be the one it gave.
    l->items = std::move(items);
    std::lock_guard lock(m_mutex);
    *ref = m_next++;
    m_listings[*ref] = std::move(l);
    return 0;
}

Status ImdMobileDeviceApi::directoryOpen(AfcRef ref, const std::string &path, DirRef *dir) {
    *dir = 0;
    const std::shared_ptr<Afc> a = afc(ref);
    if (!a)
        return AFC_E_INVALID_ARG;
    std::vector<std::string> items;
    // The whole folder is fetched here, outside m_mutex; directoryRead afterwards works from
    // memory alone.
    const Status e = a->client->readDirectory(path, &items);
    return keepListing(e, std::move(items), dir);
}

// The file connection is not used, so a listing can still be read after that connection has
// closed.
Status ImdMobileDeviceApi::directoryRead(AfcRef, DirRef dir, std::optional<std::string> *name) {
    name->reset();
    std::lock_guard lock(m_mutex);
    auto it = m_listings.find(dir);
    if (it == m_listings.end())
        return AFC_E_INVALID_ARG;
    Listing &l = *it->second;
    // Past the last item the call still succeeds and `name` stays empty, which marks the end. A
    // folder of three names gives three calls with a name and a fourth without.
    if (l.next < l.items.size())
        *name = l.items[l.next++];
    return 0;
}

void ImdMobileDeviceApi::directoryClose(AfcRef, DirRef dir) {
    std::lock_guard lock(m_mutex);
    // Erasing an unknown number does nothing, so closing twice does no harm.
    m_listings.erase(dir);
}

Status ImdMobileDeviceApi::fileInfoOpen(AfcRef ref, const std::string &path, InfoRef *info) {
    *info = 0;
    const std::shared_ptr<Afc> a = afc(ref);
    if (!a)
        return AFC_E_INVALID_ARG;
    std::vector<std::string> items;
    // The list alternates keys and values, which keyValueRead hands out two at a time.
    const Status e = a->client->fileInfo(path, &items);
    return keepListing(e, std::move(items), info);
}

Status ImdMobileDeviceApi::keyValueRead(InfoRef info, std::optional<std::string> *key,
                                        std::optional<std::string> *value) {
    key->reset();
    value->reset();
    std::lock_guard lock(m_mutex);
    auto it = m_listings.find(info);
    if (it == m_listings.end())
        return AFC_E_INVALID_ARG;
    Listing &l = *it->second;
    // Both halves of a pair must be there. With five items the pairs at 0 and 2 are given; at 4
    // the test is 5 < 5, so the lone last key is held back and the listing counts as ended. Adding
    // on the left also keeps an empty list from wrapping below zero.
    if (l.next + 1 < l.items.size()) {
        *key = l.items[l.next];
        *value = l.items[l.next + 1];
        l.next += 2;
    }
    return 0;
}

void ImdMobileDeviceApi::keyValueClose(InfoRef info) {
    std::lock_guard lock(m_mutex);
    m_listings.erase(info);
}

Status ImdMobileDeviceApi::fileOpen(AfcRef ref, const std::string &path, FileRef *file) {
    *file = 0;
    const std::shared_ptr<Afc> a = afc(ref);
    if (!a)
        return AFC_E_INVALID_ARG;
    std::uint64_t handle = 0;
    // Files are opened for reading only. The handle comes from this file connection and not from
    // m_next, so it has a meaning only together with the same AfcRef.
    const Status e = a->client->fileOpen(path, AFC_FOPEN_RDONLY, &handle);
    if (e != AFC_E_SUCCESS)
        return e;
    *file = handle;
    return 0;
}

Status ImdMobileDeviceApi::fileRead(AfcRef ref, FileRef file, char *buffer, std::size_t *length) {
    const std::shared_ptr<Afc> a = afc(ref);
    if (!a) {
        *length = 0;
        return AFC_E_INVALID_ARG;
    }
    // One call reads at most kMaxRead bytes, however large the buffer is, so a caller who wants
    // more has to call again.
    const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(*length, ImdAfcClient::kMaxRead));
    std::uint32_t got = 0;
    // `length` comes back as the count read, held to what was asked for, and as 0 on failure, so
    // the caller never goes by a count from a failed read.
    const Status e = a->client->fileRead(file, buffer, ask, &got);
    *length = e == AFC_E_SUCCESS ? std::min<std::size_t>(got, ask) : 0;
    return e;
}

void ImdMobileDeviceApi::fileClose(AfcRef ref, FileRef file) {
    if (const std::shared_ptr<Afc> a = afc(ref))
        a->client->fileClose(file);
}

// Takes lockdown statuses only. File service statuses are numbered separately, so the same number
// means something else there; they go to afcErrorString.
std::optional<std::string> ImdMobileDeviceApi::deviceErrorString(Status status) {
    const char *text = lockdownd_strerror(static_cast<lockdownd_error_t>(status));
    if (!text)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> ImdMobileDeviceApi::afcErrorString(Status status) { return afcStatusName(status); }

// Picks out the statuses that tell how the user or the lock screen answered a pairing. None covers
// all the rest, success included.
TrustAnswer ImdMobileDeviceApi::trustAnswer(Status status) {
    switch (status) {
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return TrustAnswer::DialogPending;
    case LOCKDOWN_E_USER_DENIED_PAIRING: return TrustAnswer::Denied;
    case LOCKDOWN_E_PASSWORD_PROTECTED: return TrustAnswer::Locked;
    default: return TrustAnswer::None;
    }
}

// A status outside this table gives none instead of a general text, so the caller can tell that it
// is unknown.
std::optional<std::string> ImdMobileDeviceApi::afcStatusName(Status status) {
    switch (status) {
    case AFC_E_SUCCESS: return "Success";
    case AFC_E_UNKNOWN_ERROR: return "Unknown error";
    case AFC_E_OP_HEADER_INVALID: return "Invalid packet header";
    case AFC_E_NO_RESOURCES: return "Out of resources";
    case AFC_E_READ_ERROR: return "Read error";
    case AFC_E_WRITE_ERROR: return "Write error";
    case AFC_E_UNKNOWN_PACKET_TYPE: return "Unknown packet type";
    case AFC_E_INVALID_ARG: return "Invalid argument";
    case AFC_E_OBJECT_NOT_FOUND: return "Object not found";
    case AFC_E_OBJECT_IS_DIR: return "Object is a folder";
    case AFC_E_PERM_DENIED: return "Permission denied";
    case AFC_E_SERVICE_NOT_CONNECTED: return "Service not connected";
    case AFC_E_OP_TIMEOUT: return "Operation timed out";
    case AFC_E_TOO_MUCH_DATA: return "Too much data";
    case AFC_E_END_OF_DATA: return "End of data";
    case AFC_E_OP_NOT_SUPPORTED: return "Operation not supported";
    case AFC_E_OBJECT_EXISTS: return "Object exists";
    case AFC_E_OBJECT_BUSY: return "Object busy";
    case AFC_E_NO_SPACE_LEFT: return "No space left";
    case AFC_E_OP_WOULD_BLOCK: return "Operation would block";
    case AFC_E_IO_ERROR: return "Input/output error";
    case AFC_E_OP_INTERRUPTED: return "Operation interrupted";
    case AFC_E_OP_IN_PROGRESS: return "Operation in progress";
    case AFC_E_INTERNAL_ERROR: return "Internal error";
    case AFC_E_MUX_ERROR: return "Connection to the phone lost";
    case AFC_E_NO_MEM: return "Out of memory";
    case AFC_E_NOT_ENOUGH_DATA: return "Not enough data";
    case AFC_E_DIR_NOT_EMPTY: return "Folder not empty";
    default: return std::nullopt;
    }
}

} // namespace mv::host::iphone
