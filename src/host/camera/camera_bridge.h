#pragma once

#include "clock/clock.h"
#include "host/camera/camera_catalog.h"
#include "host/camera/camera_detection.h"
#include "host/camera/camera_platform.h"
#include "host/camera/camera_scanner.h"
#include "host/camera/download_file.h"
#include "host/system_bridge.h"

#include <QHash>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <vector>

namespace mv::mediakit {
class MediaPool;
}

namespace mv::host::camera {

class CameraWorker;

// The camera methods of "murnavelle/macos" ("camera.list", "camera.children",
// "camera.media", "camera.thumbnail", "camera.download", "camera.cancel",
// "camera.eject") and the "cameras" and "download" events.
//
// Its tables live on the main thread; each camera's session lives on the camera's own
// worker, which hands results back to the main thread before anything is replied.
class CameraBridge : public SystemBridge {
public:
    // Files above this size get no thumbnail made from their whole content.
    static constexpr std::int64_t kMaxThumbnailSource = 256LL * 1024 * 1024;

    // What the bridge stands on; each part can be replaced in tests.
    struct Parts {
        std::shared_ptr<CameraPlatform> platform;
        Clock *clock = nullptr;
        CameraScanner::Options scanner;
        mediakit::MediaPool *pool = nullptr;
        // Sees each downloaded chunk after hashing, before writing (tests only).
        DownloadFile::WriteSeam writeSeam;
        // The most a thumbnail copies off the camera to decode the whole file.
        std::int64_t thumbnailCopyLimit = kMaxThumbnailSource;
    };
    // libgphoto2, the system clock and the shared media pool.
    static Parts systemParts();

    explicit CameraBridge(Parts parts = systemParts());
    ~CameraBridge() override;

    bool handle(const MethodCall &call, const MethodResult &result) override;
    // Starts detection.
    void start() override;

    // Timings of the sessions.
    static constexpr std::chrono::milliseconds kClaimRetry{3000};
    static constexpr std::chrono::milliseconds kLockProbe{2000};
    // How long the idle worker waits for a camera event before it looks at its queue.
    static constexpr int kEventWaitMs = 200;
    // Progress events of a download are at least this far apart (the last one aside).
    static constexpr std::int64_t kProgressIntervalMs = 50;

private:
    struct Entry {
        DetectedCamera camera;
        std::shared_ptr<CameraWorker> worker;
        bool apple = false;
        bool locked = false;
        bool walking = false;
        std::shared_ptr<const Catalog> catalog; // set once ready
        std::optional<QString> notReadyWhy;      // why opening failed
        std::shared_ptr<TimerHandle> timer;       // the next open retry or lock probe
    };
    struct FileRef {
        Entry *entry;
        QString id;
        QString folder; // driver path of the file's folder
        const CatalogItem *item;
        QString path; // as App sent it
    };

    void scanned(const std::vector<DetectedCamera> &scan);
    void added(const QString &id, const DetectedCamera &camera);
    void removed(const QString &id);
    void requestOpen(const QString &id);
    void opened(const QString &id, std::optional<CameraError> error, bool storage);
    void probeLater(const QString &id, std::chrono::milliseconds delay);
    void probed(const QString &id, bool storage);
    void walk(const QString &id);
    void walked(const QString &id, WalkResult result);
    // A later walk, after the camera said its contents changed.
    void rewalked(const QString &id, WalkResult result);
    void filesAdded(const QString &id, std::vector<std::pair<QString, CameraFileInfo>> files);
    // The camera answered that the file at `path` is not there (any more).
    void fileGone(const QString &id, const QString &path);
    void emitCamerasChanged();
    // Runs `fn` on the main thread while the bridge is alive.
    void back(std::function<void()> fn) const;

    Entry *resolveCamera(const ValueMap &args, const MethodResult &result);
    std::optional<FileRef> resolveFile(const ValueMap &args, const MethodResult &result);

    void list(const MethodResult &result);
    void children(const ValueMap &args, const MethodResult &result);
    void media(const ValueMap &args, const MethodResult &result);
    void thumbnail(const ValueMap &args, const MethodResult &result);
    void download(const ValueMap &args, const MethodResult &result);
    void cancel(const ValueMap &args, const MethodResult &result);
    void eject(const ValueMap &args, const MethodResult &result);
    void ejected(const QString &id, std::optional<CameraError> error, const MethodResult &result);

    Parts m_parts;
    // Owns the timers and the hops back to the main thread; gone with the bridge.
    std::unique_ptr<QObject> m_context;
    std::unique_ptr<CameraScanner> m_scanner;
    CameraDetection m_detection;
    QHash<QString, Entry> m_cameras;
    // Workers of cameras that went; kept until their thread has ended.
    std::vector<std::shared_ptr<CameraWorker>> m_retired;
    // Finished downloads are synced here, while their camera reads the next file.
    QThreadPool m_syncers;
    // The cancel flag of every download requested and not yet replied.
    QHash<QString, std::shared_ptr<std::atomic<bool>>> m_downloads;
};

} // namespace mv::host::camera
