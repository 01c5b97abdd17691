#pragma once

#include "engine/private_libraries.h"
#include "host/system_bridge.h"

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace mv {
class BinaryMessenger;
}

namespace mv::host {

// Where the device module sits: in the program's private folder, beside App
// (engine/private_libraries.h).
QString defaultDeviceModulePath();

// The device module (device_module_api.h) as the program sees it: stand-ins for its
// bridges and channels from the start, the module itself opened later, off the main
// thread. Calls and messages that arrive before it is in are held and answered, in
// order, once it is; when it cannot be opened they are answered with an error that
// says so, and so is every later one. Lives on the main thread; whatever the engine
// keeps of it stays usable after it goes.
class DeviceModule {
public:
    enum class State { waiting, loading, loaded, failed };
    // Opens the file at a path, off the main thread: the handle, or none with the reason.
    using Opener = std::function<void *(const QString &path, QString *why)>;

    explicit DeviceModule(QString path = defaultDeviceModulePath(), Opener open = openModule);
    ~DeviceModule();
    DeviceModule(const DeviceModule &) = delete;
    DeviceModule &operator=(const DeviceModule &) = delete;

    // For SystemBridges::devices: cameras, volumes, iPhones and AirDrop.
    std::shared_ptr<SystemBridge> bridge() const;
    // For SystemBridges::appleDevices: waits (on the lister's worker) for the module.
    std::shared_ptr<AppleDeviceLister> lister() const;
    // Holds "murnavelle/library" on `messenger`; call after the system bridge registered it.
    void holdLibrary(BinaryMessenger *messenger);

    // Opens the module once `window` has shown its first frame (or at the first call
    // held before that).
    void loadAfterFirstFrame(QWidget *window);
    // Opens the module now, unless that has begun.
    void load();

    State state() const;
    // Why the module could not be opened; empty unless failed.
    QString error() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace mv::host
