#pragma once

#include "app/services/server/router.h"

#include "photolib/photo_library.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace mv {
class MediaLibrary;
}

namespace mv::server {

// Another instance's read-only view of this computer's photo library, through the
// receive server: the albums, an album's items page by page, thumbnails and
// originals. It answers only while library sharing is on and photo access is
// granted; the user is asked for access at most once per instance, and the receive
// server makes a new one at every start.
//
// Routes run on the server's threads. Each library call is started on the library's
// own (the event loop's) thread and its answer handed back; a call that gets no
// answer within the limit fails the request with 500.
class LibraryApi : public std::enable_shared_from_this<LibraryApi> {
public:
    static constexpr std::chrono::milliseconds kCallLimit{std::chrono::seconds(60)};

    // `enabled` is asked at every request: whether library sharing is on.
    LibraryApi(MediaLibrary &media, std::function<bool()> enabled, std::chrono::milliseconds callLimit = kCallLimit);

    // Adds GET /api/library/albums, /api/library/assets, /api/library/thumb/<id> and
    // /api/library/original/<id>, in this order.
    void mount(http::Router &router);

    // The selection and order of every read: images and videos with their titles,
    // sides up to 100000 pixels, up to a day long, newest first.
    static photolib::AssetFilter filter();

private:
    using Handler = std::function<http::Response()>;
    using AssetHandler = std::function<http::Response(const photolib::Asset &)>;

    http::Response guard(const http::Request &request, const Handler &handler);
    http::Response guardId(const http::Request &request, const AssetHandler &handler);

    http::Response albums();
    http::Response assets(const http::Request &request);
    http::Response thumbnail(const photolib::Asset &asset, const http::Request &request);
    http::Response original(const photolib::Asset &asset);

    photolib::PermissionState permission();
    photolib::AssetPtr lookUp(const QString &id);
    QList<photolib::Album> listAlbums();
    QString titleOf(const photolib::Asset &asset);

    template <typename T, typename Start> T call(Start start);

    MediaLibrary &m_media;
    std::function<bool()> m_enabled;
    std::chrono::milliseconds m_callLimit;
    std::atomic<bool> m_asked{false};
};

} // namespace mv::server
