#pragma once

// The library scan behind declutter: reads every photo and video of the library,
// brings the analysis cache in the app database up to date (only what is new or
// changed is looked at again) and answers a result the grouping rules work on.
//
// Runs on the event loop; the pixel work goes to one background worker at a time.
// Transient failures (a thumbnail that could not be read, a frames call that failed)
// write no row, so the next scan tries those assets again.

#include "app/services/declutter/declutter_result.h"
#include "engine/method_channel.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QThreadPool;

namespace mv {
class AppDatabase;
class CancelToken;
class MediaLibrary;
} // namespace mv

namespace mv::declutter {

struct DeclutterProgress {
    QString step; // shown to the user
    int done = 0;
    int total = 0; // 0 while there is no total yet

    friend bool operator==(const DeclutterProgress &, const DeclutterProgress &) = default;
};

// The app may not read the photo library.
class DeclutterNoAccess : public std::runtime_error {
public:
    DeclutterNoAccess();
    static QString text();
};

// Works out every list of `result` (for a worker, so the event loop does not).
void workOutLists(const DeclutterResult &result);

class DeclutterScanner {
public:
    // Thrown when the scan finds its token cancelled at one of its check points.
    class Cancelled : public std::exception {
    public:
        const char *what() const noexcept override { return "cancelled"; }
    };

    using Progress = std::function<void(const DeclutterProgress &)>;

    static constexpr int kPage = 1000;
    static constexpr int kPhotoBatch = 48;
    static constexpr int kThumbnailsInFlight = 8;
    static constexpr int kThumbnailPx = 256;
    static constexpr int kThumbnailQuality = 85;
    // A thumbnail not answered within this counts as failed (tried again next scan).
    static constexpr std::chrono::milliseconds kThumbnailTimeLimit{30'000};
    static constexpr int kVideoBatch = 4;
    static constexpr int kFramePx = 160;
    static constexpr int kSizesPerCall = 400;
    // Group members whose files are looked up in one call of the library.
    static constexpr int kResourcesPerCall = 500;
    static constexpr int kFaceBatch = 24;
    // Face batches asked at a time: the one awaited and the next ones.
    static constexpr int kFaceBatchesAsked = 3;
    static constexpr int kFacePx = 512;

    // `library`, `database` and `messenger` outlive the scanner. Background work runs
    // on `pool` (a private one-thread pool when none is given).
    DeclutterScanner(MediaLibrary &library, AppDatabase &database, BinaryMessenger *messenger,
                     QThreadPool *pool = nullptr);
    ~DeclutterScanner();

    // How long one thumbnail request may take; kThumbnailTimeLimit unless set.
    void setThumbnailTimeLimit(std::chrono::milliseconds limit);
    DeclutterScanner(const DeclutterScanner &) = delete;
    DeclutterScanner &operator=(const DeclutterScanner &) = delete;

    // Throws DeclutterNoAccess, Cancelled, or what the library or database throws.
    QCoro::Task<DeclutterResult> scan(std::shared_ptr<CancelToken> token, Progress progress);

    // Id to total bytes of its files; what the host answered, 400 ids per call.
    QCoro::Task<QHash<QString, std::int64_t>> fileSizes(QStringList ids);
    // The JPEG frames of one video (an entry that is not bytes is left empty); none
    // when the call failed or nobody answers it, so nothing is stored for it.
    QCoro::Task<std::optional<QList<QByteArray>>> videoFrames(QString id);
    // Id to quality; none when the call failed or nobody answers it.
    QCoro::Task<std::optional<QHash<QString, double>>> faceQuality(QStringList ids);

private:
    QCoro::Task<QHash<QString, QString>> traits(QStringList ids);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace mv::declutter
