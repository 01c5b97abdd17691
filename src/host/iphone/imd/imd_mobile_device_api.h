#pragma once

// The phone library of Linux: libimobiledevice over libusbmuxd (its file service is
// spoken here, over the library's service connection: see imd_afc_client.h). Device references are
// records (udid, link kind); the library's device is looked up on first connect, on
// the phone's own thread, and shared by the reference and every file connection made
// on it, so a download outlives the session it started on.

#include "host/iphone/mobile_device_api.h"

#include <map>
#include <memory>
#include <mutex>

namespace mv::host::iphone {

class ImdMobileDeviceApi : public MobileDeviceApi {
public:
    // Ignores SIGPIPE for the whole process: encrypted writes go straight to the
    // socket, and a phone pulled mid-write must fail the write, not end the program.
    ImdMobileDeviceApi();
    // Ends the subscription; no notification arrives after it.
    ~ImdMobileDeviceApi() override;
    ImdMobileDeviceApi(const ImdMobileDeviceApi &) = delete;
    ImdMobileDeviceApi &operator=(const ImdMobileDeviceApi &) = delete;

    std::vector<std::string> missingFunctions() override;
    Status subscribe(Callback cb) override;

    DeviceRef retain(const DeviceEvent &event) override;
    void release(DeviceRef device) override;
    Status connect(DeviceRef device) override;
    void disconnect(DeviceRef device) override;
    void interrupt(DeviceRef device) override;
    bool isPaired(DeviceRef device) override;
    Status pair(DeviceRef device) override;
    Status validatePairing(DeviceRef device) override;
    SessionStart startSession(DeviceRef device) override;
    void stopSession(DeviceRef device) override;
    LockdownValue copyValue(DeviceRef device, const std::string &domain, const std::string &key) override;
    Status setValue(DeviceRef device, const std::string &domain, const std::string &key, bool value) override;

    Status startAfcService(DeviceRef device, ServiceRef *service) override;
    Status afcOpen(ServiceRef service, AfcRef *afc) override;
    void invalidateService(ServiceRef service) override;
    void afcClose(AfcRef afc) override;
    void afcInterrupt(AfcRef afc) override;
    Status directoryOpen(AfcRef afc, const std::string &path, DirRef *dir) override;
    Status directoryRead(AfcRef afc, DirRef dir, std::optional<std::string> *name) override;
    void directoryClose(AfcRef afc, DirRef dir) override;
    Status fileInfoOpen(AfcRef afc, const std::string &path, InfoRef *info) override;
    Status keyValueRead(InfoRef info, std::optional<std::string> *key, std::optional<std::string> *value) override;
    void keyValueClose(InfoRef info) override;
    Status fileOpen(AfcRef afc, const std::string &path, FileRef *file) override;
    Status fileRead(AfcRef afc, FileRef file, char *buffer, std::size_t *length) override;
    void fileClose(AfcRef afc, FileRef file) override;

    std::optional<std::string> deviceErrorString(Status status) override;
    std::optional<std::string> afcErrorString(Status status) override;
    TrustAnswer trustAnswer(Status status) override;

    // The names of the file service's statuses (the library has no texts for them).
    static std::optional<std::string> afcStatusName(Status status);
    // The HostID of this computer's pair record with the phone; none without a record.
    // Nothing else of the record is read or kept: it holds this computer's keys.
    static std::optional<std::string> pairRecordHostId(const std::string &udid);

    struct Device;
    struct Service;
    struct Afc;
    struct Listing;

private:
    static void onEvent(const void *event, void *self);
    std::shared_ptr<Device> device(DeviceRef ref) const;
    std::shared_ptr<Afc> afc(AfcRef ref) const;
    // Keeps a folder listing or a file's information (pairs of key and value) that the
    // phone gave with `status`, under a new reference.
    Status keepListing(Status status, std::vector<std::string> items, std::uint64_t *ref);

    mutable std::mutex m_mutex;
    Callback m_callback;
    bool m_subscribed = false;
    std::uint64_t m_next = 1;
    std::map<DeviceRef, std::shared_ptr<Device>> m_devices;
    std::map<ServiceRef, std::shared_ptr<Service>> m_services;
    std::map<AfcRef, std::shared_ptr<Afc>> m_afcs;
    std::map<std::uint64_t, std::shared_ptr<Listing>> m_listings;
};

} // namespace mv::host::iphone
