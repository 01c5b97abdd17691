#pragma once

#include "photolib/photo_library.h"

#include <QObject>

#include <memory>
#include <optional>

namespace mv {

// App's door to the photo library: permission, the albums as the screens show them,
// the album of every item, all items of an album, and deleting originals.
class MediaLibrary : public QObject {
    Q_OBJECT
public:
    // The process-wide instance over the folder library of this computer.
    static MediaLibrary &instance();
    // Whether the process-wide instance watches its folders for changes (it does by
    // default; a headless pass lists once and ends). Takes effect only before the
    // first `instance()`.
    static void setInstanceWatches(bool watches);

    explicit MediaLibrary(std::shared_ptr<photolib::PhotoLibrary> library, QObject *parent = nullptr);

    photolib::PhotoLibrary &library() const { return *m_library; }
    std::shared_ptr<photolib::PhotoLibrary> libraryPtr() const { return m_library; }

    // The state last answered; none before the first request.
    std::optional<photolib::PermissionState> permission() const { return m_permission; }
    QCoro::Task<photolib::PermissionState> requestPermission();
    bool hasAnyAccess() const;

    // Albums holding at least one item: the album of every item first, then by name
    // compared in lower case.
    QCoro::Task<QList<photolib::Album>> albums(bool includeVideos = true);
    // The order of those albums: the album of every item first, then by name in lower
    // case, compared by character code.
    static void sortAlbums(QList<photolib::Album> &albums);
    QCoro::Task<std::optional<photolib::Album>> recentsAlbum(bool includeVideos);
    QCoro::Task<photolib::AssetList> allAssetsIn(photolib::Album album);
    static photolib::AssetFilter newestFirst(bool needTitle = true);

    // Deletes originals; answers the ids really deleted.
    QCoro::Task<QStringList> deleteAssets(QStringList ids);
    void openSettings();
    void presentLimitedPicker();
    QCoro::Task<> clearCache();

private:
    std::shared_ptr<photolib::PhotoLibrary> m_library;
    std::optional<photolib::PermissionState> m_permission;
};

} // namespace mv
