#pragma once

#include "photolib/photo_library.h"

#include <QHash>
#include <QMap>

#include <functional>

namespace mv::test {
class Latch;
}

namespace mv::photolib {

// An in-memory photo library for tests: albums, assets and their files are set up by
// hand, every call is counted (and the arguments of pages and thumbnails kept), and
// failures can be switched on.
class FakePhotoLibrary : public PhotoLibrary {
    Q_OBJECT
public:
    using Renderer = std::function<std::optional<QByteArray>(const Asset &, int width, int height, int quality)>;

    explicit FakePhotoLibrary(QObject *parent = nullptr);

    // --- set-up
    void setPermission(PermissionState state) { m_permission = state; }
    // What requestPermission answers (and then keeps); defaults to authorized.
    void setRequestAnswer(PermissionState state) { m_requestAnswer = state; }
    void addAlbum(const QString &id, const QString &name, bool isAll = false);
    // Adds (or replaces) an asset in the given albums (the all-items albums get every asset).
    void addAsset(const Asset &asset, const QStringList &albumIds = {}, const QString &file = {});
    void setFile(const QString &id, const QString &original, const QString &current = {});
    void setThumbnail(const QString &id, const QByteArray &jpeg) { m_thumbnails.insert(id, jpeg); }
    void setRenderer(Renderer renderer) { m_renderer = std::move(renderer); }
    void setListingError(const QString &message) { m_listingError = message; }
    // Pages and ranges hand out new asset objects on every read, as a library
    // reading its store does, instead of sharing the ones it holds.
    void setFreshCopies(bool fresh) { m_freshCopies = fresh; }
    void setDeleteError(const QString &message) { m_deleteError = message; }
    // Ids that deleteAssets leaves alone (as a user would who declined).
    void setUndeletable(const QStringList &ids) { m_undeletable = ids; }
    void emitChanged() { Q_EMIT changed(); }
    // The next request of page `page` (of any album) fails with `message`, once.
    void failPage(qint64 page, const QString &message) { m_pageFailures.insert(page, message); }
    // Requests of page `page` wait for `latch` before they answer (the test owns it).
    void holdPage(qint64 page, test::Latch *latch) { m_pageHolds.insert(page, latch); }
    // Count requests wait for `latch` before they answer; null answers at once again.
    void holdCounts(test::Latch *latch) { m_countHold = latch; }
    // Original-file requests wait for `latch` before they answer; null answers at once again.
    void holdFiles(test::Latch *latch) { m_fileHold = latch; }

    // --- observation
    // Every call of the PhotoLibrary interface.
    int calls() const { return m_calls; }
    int permissionReads() const { return m_permissionReads; }
    int permissionRequests() const { return m_permissionRequests; }
    int deleteCalls() const { return m_deleteCalls; }
    QList<QStringList> deleteRequests() const { return m_deleteRequests; }
    int settingsOpened() const { return m_settingsOpened; }
    int pickerShown() const { return m_pickerShown; }
    int cacheClears() const { return m_cacheClears; }
    struct RenderCall {
        QString id;
        int width = 0;
        int height = 0;
        int quality = 0;
    };
    QList<RenderCall> renderCalls() const { return m_renderCalls; }
    QList<RenderCall> thumbnailCalls() const { return m_thumbnailCalls; }
    struct PageCall {
        QString albumId;
        qint64 page = 0;
        qint64 size = 0;
    };
    QList<PageCall> pageCalls() const { return m_pageCalls; }
    int countCalls() const { return m_countCalls; }
    int rangeCalls() const { return m_rangeCalls; }
    QList<Album> listedAlbumsCalls() const { return m_listCalls; }

    // --- PhotoLibrary
    QCoro::Task<PermissionState> permissionState() override;
    QCoro::Task<PermissionState> requestPermission() override;
    void openSettings() override {
        ++m_calls;
        ++m_settingsOpened;
    }
    void presentLimitedPicker() override {
        ++m_calls;
        ++m_pickerShown;
    }
    QCoro::Task<QList<Album>> albums(MediaTypes types, AssetFilter filter, bool allItemsOnly) override;
    QCoro::Task<qint64> assetCount(Album album) override;
    QCoro::Task<AssetList> assetPage(Album album, qint64 page, qint64 size) override;
    QCoro::Task<AssetList> assetRange(Album album, qint64 start, qint64 end) override;
    QCoro::Task<AssetList> assetsByIds(QStringList ids) override;
    QCoro::Task<std::optional<QString>> originalFile(QString id) override;
    QCoro::Task<std::optional<QString>> currentFile(QString id) override;
    QCoro::Task<QList<AssetResource>> resources(QString id) override;
    QCoro::Task<std::optional<QByteArray>> thumbnail(QString id, int width, int height, int quality) override;
    QCoro::Task<std::optional<QByteArray>> rendering(QString id, int width, int height, int quality) override;
    QCoro::Task<QStringList> deleteAssets(QStringList ids) override;
    QCoro::Task<> clearCache() override;

private:
    struct FakeAlbum {
        QString id;
        QString name;
        bool isAll = false;
        QStringList members;
    };
    AssetList itemsOf(const Album &album) const;
    AssetList handOut(AssetList assets) const;

    PermissionState m_permission = PermissionState::notDetermined;
    PermissionState m_requestAnswer = PermissionState::authorized;
    QList<FakeAlbum> m_albums;
    QMap<QString, AssetPtr> m_assets;
    QHash<QString, QPair<QString, QString>> m_files;
    QHash<QString, QByteArray> m_thumbnails;
    Renderer m_renderer;
    QString m_listingError;
    bool m_freshCopies = false;
    QString m_deleteError;
    QStringList m_undeletable;
    int m_calls = 0;
    int m_permissionReads = 0;
    int m_permissionRequests = 0;
    int m_deleteCalls = 0;
    QList<QStringList> m_deleteRequests;
    int m_settingsOpened = 0;
    int m_pickerShown = 0;
    int m_cacheClears = 0;
    QList<RenderCall> m_renderCalls;
    QList<RenderCall> m_thumbnailCalls;
    QList<PageCall> m_pageCalls;
    int m_countCalls = 0;
    int m_rangeCalls = 0;
    QHash<qint64, QString> m_pageFailures;
    QHash<qint64, test::Latch *> m_pageHolds;
    test::Latch *m_countHold = nullptr;
    test::Latch *m_fileHold = nullptr;
    mutable QList<QPair<Album, AssetList>> m_listed;
    QList<Album> m_listCalls;
};

} // namespace mv::photolib
