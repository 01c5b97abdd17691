#pragma once

#include "host/system_bridge.h"
#include "host/volumes/tool_runner.h"
#include "host/volumes/volume_queries.h"

#include <QDBusConnection>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace mv::mediakit {
class MediaPool;
}

namespace mv::host::volumes {

class MountTableCache;
class MountWatcher;

// The volume and file methods of "murnavelle/macos": "volume.list", "volume.eject",
// "file.thumbnail", "file.volumeInfo", "file.freeSpace", "file.pickFolder" and
// "file.reveal", and the "volumes" event when the shown volumes change.
class VolumeBridge : public SystemBridge {
public:
    // What the bridge stands on; each part can be replaced in tests.
    struct Parts {
        VolumeSystem system;
        std::shared_ptr<ToolRunner> tools;
        std::function<QDBusConnection()> systemBus;
        std::function<QDBusConnection()> sessionBus;
        mediakit::MediaPool *pool = nullptr;
        // Called on any thread when the shown volumes changed; sends the event.
        std::function<void()> volumesChanged;
    };
    // The system's own: /proc, /sys, udev, the D-Bus buses and the shared media pool.
    static Parts systemParts();

    explicit VolumeBridge(Parts parts = systemParts());
    ~VolumeBridge() override;

    bool handle(const MethodCall &call, const MethodResult &result) override;
    // Starts the volume observers.
    void start() override;

    // Lower-case extensions of the files a thumbnail is also tried as video for.
    static bool isVideoExtension(const QString &lowerExt);

private:
    void thumbnail(const QByteArray &path, int px, const MethodResult &result);
    void onWorker(const MethodResult &result, std::function<Value()> work);

    Parts m_parts;
    std::shared_ptr<const VolumeQueries> m_queries;
    std::unique_ptr<MountWatcher> m_watcher;
    // What "file.thumbnail" looks the path's mount up in, on the event loop.
    std::unique_ptr<MountTableCache> m_mounts;
    // Listings, volume look-ups and free space: these may wait on a slow disk.
    QThreadPool m_workers;
};

} // namespace mv::host::volumes
