/*
 * Keeps the state of one phone: its USB and Wi-Fi references, one session started on demand, the
 * last trust answer and the file connections opened over it. Link notifications swap references
 * under the link lock and post the library work to the phone's serial queue, where sessions start,
 * end and give their references back. A file connection needs a session first, and getting one may
 * block the queue until a link arrives. Stopping therefore wakes the waiters and interrupts the
 * library calls before it joins the queue.
 */
#include "host/iphone/iphone.h"

#include "app/core/platform_texts.h"
#include "clock/clock.h"

#include <QString>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace mv::host::iphone {
namespace {

const char *const kWirelessDomain = "com.apple.mobile.wireless_lockdown";
const char *const kWirelessKey = "EnableWifiConnections";

} // namespace

// A request waiting for a link. Shared by the waiting thread, the link list and the
// clock's timer, so whichever comes last may still signal it safely.
struct IPhone::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    // Kept apart from `expired` so that a waiter which gets both a link and a timeout still
    // reports the link: waitForLink returns this flag alone.
    bool signalled = false;
    bool expired = false;

    // The flag changes under the mutex, so a waiter that has just tested it and is about to sleep
    // can't miss the wake-up.
    void signal() {
        {
            std::lock_guard lock(mutex);
            signalled = true;
        }
        cv.notify_all();
    }
    void expire() {
        {
            std::lock_guard lock(mutex);
            expired = true;
        }
        cv.notify_all();
    }
};

IPhone::IPhone(std::string udid, MobileDeviceApi &api, Clock &clock)
    : m_udid(std::move(udid)), m_api(api), m_clock(clock), m_queue("murnavelle.iphone." + m_udid) {}

IPhone::~IPhone() { stop(); }

void IPhone::stop() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<DeviceRef> links;
    {
        std::lock_guard lock(m_linkLock);
        // Set under the lock that waitForLink holds while it adds its waiter. A waiter is thus
        // either in the list swapped out here or sees the flag and gives up at once.
        m_stopping = true;
        waiters.swap(m_linkWaiters);
        links = {m_usb, m_wifi};
    }
    for (const auto &w : waiters)
        w->expire();
    // A silent phone must not hold the join: its lockdown waits end now, and so do the
    // file reads of downloads, whose threads the bridge joins next (also those begun
    // over a link that has gone since).
    for (const DeviceRef ref : links) {
        if (ref)
            m_api.interrupt(ref);
    }
    std::set<AfcRef> files;
    {
        std::lock_guard lock(m_openFiles->mutex);
        // Flag and copy share one lock with openAFC: a new connection is either in this copy or
        // its opener finds the flag and cuts it itself.
        m_openFiles->stopped = true;
        files = m_openFiles->open;
    }
    for (const AfcRef afc : files)
        m_api.afcInterrupt(afc);
    m_queue.stop();
}

void IPhone::log(const std::string &what) const { logLine("Murnavelle iPhone " + m_udid + ": " + what); }

void IPhone::assertOnQueue(const char *what) const {
    if (!const_cast<SerialQueue &>(m_queue).isCurrent()) {
        std::fprintf(stderr, "IPhone::%s called off the phone's queue\n", what);
        // Aborts instead of using assert, so the check also holds in builds without assertions.
        // The session fields have no lock and rely on the queue alone.
        std::abort();
    }
}

// One lock covers the whole copy, but refreshTrust publishes its findings one at a time, so a
// snapshot taken in between can show the new paired state with the former name.
IPhone::Snapshot IPhone::snapshot() const {
    std::lock_guard lock(m_linkLock);
    Snapshot s;
    if (m_usb)
        s.links.push_back("usb");
    if (m_wifi)
        s.links.push_back("wifi");
    s.paired = m_paired;
    s.name = m_name;
    s.wifiEnabled = m_wifiEnabled;
    return s;
}

std::vector<std::string> IPhone::links() const { return snapshot().links; }

std::optional<std::string> IPhone::name() const {
    std::lock_guard lock(m_linkLock);
    return m_name;
}

bool IPhone::paired() const {
    std::lock_guard lock(m_linkLock);
    return m_paired;
}

std::optional<bool> IPhone::wifiEnabled() const {
    std::lock_guard lock(m_linkLock);
    return m_wifiEnabled;
}

void IPhone::setName(std::optional<std::string> name) {
    std::lock_guard lock(m_linkLock);
    m_name = std::move(name);
}

void IPhone::setPaired(bool paired) {
    std::lock_guard lock(m_linkLock);
    m_paired = paired;
}

void IPhone::setWifiEnabled(bool on) {
    std::lock_guard lock(m_linkLock);
    m_wifiEnabled = on;
}

std::string IPhone::nameOr(const char *fallback) const {
    std::optional<std::string> n = name();
    return n ? *n : std::string(fallback);
}

// ---- links ----

void IPhone::addLink(const DeviceEvent &event, bool autoWifi) {
    // The reference taken here is given back by releaseLink, after dropLink or after a later
    // connect of the same kind. A zero reference leaves the links and the waiters as they were.
    const DeviceRef ref = m_api.retain(event);
    if (!ref)
        return;
    const bool isWifi = event.interfaceType == kInterfaceWifi;
    DeviceRef overwritten = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_linkLock);
        DeviceRef &slot = isWifi ? m_wifi : m_usb;
        overwritten = slot;
        slot = ref;
        m_linkWaitedInVain = false;
        // Swapped out so the signals go out without m_linkLock, which a woken request takes again
        // to read the link.
        waiters.swap(m_linkWaiters);
    }
    for (const auto &w : waiters)
        w->signal();
    // A second connect of the same kind replaces the reference; the old one is let go
    // on the queue, its session first.
    if (overwritten && overwritten != ref)
        m_queue.post([this, overwritten] { releaseLink(overwritten); });
    // Trust is checked over USB only; a Wi-Fi link is just stored until ensureSession wants it.
    if (!isWifi)
        m_queue.post([this, autoWifi] { refreshTrust(autoWifi); });
}

// The slot is cleared at once, so no new session starts on this link, while the release waits its
// turn behind queued work that may still use the reference. Dropping a link that isn't there posts
// a zero, which releaseLink ignores.
void IPhone::dropLink(bool isWifi) {
    DeviceRef taken = 0;
    {
        std::lock_guard lock(m_linkLock);
        DeviceRef &slot = isWifi ? m_wifi : m_usb;
        taken = slot;
        slot = 0;
    }
    m_queue.post([this, taken] { releaseLink(taken); });
}

void IPhone::trustChanged(bool autoWifi) {
    m_queue.post([this, autoWifi] { refreshTrust(autoWifi); });
}

void IPhone::releaseLink(DeviceRef ref) {
    if (!ref)
        return;
    // The session is ended while its reference is still held. A session that runs over the other
    // link stays.
    if (ref == m_session)
        dropSession();
    m_api.release(ref);
}

// The control connection was opened through the session, so it closes first. A second call finds
// both gone and does nothing; the next ensureSession connects anew.
void IPhone::dropSession() {
    if (m_control)
        m_control->close();
    m_control.reset();
    if (m_session) {
        m_api.stopSession(m_session);
        m_api.disconnect(m_session);
    }
    m_session = 0;
}

// The test for a link and the adding of the waiter share one lock, so addLink can't slip in
// between and leave the waiter asleep. The lock is let go before the wait because addLink needs
// it.
bool IPhone::waitForLink(std::chrono::milliseconds wait) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(m_linkLock);
        if (m_wifi || m_usb)
            return true;
        if (m_stopping)
            return false;
        m_linkWaiters.push_back(waiter);
    }
    std::shared_ptr<TimerHandle> timer = m_clock.schedule(wait, nullptr, [waiter] { waiter->expire(); });
    bool signalled;
    {
        std::unique_lock lock(waiter->mutex);
        // An expired waiter stays in m_linkWaiters until the next addLink or stop swaps the list
        // out; a signal that late wakes nobody.
        waiter->cv.wait(lock, [&] { return waiter->signalled || waiter->expired; });
        signalled = waiter->signalled;
    }
    if (timer)
        timer->cancel();
    return signalled;
}

// ---- trust ----

std::optional<bool> IPhone::wirelessValue(DeviceRef usb) {
    return numberAsBool(m_api.copyValue(usb, kWirelessDomain, kWirelessKey));
}

// Uses a short session of its own and leaves m_session alone. Either the session starts and its
// values are published, or it fails for another reason than trust, or the phone is not paired and
// is asked to pair. Each way out after a successful connect disconnects again.
void IPhone::refreshTrust(bool autoWifi) {
    assertOnQueue("refreshTrust");
    DeviceRef usb;
    {
        std::lock_guard lock(m_linkLock);
        usb = m_usb;
    }
    if (!usb)
        return;
    // The kept session runs on this very reference, and connecting and disconnecting here would
    // take it from under m_session.
    if (m_session && m_session == usb)
        return;
    if (m_api.connect(usb) != 0)
        return;
    // A session that starts is the phone's trust; its refusal is the answer otherwise.
    if (m_api.isPaired(usb) && m_api.validatePairing(usb) == 0) {
        const SessionStart started = m_api.startSession(usb);
        // An untrusted start counts as no answer and falls through to the pairing request below,
        // just as a failed validation does.
        const TrustAnswer answer = started.untrusted ? TrustAnswer::None : m_api.trustAnswer(started.status);
        if (started.status != 0 && !started.untrusted) {
            log("session not started, " + amdErrorText(m_api, started.status));
            // Only a status that says something about trust changes the paired state; after any
            // other error the last known state stands.
            if (answer != TrustAnswer::None) {
                m_trustAnswer = answer;
                setPaired(false);
            }
            m_api.disconnect(usb);
            return;
        }
        if (!started.untrusted) {
            m_trustAnswer = TrustAnswer::None;
            setPaired(true);
            const LockdownValue name = m_api.copyValue(usb, std::string(), "DeviceName");
            const std::string *text = textOf(name);
            setName(text ? std::optional<std::string>(*text) : std::nullopt);
            const std::optional<bool> v = wirelessValue(usb);
            // With autoWifi off the phone's own value is published, a missing one as off. With
            // autoWifi on, a value that is off or missing is switched on.
            if (v && (*v || !autoWifi)) {
                setWifiEnabled(*v);
            } else if (!autoWifi) {
                setWifiEnabled(false);
            } else {
                const Status status = m_api.setValue(usb, kWirelessDomain, kWirelessKey, true);
                // Read back from the phone, so what gets published is the setting it reports now
                // and not the outcome of the request.
                const bool on = wirelessValue(usb).value_or(false);
                log(std::string("Wi-Fi turned ") + (on ? "on" : "off") + ", " + amdErrorText(m_api, status));
                setWifiEnabled(on);
            }
            m_api.stopSession(usb);
            m_api.disconnect(usb);
            return;
        }
    }
    setPaired(false);
    const std::int64_t now = m_clock.monotonicMs();
    const std::int64_t interval = std::chrono::milliseconds(kPairInterval).count();
    // The first request passes at once. After one at 100000 ms the next goes out from 130001 ms
    // on. The time is noted before the call, so a refused request counts too, and its answer stays
    // in m_trustAnswer meanwhile.
    if (!m_pairAskedAtMs || now - *m_pairAskedAtMs > interval) {
        m_pairAskedAtMs = now;
        const Status status = m_api.pair(usb);
        m_trustAnswer = m_api.trustAnswer(status);
        log("pairing asked, " + amdErrorText(m_api, status));
    }
    m_api.disconnect(usb);
}

// ---- sessions ----

DeviceRef IPhone::ensureSession() {
    // Returns the kept session or builds one: link, connect, validate, start. m_session is set
    // only at the end, and each failure after the connect disconnects and throws, so it is either
    // zero or a started session. The wait for a link blocks this queue; it can end because addLink
    // signals from outside it.
    assertOnQueue("ensureSession");
    if (m_session)
        return m_session;
    bool any;
    bool waitedInVain;
    {
        std::lock_guard lock(m_linkLock);
        any = m_wifi || m_usb;
        waitedInVain = m_linkWaitedInVain;
    }
    if (!any && !waitedInVain) {
        log("no link right now, waiting for it");
        if (!waitForLink(kLinkWait)) {
            std::lock_guard lock(m_linkLock);
            // Looked at again under the lock, since a link may have come just after the timeout,
            // and then later requests must not fail at once.
            m_linkWaitedInVain = !m_wifi && !m_usb;
        }
    }
    DeviceRef device;
    {
        std::lock_guard lock(m_linkLock);
        // Read anew, as the wait may have brought a link. With both present Wi-Fi wins, so
        // dropping the USB link leaves the session standing.
        device = m_wifi ? m_wifi : m_usb;
    }
    if (!device)
        throw DeviceError(nameOr("The iPhone") + " isn't answering over Wi-Fi. Wake it \u2014 turn its screen on \u2014 "
                                                 "and try again.");
    Status status = m_api.connect(device);
    if (status != 0)
        throw DeviceError("Couldn't reach " + nameOr("the iPhone") + ": " + amdErrorText(m_api, status) + ".");
    // Not trusted: the last answer to pairing says why, when it said more than no.
    if (m_api.validatePairing(device) != 0) {
        m_api.disconnect(device);
        throw DeviceError(untrustedSentence(m_trustAnswer));
    }
    const SessionStart started = m_api.startSession(device);
    if (started.untrusted) {
        m_api.disconnect(device);
        throw DeviceError(untrustedSentence(m_trustAnswer));
    }
    const TrustAnswer answer = started.status != 0 ? m_api.trustAnswer(started.status) : TrustAnswer::None;
    if (answer != TrustAnswer::None) {
        m_trustAnswer = answer;
        m_api.disconnect(device);
        throw DeviceError(untrustedSentence(answer));
    }
    if (started.status != 0) {
        m_api.disconnect(device);
        throw DeviceError("Couldn't open " + nameOr("the iPhone") + ": " + amdErrorText(m_api, started.status) + ".");
    }
    m_trustAnswer = TrustAnswer::None;
    // refreshTrust reads the name over USB only, so a phone seen just over Wi-Fi gets its name
    // here.
    if (!name()) {
        const LockdownValue value = m_api.copyValue(device, std::string(), "DeviceName");
        if (const std::string *text = textOf(value))
            setName(*text);
    }
    m_session = device;
    return device;
}

std::string IPhone::untrustedSentence(TrustAnswer answer) const {
    QStringView text = platform_texts::kIPhoneNotTrusted;
    switch (answer) {
    case TrustAnswer::DialogPending:
        text = platform_texts::kIPhoneTrustPending;
        break;
    case TrustAnswer::Denied:
        text = platform_texts::kIPhoneTrustDenied;
        break;
    case TrustAnswer::Locked:
        text = platform_texts::kIPhoneLocked;
        break;
    case TrustAnswer::None:
        break;
    }
    return text.toString().arg(QString::fromStdString(nameOr("The iPhone"))).toStdString();
}

// ---- the file service ----

std::unique_ptr<AFCConnection> IPhone::openAFC() {
    // If the service doesn't start, the whole session is dropped, and the control connection with
    // it, so the next attempt begins from a new connect. If only the opening fails, just the
    // service is given up. Callers that hold the control connection must check hasControl after a
    // failure.
    assertOnQueue("openAFC");
    const DeviceRef device = ensureSession();
    ServiceRef service = 0;
    Status status = m_api.startAfcService(device, &service);
    if (status != 0 || !service) {
        dropSession();
        throw DeviceError(nameOr("The iPhone") + " didn't open its photo storage: " + amdErrorText(m_api, status) + ".");
    }
    AfcRef afc = 0;
    status = m_api.afcOpen(service, &afc);
    if (status != 0 || !afc) {
        m_api.invalidateService(service);
        throw DeviceError("AFC: " + afcErrorText(m_api, status));
    }
    bool stopped;
    {
        std::lock_guard lock(m_openFiles->mutex);
        stopped = m_openFiles->stopped;
        if (!stopped)
            m_openFiles->open.insert(afc);
    }
    // Opened while the phone stopped: cut now, the caller's first request fails.
    if (stopped)
        m_api.afcInterrupt(afc);
    // Held weakly, so a connection that outlives the phone finds the list gone and has nothing to
    // erase. Once the callback has run, stop no longer interrupts this connection.
    std::weak_ptr<OpenFiles> files = m_openFiles;
    return std::make_unique<AFCConnection>(m_api, service, afc, [files, afc] {
        if (const std::shared_ptr<OpenFiles> f = files.lock()) {
            std::lock_guard lock(f->mutex);
            f->open.erase(afc);
        }
    });
}

// withControlAFC renews the connection once on these codes, and the media scan uses them to tell a
// lost connection from a single bad file or folder.
bool IPhone::reconnects(Status code) {
    // 30: the connection a sleeping phone dropped, as the Linux library reports it.
    return code == 11 || code == 12 || code == 13 || code == 26 || code == 30;
}

} // namespace mv::host::iphone
