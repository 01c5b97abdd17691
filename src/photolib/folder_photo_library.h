#pragma once

#include "mediakit/imaging.h"
#include "photolib/photo_library.h"

#include <QFuture>

#include <chrono>
#include <functional>
#include <memory>

namespace mv {
class Clock;
}

namespace mv::photolib {

// The photo library of this computer: the media files under one root folder (the XDG
// Pictures folder, or MURNAVELLE_LIBRARY). Every folder holding media is an album and
// the root is the album of every item; an asset's id is its main file's path relative
// to the root, as nameFromNative reads it (so every file name, UTF-8 or not, is an id
// of its own). Metadata lives in an index (SQLite, in the cache folder) that a pass
// over the tree keeps current, and changes are watched with inotify. Deleting moves
// files to the Trash. Making one touches no file: the index is opened on a worker
// by the first call that needs it.
class FolderPhotoLibrary : public PhotoLibrary {
    Q_OBJECT
public:
    enum class LogLevel { debug, info, warn, error };
    struct Options {
        QString root;     // empty: defaultRoot()
        QString cacheDir; // empty: defaultCacheDir()
        // Time for the settle of a burst of changes and the fallback rescan; null: the real one.
        mv::Clock *clock = nullptr;
        // An instance that only looks assets up (the host's) neither walks nor watches.
        bool lookupOnly = false;
        bool watch = true;
        int metadataThreads = 0; // 0: one per core
        // Treats more folders than this as the system's watch limit (0: the system's own);
        // lets the fallback rescan be exercised without exhausting the real limit.
        int watchLimit = 0;
        std::function<void(LogLevel, const QString &tag, const QString &message)> log;
    };

    static constexpr std::chrono::milliseconds kSettle{1000};
    static constexpr std::chrono::milliseconds kRescan{60000};

    explicit FolderPhotoLibrary(Options options, QObject *parent = nullptr);
    ~FolderPhotoLibrary() override;

    static QString defaultRoot();
    static QString defaultCacheDir();

    QString root() const;
    QString indexPath() const;
    // Brings the index up to date now; answers whether anything changed.
    QCoro::Task<bool> reindex();
    // Metadata reads so far (files whose size or time changed, or lookups off the index).
    qint64 metadataReads() const;
    int watchCount() const;
    bool rescanning() const; // out of inotify watches: a timed rescan stands in

    QCoro::Task<PermissionState> permissionState() override;
    QCoro::Task<PermissionState> requestPermission() override;
    void openSettings() override;
    void presentLimitedPicker() override {}
    QCoro::Task<QList<Album>> albums(MediaTypes types, AssetFilter filter, bool allItemsOnly = false) override;
    QCoro::Task<qint64> assetCount(Album album) override;
    QCoro::Task<AssetList> assetPage(Album album, qint64 page, qint64 size) override;
    QCoro::Task<AssetList> assetRange(Album album, qint64 start, qint64 end) override;
    QCoro::Task<AssetList> assetsByIds(QStringList ids) override;
    QCoro::Task<std::optional<QString>> originalFile(QString id) override;
    QCoro::Task<std::optional<QString>> currentFile(QString id) override;
    QCoro::Task<QList<AssetResource>> resources(QString id) override;
    QCoro::Task<QList<QList<AssetResource>>> resourcesOfEach(QStringList ids) override;
    QCoro::Task<std::optional<QByteArray>> thumbnail(QString id, int width, int height, int quality) override;
    QCoro::Task<std::optional<QByteArray>> rendering(QString id, int width, int height, int quality) override;
    QCoro::Task<std::optional<QByteArray>> analysisThumbnail(QString id, int width, int height, int quality) override;
    QCoro::Task<QStringList> deleteAssets(QStringList ids) override;
    QCoro::Task<> clearCache() override;

    // An asset as a caller on a thread of its own needs it.
    struct Found {
        Asset asset;
        QList<AssetResource> resources; // the files that exist, with their sizes
        QByteArray mainPath;            // the file system's own name of the main file
    };
    // Looks `ids` up now, blocking the calling thread (never the event loop's): the
    // index is read once for the batch, and a file only for an id not indexed yet.
    // The assets found, in the order asked, each once; unknown ids are left out.
    QList<Found> lookUpNow(const QStringList &ids);
    // The picture rendering() makes of a found asset, as pixels: upright, fitted in
    // `box`, never enlarged; no JPEG round trip and no cache write. None when it has
    // no picture or its file does not decode within mediakit::kMaxDecodePixels.
    static std::optional<mediakit::Pixels> renderPixels(const Found &asset, QSize box, mediakit::PixelLayout layout);

private:
    struct Impl;
    QCoro::Task<std::optional<QByteArray>> cachedThumbnail(QString id, int width, int height, int quality,
                                                           mediakit::DecodeCheck check);
    QFuture<bool> startPass(std::shared_ptr<QStringList> folders);
    QCoro::Task<> reindexAndNotify();
    QCoro::Task<> ensureIndexed();
    QCoro::Task<bool> runPassAndWatch();
    void onInotify();
    void scheduleSettle();
    void scheduleRescan();
    void syncWatches(const QStringList &folders);
    std::unique_ptr<Impl> d;
};

} // namespace mv::photolib
