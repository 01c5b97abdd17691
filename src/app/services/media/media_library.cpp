/*
 * Wraps a photo library that works asynchronously and keeps one piece of state of its own, the
 * permission last answered. Listing albums asks for permission first when that state grants no
 * access; the other calls go straight to the library. Album listings share one filter and one
 * order, and the search for the album of every item falls back on the full counted listing.
 * Coroutines hold their own copy of the library pointer, so the library outlives a suspended call.
 */
#include "app/services/media/media_library.h"

#include "app/core/log.h"
#include "clock/clock.h"
#include "photolib/folder_photo_library.h"

#include <algorithm>
#include <limits>

namespace mv {

using namespace photolib;

namespace {
// A static inside a function is initialised on first use, so the flag can be set from other static
// initialisers whatever their order.
bool &instanceWatches() {
    static bool watches = true;
    return watches;
}
} // namespace

void MediaLibrary::setInstanceWatches(bool watches) { instanceWatches() = watches; }

// The lambda runs once, even when several threads make the first call, and reads the watch flag at
// that moment. The object is never deleted, so references to it stay valid while other statics are
// destroyed.
MediaLibrary &MediaLibrary::instance() {
    static MediaLibrary *library = [] {
        FolderPhotoLibrary::Options options;
        options.clock = &Clock::system();
        options.watch = instanceWatches();
        options.log = [](FolderPhotoLibrary::LogLevel level, const QString &tag, const QString &message) {
            // Levels are converted by number, so the two enums must keep the same values for the
            // same levels.
            Log::instance().add(static_cast<LogLevel>(static_cast<int>(level)), tag, message);
        };
        return new MediaLibrary(std::make_shared<FolderPhotoLibrary>(std::move(options)));
    }();
    return *library;
}

MediaLibrary::MediaLibrary(std::shared_ptr<PhotoLibrary> library, QObject *parent)
    : QObject(parent), m_library(std::move(library)) {}

QCoro::Task<PermissionState> MediaLibrary::requestPermission() {
    auto library = m_library;
    const PermissionState state = co_await library->requestPermission();
    // Written after the suspension, so this object itself must outlive the request; the copied
    // pointer protects only the library.
    m_permission = state;
    Log::i(QStringLiteral("media"), QStringLiteral("photo permission: ") + permissionStateName(state));
    co_return state;
}

// Before the first request the optional is empty, and comparing it with either state gives false.
bool MediaLibrary::hasAnyAccess() const {
    return m_permission == PermissionState::authorized || m_permission == PermissionState::limited;
}

AssetFilter MediaLibrary::newestFirst(bool needTitle) {
    AssetFilter filter;
    filter.needTitle = needTitle;
    filter.minSize = 0;
    filter.maxSize = 100000;
    filter.minDurationS = 0;
    filter.maxDurationS = 86400;
    filter.newestFirst = true;
    return filter;
}

QCoro::Task<QList<Album>> MediaLibrary::albums(bool includeVideos) {
    auto library = m_library;
    if (!hasAnyAccess())
        co_await requestPermission(); // whatever the answer, the listing is asked all the same
    const QList<Album> listed = co_await library->albums(
        includeVideos ? MediaTypes::imagesAndVideos : MediaTypes::images, newestFirst(), false);
    QList<Album> kept;
    for (const Album &album : listed) {
        // One count per album, awaited in turn, so the cost grows with the number and size of the
        // albums.
        if (co_await library->assetCount(album) > 0)
            kept.append(album);
    }
    sortAlbums(kept);
    co_return kept;
}

void MediaLibrary::sortAlbums(QList<Album> &albums) {
    // "Zoo", "alps" and the album of every item come out as that album, "alps", "Zoo". Names equal
    // in lower case keep the order they were listed in.
    std::stable_sort(albums.begin(), albums.end(), [](const Album &a, const Album &b) {
        if (a.isAll != b.isAll)
            return a.isAll;
        return a.name.toLower() < b.name.toLower();
    });
}

QCoro::Task<std::optional<Album>> MediaLibrary::recentsAlbum(bool includeVideos) {
    // The all-items album alone first: counting every album only to pick this one
    // costs an automatic transfer most of its selection on a large library.
    auto library = m_library;
    if (!hasAnyAccess())
        co_await requestPermission();
    QList<Album> everything = co_await library->albums(
        includeVideos ? MediaTypes::imagesAndVideos : MediaTypes::images, newestFirst(), true);
    std::stable_sort(everything.begin(), everything.end(),
                     [](const Album &a, const Album &b) { return a.name.toLower() < b.name.toLower(); });
    for (const Album &album : everything) {
        if (!album.isAll)
            continue;
        // Whether it holds anything: its newest item, not a count of all of them.
        QCoro::Task<AssetList> newest = library->assetRange(album, 0, 1);
        if (!(co_await std::move(newest)).isEmpty())
            co_return album;
    }
    // Reached when no album of every item holds anything. The full listing then gives its first
    // non-empty album by name, or none when the library has nothing to show.
    const QList<Album> list = co_await albums(includeVideos);
    if (list.isEmpty())
        co_return std::nullopt;
    for (const Album &album : list) {
        if (album.isAll)
            co_return album;
    }
    co_return list.first();
}

QCoro::Task<AssetList> MediaLibrary::allAssetsIn(Album album) {
    // One read to the end: counting first would walk the whole album twice.
    auto library = m_library;
    QCoro::Task<AssetList> reading = library->assetRange(album, 0, std::numeric_limits<qint64>::max());
    AssetList all = co_await std::move(reading);
    co_return all;
}

QCoro::Task<QStringList> MediaLibrary::deleteAssets(QStringList ids) {
    // An empty request ends here, without a call to the library or a log line.
    if (ids.isEmpty())
        co_return QStringList{};
    auto library = m_library;
    const QStringList deleted = co_await library->deleteAssets(ids);
    Log::i(QStringLiteral("media"), QStringLiteral("deleted %1/%2 originals").arg(deleted.size()).arg(ids.size()));
    co_return deleted;
}

void MediaLibrary::openSettings() { m_library->openSettings(); }

void MediaLibrary::presentLimitedPicker() { m_library->presentLimitedPicker(); }

QCoro::Task<> MediaLibrary::clearCache() {
    auto library = m_library;
    co_await library->clearCache();
}

} // namespace mv
