/*
 * Imitates the device library with phones and a file tree held in memory, so that tests can script
 * failures and see which calls were made. An API call is recorded first; many then look for a
 * scripted failure, and only after that comes the answer from the phone or the tree. Handles are
 * drawn from one counter and kept in a container for their kind until the matching close. One
 * mutex guards the state. It is let go before a notification is delivered or a delay slept
 * through, so other threads can go on calling.
 */
#include "fake_mobile_device_api.h"

#include <algorithm>
#include <cstring>

namespace mv::test {

using namespace host::iphone;

namespace {

// The parent of "/DCIM/k.mov" is "/DCIM" and that of "/DCIM" is "/". The test for slash 0 matters:
// without it the second case would give an empty path instead of the root.
std::string parentOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A path without a slash is its own leaf; "/DCIM/k.mov" gives "k.mov".
std::string leafOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// ensureFolder stops at "/" without creating it, so the root has to exist from the start.
FakeMobileDeviceApi::FakeMobileDeviceApi() { m_tree["/"].folder = true; }

// Wakes a fileInfoOpen that is still held, which would otherwise wait for a release that can't
// come any more.
FakeMobileDeviceApi::~FakeMobileDeviceApi() { release(); }

// ---- set-up ----

void FakeMobileDeviceApi::addPhone(const std::string &udid, Phone phone) {
    std::lock_guard lock(m_mutex);
    m_phones[udid] = std::move(phone);
    // A phone added again under the same udid is replaced but keeps its id. Ids go up in steps of
    // 0x1000, the first phone getting 0x1000 and the second 0x2000, which leaves room for attach
    // to add the interface type.
    if (!m_deviceIds.count(udid))
        m_deviceIds[udid] = 0x1000 * (m_deviceIds.size() + 1);
}

void FakeMobileDeviceApi::updatePhone(const std::string &udid, const std::function<void(Phone &)> &change) {
    std::lock_guard lock(m_mutex);
    // An unknown udid gets a default phone here. The change runs under the lock, so it must not
    // call the fake's own methods, which take the same lock.
    change(m_phones[udid]);
}

void FakeMobileDeviceApi::setMissing(std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    m_missing = std::move(names);
}

void FakeMobileDeviceApi::setSubscribeStatus(Status status) {
    std::lock_guard lock(m_mutex);
    m_subscribeStatus = status;
}

void FakeMobileDeviceApi::setDeviceText(Status status, std::string text) {
    std::lock_guard lock(m_mutex);
    m_deviceTexts[status] = std::move(text);
}

void FakeMobileDeviceApi::setAfcText(Status status, std::string text) {
    std::lock_guard lock(m_mutex);
    m_afcTexts[status] = std::move(text);
}

// Needs m_mutex held and an absolute path. Parents are made first, so "/DCIM/100APPLE" creates
// "/DCIM" and then itself; the recursion ends at the root.
void FakeMobileDeviceApi::ensureFolder(const std::string &path) {
    if (path == "/")
        return;
    ensureFolder(parentOf(path));
    m_tree[path].folder = true;
}

void FakeMobileDeviceApi::addFolder(const std::string &path) {
    std::lock_guard lock(m_mutex);
    ensureFolder(path);
}

void FakeMobileDeviceApi::addFile(const std::string &path, std::string bytes,
                                  std::vector<std::pair<std::string, std::string>> info) {
    std::lock_guard lock(m_mutex);
    ensureFolder(parentOf(path));
    Node &node = m_tree[path];
    node.folder = false;
    // A size given by the test wins over the real one, so a file can claim a size that its bytes
    // don't have. The default has to be computed here, before the bytes are moved into the node.
    const bool hasSize = std::any_of(info.begin(), info.end(), [](const auto &kv) { return kv.first == "st_size"; });
    if (!hasSize)
        info.emplace_back("st_size", std::to_string(bytes.size()));
    info.emplace_back("st_ifmt", "S_IFREG");
    node.bytes = std::move(bytes);
    node.info = std::move(info);
}

void FakeMobileDeviceApi::remove(const std::string &path) {
    std::lock_guard lock(m_mutex);
    // The slash keeps siblings apart: removing "/DCIM/a" takes "/DCIM/a/b" along but leaves
    // "/DCIM/ab".
    const std::string prefix = path + "/";
    for (auto it = m_tree.begin(); it != m_tree.end();) {
        if (it->first == path || it->first.rfind(prefix, 0) == 0)
            it = m_tree.erase(it);
        else
            ++it;
    }
}

// The names are listed in addition to the folder's real children and get no node of their own, so
// a listed name can turn out to be missing when it is opened.
void FakeMobileDeviceApi::setListing(const std::string &path, std::vector<std::string> names) {
    std::lock_guard lock(m_mutex);
    ensureFolder(path);
    m_listings[path] = std::move(names);
}

// Slows fileRead only; setLatency slows the opening of folders, file information and files.
void FakeMobileDeviceApi::setReadLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(m_mutex);
    m_readLatency = latency;
}

void FakeMobileDeviceApi::setLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(m_mutex);
    m_latency = latency;
}

// Zero means no cap, and a read then gives as much as was asked for and is left.
void FakeMobileDeviceApi::setShortReads(std::size_t maxBytes) {
    std::lock_guard lock(m_mutex);
    m_shortReads = maxBytes;
}

// Makes fileInfoOpen block on exactly this path until release() or until another path is held.
void FakeMobileDeviceApi::holdInfo(const std::string &path) {
    std::lock_guard lock(m_mutex);
    m_heldPath = path;
}

void FakeMobileDeviceApi::release() {
    {
        std::lock_guard lock(m_mutex);
        m_heldPath.clear();
    }
    // The path is cleared under the lock before the wake-up, so a waiter that checks its condition
    // again finds it met.
    m_released.notify_all();
}

// Tells a test that a call has really arrived at the held path, so it can act while that call is
// blocked.
bool FakeMobileDeviceApi::holding() const {
    std::lock_guard lock(m_mutex);
    return m_holding > 0;
}

void FakeMobileDeviceApi::failOn(Op op, int k, Status status) {
    std::lock_guard lock(m_mutex);
    // k counts from now, 1 being the next call: after 4 reads, k = 2 marks read number 6. The
    // count moves only in scripted(), so a failure set for an operation that doesn't ask it has no
    // effect.
    m_scripts[{op, m_opCalls[op] + k}] = status;
}

void FakeMobileDeviceApi::failListingAfter(const std::string &path, int n, Status status) {
    std::lock_guard lock(m_mutex);
    // n is the number of names that still come through before the failure, not counting "." and
    // "..".
    m_listingFailures[path] = {n, status};
}

// ---- notifications ----

void FakeMobileDeviceApi::send(const DeviceEvent &event) {
    Callback cb;
    {
        std::lock_guard lock(m_mutex);
        // The callback is copied so that it can run without the lock; it may then call retain or
        // other functions of the fake without a deadlock.
        cb = m_callback;
    }
    if (!cb)
        return;
    // The callback runs on a thread that isn't the test's, but the join means it has returned when
    // send does. It must therefore not wait for the thread that sent the event.
    std::thread t([cb, event] { cb(event); });
    t.join();
}

void FakeMobileDeviceApi::attach(const std::string &udid, int interfaceType) {
    DeviceEvent e;
    e.udid = udid;
    e.interfaceType = interfaceType;
    e.change = DeviceChange::Attached;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_deviceIds.find(udid);
        // The same phone has a different device value on each interface: the first phone on
        // interface type 2 would be 0x1002. A udid that was never added starts from 0xF000, so
        // strangers can be announced too.
        e.device = (it == m_deviceIds.end() ? 0xF000 : it->second) + static_cast<std::uint64_t>(interfaceType);
    }
    send(e);
}

void FakeMobileDeviceApi::detach(const std::string &udid, int interfaceType) {
    DeviceEvent e;
    e.udid = udid;
    e.interfaceType = interfaceType;
    e.change = DeviceChange::Detached;
    send(e);
}

void FakeMobileDeviceApi::paired(const std::string &udid, int interfaceType) {
    DeviceEvent e;
    e.udid = udid;
    e.interfaceType = interfaceType;
    e.change = DeviceChange::Paired;
    send(e);
}

// ---- what happened ----

std::vector<FakeMobileDeviceApi::Call> FakeMobileDeviceApi::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<FakeMobileDeviceApi::Call> FakeMobileDeviceApi::calls(Op op) const {
    std::lock_guard lock(m_mutex);
    std::vector<Call> out;
    for (const Call &c : m_calls) {
        if (c.op == op)
            out.push_back(c);
    }
    return out;
}

// Goes through calls(), which takes the lock, so it can't be used from code that already holds it.
int FakeMobileDeviceApi::count(Op op) const { return static_cast<int>(calls(op).size()); }

int FakeMobileDeviceApi::countFor(Op op, DeviceRef ref) const {
    int n = 0;
    for (const Call &c : calls(op))
        n += c.ref == ref ? 1 : 0;
    return n;
}

// Still answers after the reference was released, since release leaves m_refs alone. An unknown
// reference gives an empty udid and 0.
std::pair<std::string, int> FakeMobileDeviceApi::refOf(DeviceRef ref) const {
    std::lock_guard lock(m_mutex);
    auto it = m_refs.find(ref);
    return it == m_refs.end() ? std::pair<std::string, int>{} : it->second;
}

// References that were retained and not yet released; a test can compare this set to find a
// missing release.
std::set<FakeMobileDeviceApi::DeviceRef> FakeMobileDeviceApi::liveRefs() const {
    std::lock_guard lock(m_mutex);
    return m_live;
}

int FakeMobileDeviceApi::openHandles() const {
    std::lock_guard lock(m_mutex);
    // Device references aren't included here; liveRefs covers those.
    return static_cast<int>(m_afcs.size() + m_services.size() + m_dirs.size() + m_infos.size() + m_files.size());
}

void FakeMobileDeviceApi::clearCalls() {
    std::lock_guard lock(m_mutex);
    // Only the log is emptied. The counters behind failOn go on, so failures already scripted
    // still hit the intended call.
    m_calls.clear();
}

// Needs m_mutex held. The thread id is kept so that a test can check which thread made the call.
void FakeMobileDeviceApi::record(Op op, std::uint64_t ref, std::string args) {
    m_calls.push_back({op, ref, std::move(args), std::this_thread::get_id()});
}

// Needs m_mutex held. Each call moves the operation's counter on, whether or not a failure is due,
// and a failure is erased once used: one scripted for call 2 hits call 2 and lets call 3 through.
std::optional<FakeMobileDeviceApi::Status> FakeMobileDeviceApi::scripted(Op op) {
    const int n = ++m_opCalls[op];
    auto it = m_scripts.find({op, n});
    if (it == m_scripts.end())
        return std::nullopt;
    const Status s = it->second;
    m_scripts.erase(it);
    return s;
}

// Needs m_mutex held for as long as the pointer is used. Null means that the reference is unknown
// or its phone was never added; callers turn that into -1, false or an empty value.
FakeMobileDeviceApi::Phone *FakeMobileDeviceApi::phoneOf(DeviceRef ref) {
    auto it = m_refs.find(ref);
    if (it == m_refs.end())
        return nullptr;
    auto p = m_phones.find(it->second.first);
    return p == m_phones.end() ? nullptr : &p->second;
}

// Must be called before the caller takes m_mutex, because it locks it to read the delay. The sleep
// itself happens unlocked.
void FakeMobileDeviceApi::afcDelay() {
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(m_mutex);
        latency = m_latency;
    }
    if (latency.count() > 0)
        std::this_thread::sleep_for(latency);
}

// ---- the API: devices ----

std::vector<std::string> FakeMobileDeviceApi::missingFunctions() {
    std::lock_guard lock(m_mutex);
    return m_missing;
}

Status FakeMobileDeviceApi::subscribe(Callback cb) {
    std::lock_guard lock(m_mutex);
    record(Op::Subscribe, 0);
    // A refused subscription keeps no callback, so later attach and detach calls reach nobody.
    if (m_subscribeStatus != 0)
        return m_subscribeStatus;
    m_callback = std::move(cb);
    return 0;
}

DeviceRef FakeMobileDeviceApi::retain(const DeviceEvent &event) {
    std::lock_guard lock(m_mutex);
    // Recorded before the refusals below, so the log also shows attempts that gave no reference.
    record(Op::Retain, event.device, event.udid.value_or(""));
    if (!event.udid)
        return 0;
    auto p = m_phones.find(*event.udid);
    if (p != m_phones.end() && p->second.retainGivesNone)
        return 0;
    // Each retain gives a new reference, even for the same device, so every one needs its own
    // release.
    const DeviceRef ref = m_nextHandle++;
    m_refs[ref] = {*event.udid, event.interfaceType};
    m_live.insert(ref);
    return ref;
}

void FakeMobileDeviceApi::release(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::Release, device);
    m_live.erase(device);
}

Status FakeMobileDeviceApi::connect(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::Connect, device);
    // A scripted failure comes before the phone's standing status and is used up by this call,
    // whereas the phone's own value applies every time.
    if (auto s = scripted(Op::Connect))
        return *s;
    Phone *p = phoneOf(device);
    return p ? p->connect : -1;
}

void FakeMobileDeviceApi::disconnect(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::Disconnect, device);
}

bool FakeMobileDeviceApi::isPaired(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::IsPaired, device);
    Phone *p = phoneOf(device);
    return p && p->paired;
}

Status FakeMobileDeviceApi::pair(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::Pair, device);
    Phone *p = phoneOf(device);
    return p ? p->pair : -1;
}

Status FakeMobileDeviceApi::validatePairing(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::ValidatePairing, device);
    if (auto s = scripted(Op::ValidatePairing))
        return *s;
    Phone *p = phoneOf(device);
    return p ? p->validate : -1;
}

SessionStart FakeMobileDeviceApi::startSession(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::StartSession, device);
    if (auto s = scripted(Op::StartSession))
        return {*s, false};
    Phone *p = phoneOf(device);
    return p ? p->session : SessionStart{-1, false};
}

void FakeMobileDeviceApi::stopSession(DeviceRef device) {
    std::lock_guard lock(m_mutex);
    record(Op::StopSession, device);
}

LockdownValue FakeMobileDeviceApi::copyValue(DeviceRef device, const std::string &domain, const std::string &key) {
    std::lock_guard lock(m_mutex);
    record(Op::CopyValue, device, domain + "/" + key);
    Phone *p = phoneOf(device);
    if (!p)
        return {};
    // Only two values are known, the device name and the Wi-Fi switch; any other key gives an
    // empty value, as an unknown reference does.
    if (domain.empty() && key == "DeviceName")
        return p->name;
    if (domain == "com.apple.mobile.wireless_lockdown" && key == "EnableWifiConnections")
        return p->wireless;
    return {};
}

Status FakeMobileDeviceApi::setValue(DeviceRef device, const std::string &domain, const std::string &key, bool value) {
    std::lock_guard lock(m_mutex);
    record(Op::SetValue, device, domain + "/" + key + "=" + (value ? "true" : "false"));
    Phone *p = phoneOf(device);
    if (!p)
        return -1;
    // Whether the value is taken and which status is returned are set separately, so a phone can
    // report success and still keep the old value.
    if (p->setValueTaken && domain == "com.apple.mobile.wireless_lockdown" && key == "EnableWifiConnections")
        p->wireless = value;
    return p->setValueStatus;
}

// ---- the API: files ----

Status FakeMobileDeviceApi::startAfcService(DeviceRef device, ServiceRef *service) {
    std::lock_guard lock(m_mutex);
    record(Op::StartService, device);
    *service = 0;
    if (auto s = scripted(Op::StartService))
        return *s;
    Phone *p = phoneOf(device);
    if (!p)
        return -1;
    if (p->startService != 0)
        return p->startService;
    *service = m_nextHandle++;
    // The service stays open until invalidateService. Opening or closing a connection on it
    // doesn't remove it, so a forgotten one shows in openHandles.
    m_services.insert(*service);
    return 0;
}

Status FakeMobileDeviceApi::afcOpen(ServiceRef service, AfcRef *afc) {
    std::lock_guard lock(m_mutex);
    record(Op::AfcOpen, service);
    *afc = 0;
    if (auto s = scripted(Op::AfcOpen))
        return *s;
    *afc = m_nextHandle++;
    m_afcs.insert(*afc);
    return 0;
}

void FakeMobileDeviceApi::invalidateService(ServiceRef service) {
    std::lock_guard lock(m_mutex);
    record(Op::InvalidateService, service);
    m_services.erase(service);
}

void FakeMobileDeviceApi::afcClose(AfcRef afc) {
    std::lock_guard lock(m_mutex);
    record(Op::AfcClose, afc);
    m_afcs.erase(afc);
}

Status FakeMobileDeviceApi::directoryOpen(AfcRef afc, const std::string &path, DirRef *dir) {
    afcDelay();
    std::lock_guard lock(m_mutex);
    record(Op::DirectoryOpen, afc, path);
    *dir = 0;
    if (auto s = scripted(Op::DirectoryOpen))
        return *s;
    auto node = m_tree.find(path);
    // Opening a file as a folder fails in the same way as opening a missing path.
    if (node == m_tree.end() || !node->second.folder)
        return kObjectNotFound;
    Listing listing;
    // Every listing starts with "." and "..", so the caller has to filter them out.
    listing.names = {".", ".."};
    // The root already ends in a slash; adding another would give "//", which matches no path.
    const std::string prefix = path == "/" ? "/" : path + "/";
    // The tree is sorted, so paths with a common prefix lie next to each other and the loop can
    // stop at the first mismatch. upper_bound steps over the prefix itself, which for the root is
    // a real node.
    for (auto it = m_tree.upper_bound(prefix); it != m_tree.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        // Only direct children: for "/DCIM/" the path "/DCIM/100APPLE/a.jpg" has a further slash
        // and is left out.
        if (it->first.find('/', prefix.size()) == std::string::npos)
            listing.names.push_back(leafOf(it->first));
    }
    if (auto l = m_listings.find(path); l != m_listings.end())
        listing.names.insert(listing.names.end(), l->second.begin(), l->second.end());
    if (auto f = m_listingFailures.find(path); f != m_listingFailures.end()) {
        // Counted past "." and "..".
        listing.failAfter = f->second.first + 2;
        listing.failStatus = f->second.second;
    }
    *dir = m_nextHandle++;
    // The names are fixed at this point, so changes to the tree don't disturb a listing in
    // progress.
    m_dirs[*dir] = std::move(listing);
    return 0;
}

Status FakeMobileDeviceApi::directoryRead(AfcRef afc, DirRef dir, std::optional<std::string> *name) {
    std::lock_guard lock(m_mutex);
    record(Op::DirectoryRead, afc);
    *name = std::nullopt;
    auto it = m_dirs.find(dir);
    if (it == m_dirs.end())
        return kObjectNotFound;
    Listing &l = it->second;
    // A negative failAfter means no failure. The position doesn't move on, so further reads fail
    // again.
    if (l.failAfter >= 0 && static_cast<int>(l.next) >= l.failAfter)
        return l.failStatus;
    // After the last name the status is still 0 and the name stays empty; that is how the caller
    // sees the end.
    if (l.next < l.names.size())
        *name = l.names[l.next++];
    return 0;
}

void FakeMobileDeviceApi::directoryClose(AfcRef afc, DirRef dir) {
    std::lock_guard lock(m_mutex);
    record(Op::DirectoryClose, afc);
    m_dirs.erase(dir);
}

Status FakeMobileDeviceApi::fileInfoOpen(AfcRef afc, const std::string &path, InfoRef *info) {
    afcDelay();
    // A unique_lock is needed because the wait below has to give up the mutex while it is blocked.
    std::unique_lock lock(m_mutex);
    if (!m_heldPath.empty() && path == m_heldPath) {
        ++m_holding;
        // The condition is checked again after each wake-up, so a spurious one doesn't let the
        // call through.
        m_released.wait(lock, [this, &path] { return m_heldPath != path; });
        --m_holding;
    }
    // A held call is recorded only once it goes on, so until then holding() is the sign of it and
    // the log isn't.
    record(Op::FileInfoOpen, afc, path);
    *info = 0;
    if (auto s = scripted(Op::FileInfoOpen))
        return *s;
    auto node = m_tree.find(path);
    if (node == m_tree.end())
        return kObjectNotFound;
    KeyValues kv;
    // A folder reports its type and nothing else, so there is no size or date to be found for it.
    kv.items = node->second.folder ? std::vector<std::pair<std::string, std::string>>{{"st_ifmt", "S_IFDIR"}}
                                   : node->second.info;
    *info = m_nextHandle++;
    m_infos[*info] = std::move(kv);
    return 0;
}

Status FakeMobileDeviceApi::keyValueRead(InfoRef info, std::optional<std::string> *key,
                                         std::optional<std::string> *value) {
    std::lock_guard lock(m_mutex);
    record(Op::KeyValueRead, info);
    *key = std::nullopt;
    *value = std::nullopt;
    auto it = m_infos.find(info);
    if (it == m_infos.end())
        return kObjectNotFound;
    KeyValues &kv = it->second;
    // Pairs come out in the order they were given, duplicates included. Past the last one both
    // outputs stay empty with status 0, which marks the end.
    if (kv.next < kv.items.size()) {
        *key = kv.items[kv.next].first;
        *value = kv.items[kv.next].second;
        ++kv.next;
    }
    return 0;
}

void FakeMobileDeviceApi::keyValueClose(InfoRef info) {
    std::lock_guard lock(m_mutex);
    record(Op::KeyValueClose, info);
    m_infos.erase(info);
}

Status FakeMobileDeviceApi::fileOpen(AfcRef afc, const std::string &path, FileRef *file) {
    afcDelay();
    std::lock_guard lock(m_mutex);
    record(Op::FileOpen, afc, path);
    *file = 0;
    if (auto s = scripted(Op::FileOpen))
        return *s;
    auto node = m_tree.find(path);
    if (node == m_tree.end() || node->second.folder)
        return kObjectNotFound;
    *file = m_nextHandle++;
    // The open file has its own copy of the bytes, so removing or replacing the path doesn't
    // change what is still to be read.
    m_files[*file] = OpenFile{node->second.bytes, 0};
    return 0;
}

Status FakeMobileDeviceApi::fileRead(AfcRef afc, FileRef file, char *buffer, std::size_t *length) {
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(m_mutex);
        latency = m_readLatency;
    }
    if (latency.count() > 0)
        std::this_thread::sleep_for(latency);
    std::lock_guard lock(m_mutex);
    // Has to come before *length is overwritten, since the log is meant to show the length asked
    // for.
    record(Op::FileRead, afc, std::to_string(*length));
    if (auto s = scripted(Op::FileRead)) {
        *length = 0;
        return *s;
    }
    auto it = m_files.find(file);
    if (it == m_files.end()) {
        *length = 0;
        return kObjectNotFound;
    }
    OpenFile &f = it->second;
    // The offset never passes the size, so the subtraction can't wrap. A 10-byte file asked for 1
    // MiB gives 10 and then 0; a length of 0 with status 0 means the end of the file.
    std::size_t n = std::min(*length, f.bytes.size() - f.offset);
    if (m_shortReads > 0)
        n = std::min(n, m_shortReads);
    std::memcpy(buffer, f.bytes.data() + f.offset, n);
    f.offset += n;
    *length = n;
    return 0;
}

void FakeMobileDeviceApi::fileClose(AfcRef afc, FileRef file) {
    std::lock_guard lock(m_mutex);
    record(Op::FileClose, afc);
    m_files.erase(file);
}

// Gives nullopt unless the test has set a text for this status, which lets both the library's
// wording and its absence be tried.
std::optional<std::string> FakeMobileDeviceApi::deviceErrorString(Status status) {
    std::lock_guard lock(m_mutex);
    auto it = m_deviceTexts.find(status);
    return it == m_deviceTexts.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> FakeMobileDeviceApi::afcErrorString(Status status) {
    std::lock_guard lock(m_mutex);
    auto it = m_afcTexts.find(status);
    return it == m_afcTexts.end() ? std::nullopt : std::optional<std::string>(it->second);
}

} // namespace mv::test
