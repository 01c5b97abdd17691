/*
 * Serves a photo library over HTTP as read-only JSON lists, JPEG thumbnails and whole original
 * files. `mount` registers the routes, and a request to one goes through `guard`, which checks the
 * sharing switch and photo access before the handler runs; routes with an asset id add a lookup in
 * `guardId`. Handlers run on a server thread and reach the library through `call`, which blocks
 * that thread until the library's own thread has answered. An exception that a handler lets out
 * ends in `guard` as a 500 reply.
 */
#include "app/services/server/library_api.h"

#include "app/core/log.h"
#include "app/services/media/media_library.h"
#include "app/services/server/main_thread_call.h"
#include "app/services/server/received_file.h"
#include "app/services/transport/remote_path.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mv::server {
namespace {

using namespace photolib;

const QString kLibraryApiTag = QStringLiteral("server");

bool granted(PermissionState state) {
    return state == PermissionState::authorized || state == PermissionState::limited;
}

// A query value as a whole number; `fallback` when absent or not a number.
qint64 integerOr(const std::optional<QString> &text, qint64 fallback) {
    if (!text)
        return fallback;
    bool ok = false;
    // toLongLong also fails on text past 64 bits, so "abc" and "99999999999999999999" both give
    // the fallback.
    const qint64 value = text->toLongLong(&ok);
    return ok ? value : fallback;
}

http::Response notFound(const QString &what) { return http::Response::text(404, what); }

Json albumJson(const Album &album, qint64 count) {
    return Json{{"id", album.id.toStdString()},
                {"name", album.name.toStdString()},
                {"count", count},
                {"all", album.isAll}};
}

// The name comes separately because the asset's own title can be empty; see `titleOf`. `created`
// goes out in milliseconds: 1500 s becomes 1500000.
Json assetJson(const Asset &asset, const QString &name) {
    Json object{{"id", asset.id.toStdString()},
                {"name", name.toStdString()},
                {"type", asset.isVideo() ? "video" : "image"},
                {"created", asset.createdSeconds() * 1000},
                {"width", asset.displayWidth()},
                {"height", asset.displayHeight()}};
    if (asset.isVideo())
        object["duration"] = asset.durationSeconds();
    return object;
}

// The file name for a header's quoted string: without double quotes, and without
// control characters, which would break the header (the HTTP library drops a header
// holding a line break, and the file would arrive without its name).
QByteArray dispositionName(const QString &title) {
    QByteArray out;
    for (const char c : title.toUtf8()) {
        // The cast matters where char is signed: the UTF-8 bytes of "é", 0xC3 0xA9, would be
        // negative there, compare below 0x20 and be dropped.
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            continue;
        out += c;
    }
    return out;
}

} // namespace

LibraryApi::LibraryApi(MediaLibrary &media, std::function<bool()> enabled, std::chrono::milliseconds callLimit)
    : m_media(media), m_enabled(std::move(enabled)), m_callLimit(callLimit) {}

AssetFilter LibraryApi::filter() { return MediaLibrary::newestFirst(true); }

// T is named by the caller, as it cannot be deduced from `start`. A call that timed out still runs
// on, so `start` must hold what it needs by value, the library pointer included, not by reference
// to the waiting method's locals.
template <typename T, typename Start> T LibraryApi::call(Start start) {
    return callOn<T>(&m_media, std::function<QCoro::Task<T>()>(std::move(start)), m_callLimit);
}

void LibraryApi::mount(http::Router &router) {
    // Each route holds this pointer, so the object lives as long as a route does. shared_from_this
    // throws unless a shared_ptr already owns the object.
    const std::shared_ptr<LibraryApi> self = shared_from_this();
    router.get(QStringLiteral("/api/library/albums"), [self](const http::Request &request, http::RequestBody &) {
        return self->guard(request, [&] { return self->albums(); });
    });
    router.get(QStringLiteral("/api/library/assets"), [self](const http::Request &request, http::RequestBody &) {
        return self->guard(request, [&] { return self->assets(request); });
    });
    router.getUnder(QStringLiteral("/api/library/thumb/"), [self](const http::Request &request, http::RequestBody &) {
        return self->guardId(request, [&](const Asset &asset) { return self->thumbnail(asset, request); });
    });
    router.getUnder(QStringLiteral("/api/library/original/"), [self](const http::Request &request, http::RequestBody &) {
        return self->guardId(request, [&](const Asset &asset) { return self->original(asset); });
    });
}

http::Response LibraryApi::guard(const http::Request &request, const Handler &handler) {
    // Before anything reaches the library: with sharing off it is not even asked
    // whether access was granted.
    if (!m_enabled())
        return http::Response::json(403, Json{{"error", "library sharing is off"}});
    try {
        PermissionState state = permission();
        // The exchange runs only when access is missing, and lets just one of several simultaneous
        // requests through to ask. The others go on with the state they read and get 403 while the
        // user is still deciding.
        if (!granted(state) && !m_asked.exchange(true)) {
            Log::i(kLibraryApiTag, QStringLiteral("a computer asked for the library; requesting photo access"));
            MediaLibrary *media = &m_media;
            // This wait falls under the call limit too: if no answer comes in time, the request
            // ends in 500 and `m_asked` stays set.
            state = call<PermissionState>([media] { return media->requestPermission(); });
        }
        if (!granted(state))
            return http::Response::json(403, Json{{"error", "photo access not granted"}});
        return handler();
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        Log::w(kLibraryApiTag, QStringLiteral("library %1 failed: %2").arg(printablePath(request.path.mid(1)), error));
        return http::Response::text(500, error);
    }
}

http::Response LibraryApi::guardId(const http::Request &request, const AssetHandler &handler) {
    // The lookup is done inside the guarded handler, so an id is not looked up before sharing and
    // access are checked.
    return guard(request, [&] {
        // The rest of the path was decoded once with the whole path; decoding it again
        // would turn an id holding "%25" into another one.
        const AssetPtr asset = lookUp(request.rest);
        if (!asset)
            return notFound(QStringLiteral("no such asset"));
        return handler(*asset);
    });
}

PermissionState LibraryApi::permission() {
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    return call<PermissionState>([library] { return library->permissionState(); });
}

AssetPtr LibraryApi::lookUp(const QString &id) {
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    // CallTimeout derives from std::exception, so its handler has to stand first, or a time-out
    // would pass for an unknown id.
    try {
        const AssetList found = call<AssetList>([library, id] { return library->assetsByIds({id}); });
        return found.isEmpty() ? nullptr : found.first();
    } catch (const CallTimeout &) {
        throw; // a library that does not answer is a failure, not an unknown id
    } catch (const std::exception &) {
        return nullptr;
    }
}

QList<Album> LibraryApi::listAlbums() {
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    const AssetFilter selection = filter();
    return call<QList<Album>>([library, selection] { return library->albums(MediaTypes::imagesAndVideos, selection, false); });
}

QString LibraryApi::titleOf(const Asset &asset) {
    if (!asset.title.isEmpty())
        return asset.title;
    // Costs one more library call per untitled asset, so a page of 1000 such items makes 1000 of
    // them, one after another.
    const AssetPtr found = lookUp(asset.id);
    return found ? found->title : QString();
}

http::Response LibraryApi::albums() {
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    QList<Album> listed = listAlbums();
    MediaLibrary::sortAlbums(listed);
    Json list = Json::array();
    for (const Album &album : listed) {
        // One call per album, each with its own time limit, so the whole reply may take longer
        // than one limit. Albums counted as empty are left out.
        const qint64 count = call<qint64>([library, album] { return library->assetCount(album); });
        if (count > 0)
            list.push_back(albumJson(album, count));
    }
    return http::Response::json(200, list);
}

http::Response LibraryApi::assets(const http::Request &request) {
    const std::optional<QString> albumId = request.queryValue(u"album");
    if (!albumId)
        return http::Response::text(400, QStringLiteral("missing album"));
    // Any page number goes to the library, which answers nothing for a negative one or
    // one whose offset does not fit in 64 bits.
    const qint64 page = integerOr(request.queryValue(u"page"), 0);
    // size=0 becomes 1 and size=5000 becomes 1000; absent or unreadable gives 200.
    const qint64 size = std::clamp<qint64>(integerOr(request.queryValue(u"size"), 200), 1, 1000);

    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    const QList<Album> listed = listAlbums();
    const auto album = std::find_if(listed.cbegin(), listed.cend(), [&](const Album &a) { return a.id == *albumId; });
    Json list = Json::array();
    // An unknown album id gives an empty list with status 200, not 404.
    if (album != listed.cend()) {
        const Album chosen = *album;
        const AssetList items = call<AssetList>([library, chosen, page, size] { return library->assetPage(chosen, page, size); });
        for (const AssetPtr &asset : items)
            list.push_back(assetJson(*asset, titleOf(*asset)));
    }
    return http::Response::json(200, list);
}

http::Response LibraryApi::thumbnail(const Asset &asset, const http::Request &request) {
    // Clamped as 64 bits before the cast, so a huge px cannot wrap: 10 gives 32, 5000000000 gives
    // 2048.
    const int px = int(std::clamp<qint64>(integerOr(request.queryValue(u"px"), 256), 32, 2048));
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    const QString id = asset.id;
    const std::optional<QByteArray> jpeg =
        call<std::optional<QByteArray>>([library, id, px] { return library->thumbnail(id, px, px, 80); });
    if (!jpeg)
        return notFound(QStringLiteral("no thumbnail"));
    http::Response answer;
    answer.contentType = "image/jpeg";
    answer.body = *jpeg;
    answer.headers.append({QByteArray("Cache-Control"), QByteArray("private, max-age=3600")});
    return answer;
}

http::Response LibraryApi::original(const Asset &asset) {
    std::shared_ptr<PhotoLibrary> library = m_media.libraryPtr();
    const QString id = asset.id;
    const std::optional<QString> path =
        call<std::optional<QString>>([library, id] { return library->originalFile(id); });
    if (!path)
        return notFound(QStringLiteral("original unavailable"));
    // The file is opened before anything is answered, so an unreadable one can still become a 404.
    // Size and type then come from the descriptor, and so describe the very file that will be sent
    // even if the path changes meanwhile.
    const int fd = ::open(QFile::encodeName(*path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A directory also opens with O_RDONLY, hence the S_ISREG test. The descriptor has no owner
    // yet, so it is closed here.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return notFound(QStringLiteral("original unavailable"));
    }
    QString title = titleOf(asset);
    if (title.isEmpty())
        title = QFileInfo(*path).fileName();
    http::Response answer;
    answer.contentType = mimeTypeForName(*path).toUtf8();
    answer.file = std::make_shared<http::FileSource>(fd, qint64(st.st_size));
    answer.headers.append({QByteArray("Content-Disposition"), "attachment; filename=\"" + dispositionName(title) + '"'});
    return answer;
}

} // namespace mv::server
