#pragma once

#include "photolib/asset.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <optional>

namespace mv::photolib {

enum class PermissionState { notDetermined, restricted, denied, authorized, limited };

// "notDetermined", "restricted", "denied", "authorized", "limited".
QString permissionStateName(PermissionState state);

// One file that makes up an asset.
struct AssetResource {
    enum class Kind { main, pairedVideo, rawTwin, sidecar };
    Kind kind = Kind::main;
    QString path; // absolute
    qint64 size = 0;
    friend bool operator==(const AssetResource &, const AssetResource &) = default;
};

// The photo-library access layer. Every operation is asynchronous; the work runs off
// the calling thread and the answer arrives on it. Ids that the library does not
// know (or that do not resolve inside it) are simply not found.
class PhotoLibrary : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PhotoLibrary() override = default;

    virtual QCoro::Task<PermissionState> permissionState() = 0;
    virtual QCoro::Task<PermissionState> requestPermission() = 0;
    virtual void openSettings() = 0;
    virtual void presentLimitedPicker() = 0;

    // Albums holding items of `types` under `filter`; `allItemsOnly` answers only the
    // album of every item.
    virtual QCoro::Task<QList<Album>> albums(MediaTypes types, AssetFilter filter, bool allItemsOnly = false) = 0;
    virtual QCoro::Task<qint64> assetCount(Album album) = 0;
    // Page `page` of `size` items in the album's order; past the end answers nothing.
    virtual QCoro::Task<AssetList> assetPage(Album album, qint64 page, qint64 size) = 0;
    // Items from `start` (inclusive) to `end` (exclusive).
    virtual QCoro::Task<AssetList> assetRange(Album album, qint64 start, qint64 end) = 0;
    // The assets found among `ids`, in the order asked; unknown ids are left out.
    virtual QCoro::Task<AssetList> assetsByIds(QStringList ids) = 0;

    // The file as first stored, and the file as currently rendered (the same here).
    virtual QCoro::Task<std::optional<QString>> originalFile(QString id) = 0;
    virtual QCoro::Task<std::optional<QString>> currentFile(QString id) = 0;
    virtual QCoro::Task<QList<AssetResource>> resources(QString id) = 0;
    // The resources of each of `ids`, in the order asked (none for an id not found).
    // This one asks resources() for each in turn; a library that can look many up at
    // once answers them in one go.
    virtual QCoro::Task<QList<QList<AssetResource>>> resourcesOfEach(QStringList ids);

    // An upright JPEG fitted inside width × height, never enlarged, without EXIF, XMP
    // or IPTC. A thumbnail may come from a cache; a rendering is made for the call.
    virtual QCoro::Task<std::optional<QByteArray>> thumbnail(QString id, int width, int height, int quality) = 0;
    virtual QCoro::Task<std::optional<QByteArray>> rendering(QString id, int width, int height, int quality) = 0;
    // The thumbnail that analysis measures: as thumbnail(), but none for a file whose
    // decoder warns (truncated, corrupt data) or whose header claims more than
    // mediakit::kMaxDecodePixels pixels. This one answers thumbnail().
    virtual QCoro::Task<std::optional<QByteArray>> analysisThumbnail(QString id, int width, int height, int quality);

    // Moves the assets' files away; answers the ids whose main file went.
    virtual QCoro::Task<QStringList> deleteAssets(QStringList ids) = 0;
    virtual QCoro::Task<> clearCache() = 0;

Q_SIGNALS:
    // The library's content changed; listings answer the new state.
    void changed();
};

} // namespace mv::photolib
