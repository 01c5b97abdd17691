#pragma once

// An in-memory library for the iPhone link: phones with their trust and lockdown
// values, a file tree, scripted failures, notifications from its own threads and a
// record of every call. Plain sources (no test framework), so benchmarks use it too.

#include "host/iphone/mobile_device_api.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mv::test {

// One phone: what it answers.
struct FakePhone {
    host::iphone::LockdownValue name = std::string("Test iPhone");
    bool paired = true;
    host::iphone::Status validate = 0;
    host::iphone::Status connect = 0;
    host::iphone::SessionStart session{};
    host::iphone::Status pair = 0;
    // "EnableWifiConnections".
    host::iphone::LockdownValue wireless = false;
    // Whether SetValue changes the value, and the status it answers.
    bool setValueTaken = true;
    host::iphone::Status setValueStatus = 0;
    bool retainGivesNone = false;
    host::iphone::Status startService = 0;
    host::iphone::Status afcOpen = 0;
};

class FakeMobileDeviceApi : public host::iphone::MobileDeviceApi {
public:
    using Status = host::iphone::Status;
    using DeviceRef = host::iphone::DeviceRef;
    using LockdownValue = host::iphone::LockdownValue;

    enum class Op {
        Subscribe, Retain, Release, Connect, Disconnect, IsPaired, Pair, ValidatePairing, StartSession, StopSession,
        CopyValue, SetValue, StartService, AfcOpen, InvalidateService, AfcClose, DirectoryOpen, DirectoryRead,
        DirectoryClose, FileInfoOpen, KeyValueRead, KeyValueClose, FileOpen, FileRead, FileClose,
    };
    struct Call {
        Op op;
        std::uint64_t ref = 0;
        std::string args;
        std::thread::id thread;
    };

    using Phone = FakePhone;

    FakeMobileDeviceApi();
    ~FakeMobileDeviceApi() override;

    // ---- set-up ----
    void addPhone(const std::string &udid, Phone phone = {});
    void updatePhone(const std::string &udid, const std::function<void(Phone &)> &change);
    void setMissing(std::vector<std::string> names);
    void setSubscribeStatus(Status status);
    void setDeviceText(Status status, std::string text);
    void setAfcText(Status status, std::string text);

    // The file tree: folders are made as needed. `info` is given in order (a key may
    // repeat); st_size and st_ifmt are added when not given.
    void addFile(const std::string &path, std::string bytes,
                 std::vector<std::pair<std::string, std::string>> info = {});
    void addFolder(const std::string &path);
    // Removes a file or a folder with everything in it.
    void remove(const std::string &path);
    // A listing of `path` also answers these names, after the tree's own.
    void setListing(const std::string &path, std::vector<std::string> names);
    // FileRead sleeps this long first.
    void setReadLatency(std::chrono::milliseconds latency);
    // Every AFC operation sleeps this long first.
    void setLatency(std::chrono::milliseconds latency);
    // FileRead gives at most this many bytes at a time.
    void setShortReads(std::size_t maxBytes);
    // Status `status` on the `k`-th call (1 = the next) of `op` from now on.
    void failOn(Op op, int k, Status status);
    // A listing of `path` fails (status `status`) after `n` names.
    void failListingAfter(const std::string &path, int n, Status status);
    // Reading the status of `path` waits until release() (or the fake goes), so a
    // test can look at what happened up to there.
    void holdInfo(const std::string &path);
    void release();
    // Whether a call waits at the hold now.
    bool holding() const;

    // ---- notifications, each delivered from a thread of the fake ----
    void attach(const std::string &udid, int interfaceType);
    void detach(const std::string &udid, int interfaceType);
    void paired(const std::string &udid, int interfaceType = host::iphone::kInterfaceUsb);
    void send(const host::iphone::DeviceEvent &event);

    // ---- what happened ----
    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    int count(Op op) const;
    int countFor(Op op, DeviceRef ref) const;
    // The udid and interface type a reference was retained for.
    std::pair<std::string, int> refOf(DeviceRef ref) const;
    // The references retained and not yet released.
    std::set<DeviceRef> liveRefs() const;
    // Open AFC connections, folders, info iterators and files.
    int openHandles() const;
    void clearCalls();

    // ---- the API ----
    std::vector<std::string> missingFunctions() override;
    Status subscribe(Callback cb) override;
    DeviceRef retain(const host::iphone::DeviceEvent &event) override;
    void release(DeviceRef device) override;
    Status connect(DeviceRef device) override;
    void disconnect(DeviceRef device) override;
    bool isPaired(DeviceRef device) override;
    Status pair(DeviceRef device) override;
    Status validatePairing(DeviceRef device) override;
    host::iphone::SessionStart startSession(DeviceRef device) override;
    void stopSession(DeviceRef device) override;
    LockdownValue copyValue(DeviceRef device, const std::string &domain, const std::string &key) override;
    Status setValue(DeviceRef device, const std::string &domain, const std::string &key, bool value) override;
    Status startAfcService(DeviceRef device, host::iphone::ServiceRef *service) override;
    Status afcOpen(host::iphone::ServiceRef service, host::iphone::AfcRef *afc) override;
    void invalidateService(host::iphone::ServiceRef service) override;
    void afcClose(host::iphone::AfcRef afc) override;
    Status directoryOpen(host::iphone::AfcRef afc, const std::string &path, host::iphone::DirRef *dir) override;
    Status directoryRead(host::iphone::AfcRef afc, host::iphone::DirRef dir, std::optional<std::string> *name) override;
    void directoryClose(host::iphone::AfcRef afc, host::iphone::DirRef dir) override;
    Status fileInfoOpen(host::iphone::AfcRef afc, const std::string &path, host::iphone::InfoRef *info) override;
    Status keyValueRead(host::iphone::InfoRef info, std::optional<std::string> *key,
                        std::optional<std::string> *value) override;
    void keyValueClose(host::iphone::InfoRef info) override;
    Status fileOpen(host::iphone::AfcRef afc, const std::string &path, host::iphone::FileRef *file) override;
    Status fileRead(host::iphone::AfcRef afc, host::iphone::FileRef file, char *buffer, std::size_t *length) override;
    void fileClose(host::iphone::AfcRef afc, host::iphone::FileRef file) override;
    std::optional<std::string> deviceErrorString(Status status) override;
    std::optional<std::string> afcErrorString(Status status) override;

    // AFC statuses the fake answers on its own.
    static constexpr Status kObjectNotFound = 8;

private:
    struct Node {
        bool folder = false;
        std::string bytes;
        std::vector<std::pair<std::string, std::string>> info;
    };
    struct Listing {
        std::vector<std::string> names;
        std::size_t next = 0;
        int failAfter = -1;
        Status failStatus = 0;
    };
    struct KeyValues {
        std::vector<std::pair<std::string, std::string>> items;
        std::size_t next = 0;
    };
    struct OpenFile {
        std::string bytes;
        std::size_t offset = 0;
    };

    void record(Op op, std::uint64_t ref, std::string args = {});
    // The scripted status of this call of `op`, if any; under the lock.
    std::optional<Status> scripted(Op op);
    Phone *phoneOf(DeviceRef ref);
    void afcDelay();
    void ensureFolder(const std::string &path);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::string m_heldPath;
    int m_holding = 0;
    std::vector<Call> m_calls;
    std::map<Op, int> m_opCalls;
    std::map<std::pair<Op, int>, Status> m_scripts;
    std::map<std::string, Phone> m_phones;
    std::map<std::string, std::uint64_t> m_deviceIds;
    std::map<DeviceRef, std::pair<std::string, int>> m_refs;
    std::set<DeviceRef> m_live;
    std::vector<std::string> m_missing;
    Status m_subscribeStatus = 0;
    Callback m_callback;
    std::map<Status, std::string> m_deviceTexts;
    std::map<Status, std::string> m_afcTexts;
    std::map<std::string, Node> m_tree;
    std::map<std::string, std::pair<int, Status>> m_listingFailures;
    std::chrono::milliseconds m_latency{0};
    std::chrono::milliseconds m_readLatency{0};
    std::map<std::string, std::vector<std::string>> m_listings;
    std::size_t m_shortReads = 0;
    std::uint64_t m_nextHandle = 1;
    std::set<std::uint64_t> m_services, m_afcs;
    std::map<std::uint64_t, Listing> m_dirs;
    std::map<std::uint64_t, KeyValues> m_infos;
    std::map<std::uint64_t, OpenFile> m_files;
};

} // namespace mv::test
