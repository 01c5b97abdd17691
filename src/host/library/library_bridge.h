#pragma once

#include "engine/method_channel.h"
#include "host/library/face_quality.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace mv::photolib {
class FolderPhotoLibrary;
}

namespace mv::host {

// The handler of "murnavelle/library": sizes, RAW+JPEG pairs, video frames and face
// quality of photo-library items, for App's clean-up scan. Arguments are read on the
// main thread; every look-up runs on one serial thread, "murnavelle.library", and the
// face analyses of a call on the media pool, where the next call's may start while the
// last of this one's run (the pool never waits for a batch's slowest picture). Replies
// leave from the main thread in call order. It never answers with a channel error: a
// failure is a missing entry, an empty answer or −1.
class LibraryBridge {
public:
    static constexpr int kDefaultFramePx = 160;
    static constexpr int kDefaultFacePx = 512;
    static constexpr double kFrameTolerance = 0.5; // seconds, before and after
    static constexpr int kFrameQuality = 80;

    struct Options {
        QString faceCascade = library::defaultFaceCascade();
        // Runs on the library thread before each piece of work (tests make it fail).
        std::function<void()> beforeWork;
    };

    // Works on `library` (made and destroyed on the main thread); it must outlive the bridge.
    LibraryBridge(std::shared_ptr<photolib::FolderPhotoLibrary> library, Options options);
    explicit LibraryBridge(std::shared_ptr<photolib::FolderPhotoLibrary> library);
    // Over the host's own instance: look-up only, default root and cache, so it reads
    // the index App keeps.
    LibraryBridge();
    ~LibraryBridge();
    LibraryBridge(const LibraryBridge &) = delete;
    LibraryBridge &operator=(const LibraryBridge &) = delete;

    void handle(const MethodCall &call, const MethodResult &result);

    // `handle` of a shared bridge, as the channel takes it.
    static MethodCallHandler handlerOf(std::shared_ptr<LibraryBridge> bridge);

    // Face analyses handed to the media pool and not yet ended, at most.
    static constexpr int kFacesInFlight = 48;

    // Answers a call once, from any thread.
    using Reply = std::function<void(Value)>;

private:
    struct Replies;
    struct Jobs;

    // Runs `work` on the library thread; its answer is the reply, sent from the main
    // thread. When it throws, the reply is `empty`.
    void queue(const MethodResult &result, Value empty, std::function<Value()> work);
    // The same for work that answers later, through its Reply (once, from any thread).
    void queueLater(const MethodResult &result, Value empty, std::function<void(const Reply &)> work);

    std::shared_ptr<photolib::FolderPhotoLibrary> m_library;
    library::FaceQualityAnalyzer m_faces;
    std::function<void()> m_beforeWork;
    std::shared_ptr<Replies> m_replies;
    std::shared_ptr<Jobs> m_jobs;
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
};

} // namespace mv::host
