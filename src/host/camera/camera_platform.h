#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mv::host::camera {

// A camera the platform's detection reports on one port.
struct DetectedCamera {
    // The port path ("usb:001,005", "disk:/media/card"): what detection is diffed by.
    QString port;
    // The camera driver's model name ("Directory Browse", "Apple iPhone").
    QString model;
    // USB facts; zero or empty when the port is not USB or sysfs does not say.
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    QString productName; // "iPhone" for an Apple phone
    QString serial;      // an iPhone's is its UDID

    bool operator==(const DetectedCamera &) const = default;
};

// Finds the cameras attached now. Blocking; runs on a worker thread, one scan at a time.
class CameraDetector {
public:
    virtual ~CameraDetector() = default;
    // None when the platform could not be asked (the scan then changes nothing).
    virtual std::optional<std::vector<DetectedCamera>> detect() = 0;
};

// A failure the camera driver reported: its result code and its text.
struct CameraError {
    // What the bridge treats apart from other failures.
    enum class Kind {
        other,
        claimed,      // another program holds the USB device
        accessDenied, // the device refuses access (a locked phone)
        notFound,     // the file or folder is no longer on the camera
    };
    int code = 0;
    QString text;
    Kind kind = Kind::other;
};

// What a file's info says; a size, time or dimension the driver did not set is 0.
struct CameraFileInfo {
    std::int64_t size = 0;
    std::int64_t mtime = 0; // seconds since the epoch; 0: unknown
    int width = 0;
    int height = 0;
};

// What the driver reported while the camera was idle.
struct CameraEvent {
    // The driver paths ("/DCIM/x.jpg") of files it reports added.
    std::vector<QString> added;
    // Something else changed that the driver names no path for (files or folders
    // removed, a folder added, a file changed): the catalog must be read again.
    bool changed = false;
};

// Receives a download's bytes as the driver delivers them. Returning false stops the
// download (a failed write or a cancel).
using ChunkSink = std::function<bool(const char *data, std::size_t size)>;

// One open camera. Every call blocks and happens on the camera's own worker thread;
// folder paths are absolute in the driver's terms ("/", "/DCIM/100TEST").
class CameraSession {
public:
    virtual ~CameraSession() = default;

    // Opens the session; none on success.
    virtual std::optional<CameraError> open() = 0;
    // Whether the camera shows any storage (a locked phone shows none).
    virtual bool hasStorage() = 0;
    virtual std::optional<CameraError> listFolders(const QString &folder, std::vector<QString> &names) = 0;
    virtual std::optional<CameraError> listFiles(const QString &folder, std::vector<QString> &names) = 0;
    virtual std::optional<CameraError> fileInfo(const QString &folder, const QString &name, CameraFileInfo &info) = 0;
    // Whether the driver can deliver previews at all.
    virtual bool canPreview() const = 0;
    // The driver's preview of a file; none when it has none.
    virtual std::optional<QByteArray> preview(const QString &folder, const QString &name) = 0;
    // Streams the file into `sink`. `cancelled` is polled by the driver between chunks.
    virtual std::optional<CameraError> download(const QString &folder, const QString &name, const ChunkSink &sink,
                                                const std::atomic<bool> &cancelled) = 0;
    // Waits up to `timeoutMs` for the driver's next event; an empty event when none
    // came. None when the driver has no events to wait for or failed.
    virtual std::optional<CameraEvent> waitForEvent(int timeoutMs) = 0;
    // Drops what the driver keeps of earlier listings, so the next ones ask the camera.
    virtual void forgetListings() {}
    // Ends the session (the camera is ejected or gone).
    virtual std::optional<CameraError> close() = 0;
};

// Where detection and sessions come from: libgphoto2 in the program, fakes in tests.
class CameraPlatform {
public:
    virtual ~CameraPlatform() = default;
    virtual std::unique_ptr<CameraDetector> makeDetector() = 0;
    virtual std::unique_ptr<CameraSession> makeSession(const DetectedCamera &camera) = 0;
};

} // namespace mv::host::camera
