/*
 * Serves albums, assets and files from memory and records the requests it gets. Counts, pages and
 * ranges are all cut from one sorted listing that itemsOf builds and keeps in m_listed; adding an
 * album or asset, or deleting an asset, clears it. Requests with a latch are recorded first, then
 * wait, and only then look at errors and content, so a test can change the outcome while one is
 * held. Changes to the content do not emit changed() by themselves; the test does that through
 * emitChanged.
 */
#include "mv_test/fake_photo_library.h"

#include "mv_test/latch.h"
#include "photolib/asset_filter.h"

#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace mv::photolib {

FakePhotoLibrary::FakePhotoLibrary(QObject *parent) : PhotoLibrary(parent) {}

void FakePhotoLibrary::addAlbum(const QString &id, const QString &name, bool isAll) {
    m_albums.append(FakeAlbum{id, name, isAll, {}});
    m_listed.clear();
}

void FakePhotoLibrary::addAsset(const Asset &asset, const QStringList &albumIds, const QString &file) {
    m_assets.insert(asset.id, std::make_shared<const Asset>(asset));
    m_listed.clear();
    // Only albums added earlier can take the asset; unknown ids are ignored. Adding an asset again
    // replaces its data but keeps the memberships it had, without listing it twice.
    for (FakeAlbum &album : m_albums) {
        if (albumIds.contains(album.id) && !album.members.contains(asset.id))
            album.members.append(asset.id);
    }
    if (!file.isEmpty())
        setFile(asset.id, file);
}

void FakePhotoLibrary::setFile(const QString &id, const QString &original, const QString &current) {
    // Replaces both paths, so leaving out the current one drops an edited file set before.
    m_files.insert(id, {original, current});
}

QCoro::Task<PermissionState> FakePhotoLibrary::permissionState() {
    ++m_calls;
    ++m_permissionReads;
    co_return m_permission;
}

QCoro::Task<PermissionState> FakePhotoLibrary::requestPermission() {
    ++m_calls;
    ++m_permissionRequests;
    // The answer becomes the state, so later permissionState calls report it too.
    m_permission = m_requestAnswer;
    co_return m_permission;
}

// Kept per listing until the content changes: paging a large album must not sort it
// again for every page.
AssetList FakePhotoLibrary::itemsOf(const Album &album) const {
    for (const auto &[listed, items] : std::as_const(m_listed)) {
        // The whole album is compared, not just its id, because its media types and filter decide
        // which assets are listed.
        if (listed == album)
            return items;
    }
    AssetList items;
    for (const FakeAlbum &fake : m_albums) {
        if (fake.id != album.id)
            continue;
        for (auto it = m_assets.cbegin(); it != m_assets.cend(); ++it) {
            if ((fake.isAll || fake.members.contains(it.key())) &&
                assetPasses(**it, album.mediaTypes, album.filter))
                items.append(*it);
        }
    }
    // The map yields assets by id; pages and ranges need the library's newest-first order.
    std::sort(items.begin(), items.end(), [](const AssetPtr &a, const AssetPtr &b) { return newerFirst(*a, *b); });
    m_listed.append({album, items});
    return items;
}

QCoro::Task<QList<Album>> FakePhotoLibrary::albums(MediaTypes types, AssetFilter filter, bool allItemsOnly) {
    ++m_calls;
    if (!m_listingError.isEmpty())
        throw std::runtime_error(m_listingError.toStdString());
    QList<Album> answer;
    for (const FakeAlbum &fake : m_albums) {
        if (allItemsOnly && !fake.isAll)
            continue;
        // The requested types and filter travel inside the album, and itemsOf applies them when
        // the caller asks for its count or pages.
        answer.append(Album{fake.id, fake.name, fake.isAll, types, filter});
    }
    m_listCalls += answer;
    co_return answer;
}

QCoro::Task<qint64> FakePhotoLibrary::assetCount(Album album) {
    ++m_calls;
    ++m_countCalls;
    if (m_countHold) {
        test::Latch::Awaiter held = m_countHold->wait();
        co_await held;
    }
    if (!m_listingError.isEmpty())
        throw std::runtime_error(m_listingError.toStdString());
    co_return itemsOf(album).size();
}

QCoro::Task<AssetList> FakePhotoLibrary::assetPage(Album album, qint64 page, qint64 size) {
    ++m_calls;
    m_pageCalls.append(PageCall{album.id, page, size});
    // Holds go by page number, whatever the album, and stay until replaced; a page without one
    // gives null and does not wait.
    if (test::Latch *latch = m_pageHolds.value(page)) {
        test::Latch::Awaiter held = latch->wait();
        co_await held;
    }
    if (!m_listingError.isEmpty())
        throw std::runtime_error(m_listingError.toStdString());
    // take removes the entry, so a retry of the page succeeds. An empty message counts as no
    // failure.
    if (const QString failure = m_pageFailures.take(page); !failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    if (page < 0 || size <= 0)
        co_return AssetList{};
    const AssetList items = itemsOf(album);
    // The product of two 64-bit numbers may not fit in 64 bits, so it is formed in 128. With 120
    // items, page 2 of size 50 starts at 100 and gets the last 20; page 3 starts at 150 and is
    // empty.
    const __int128 start = static_cast<__int128>(page) * size;
    if (start >= items.size())
        co_return AssetList{};
    // Capping the size at the item count keeps the cast in range; mid cuts off whatever runs past
    // the end.
    co_return handOut(items.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(std::min<qint64>(size, items.size()))));
}

QCoro::Task<AssetList> FakePhotoLibrary::assetRange(Album album, qint64 start, qint64 end) {
    ++m_calls;
    ++m_rangeCalls;
    if (!m_listingError.isEmpty())
        throw std::runtime_error(m_listingError.toStdString());
    const AssetList items = itemsOf(album);
    // The end is exclusive, and both bounds are clamped: -3 to 10 over 4 items gives items 0 to 3.
    start = std::max<qint64>(0, start);
    end = std::min<qint64>(end, items.size());
    if (start >= end)
        co_return AssetList{};
    co_return handOut(items.mid(start, end - start));
}

AssetList FakePhotoLibrary::handOut(AssetList assets) const {
    if (!m_freshCopies)
        return assets;
    // New objects with equal content, so callers that compare pointers instead of ids show up in
    // tests.
    for (AssetPtr &asset : assets)
        asset = std::make_shared<const Asset>(*asset);
    return assets;
}

QCoro::Task<AssetList> FakePhotoLibrary::assetsByIds(QStringList ids) {
    ++m_calls;
    AssetList found;
    // Follows the order of the request: unknown ids are skipped and a repeated id is returned
    // again. These are the stored objects, even when fresh copies are on.
    for (const QString &id : ids) {
        if (const AssetPtr asset = m_assets.value(id))
            found.append(asset);
    }
    co_return found;
}

QCoro::Task<std::optional<QString>> FakePhotoLibrary::originalFile(QString id) {
    ++m_calls;
    if (m_fileHold) {
        test::Latch::Awaiter held = m_fileHold->wait();
        co_await held;
    }
    // Read after the wait, so a file set while the request was held is the one returned.
    const QString file = m_files.value(id).first;
    if (file.isEmpty())
        co_return std::nullopt;
    co_return file;
}

QCoro::Task<std::optional<QString>> FakePhotoLibrary::currentFile(QString id) {
    ++m_calls;
    const auto files = m_files.value(id);
    // An asset without a separate current file falls back to its original.
    const QString file = files.second.isEmpty() ? files.first : files.second;
    if (file.isEmpty())
        co_return std::nullopt;
    co_return file;
}

QCoro::Task<QList<AssetResource>> FakePhotoLibrary::resources(QString id) {
    ++m_calls;
    QList<AssetResource> answer;
    const QString file = m_files.value(id).first;
    // Reports the original alone; the size is read from disk and is 0 if the file does not exist.
    if (!file.isEmpty())
        answer.append(AssetResource{AssetResource::Kind::main, file, QFileInfo(file).size()});
    co_return answer;
}

QCoro::Task<std::optional<QByteArray>> FakePhotoLibrary::thumbnail(QString id, int width, int height, int quality) {
    ++m_calls;
    // Recorded even when there is no thumbnail. The stored bytes are returned as they are,
    // whatever size or quality was asked for.
    m_thumbnailCalls.append(RenderCall{id, width, height, quality});
    if (!m_thumbnails.contains(id))
        co_return std::nullopt;
    co_return m_thumbnails.value(id);
}

QCoro::Task<std::optional<QByteArray>> FakePhotoLibrary::rendering(QString id, int width, int height, int quality) {
    ++m_calls;
    m_renderCalls.append(RenderCall{id, width, height, quality});
    const AssetPtr asset = m_assets.value(id);
    if (!asset || !m_renderer)
        co_return std::nullopt;
    co_return m_renderer(*asset, width, height, quality);
}

QCoro::Task<QStringList> FakePhotoLibrary::deleteAssets(QStringList ids) {
    ++m_calls;
    ++m_deleteCalls;
    // Kept before the error check, so failed requests can be observed too.
    m_deleteRequests.append(ids);
    if (!m_deleteError.isEmpty())
        throw std::runtime_error(m_deleteError.toStdString());
    QStringList deleted;
    for (const QString &id : ids) {
        // An id repeated in the request is skipped the second time, as its asset is already gone.
        // The result therefore names just what this call removed.
        if (m_undeletable.contains(id) || !m_assets.contains(id))
            continue;
        m_assets.remove(id);
        m_listed.clear();
        for (FakeAlbum &album : m_albums)
            album.members.removeAll(id);
        deleted.append(id);
    }
    co_return deleted;
}

QCoro::Task<> FakePhotoLibrary::clearCache() {
    ++m_calls;
    ++m_cacheClears;
    co_return;
}

} // namespace mv::photolib
