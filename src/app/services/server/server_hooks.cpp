/*
 * Connects the receive server to its web page and library interface through two callbacks. The
 * mount callback holds `media` by reference, so the library must outlive its use.
 */
#include "app/services/server/server_hooks.h"

#include "app/services/server/library_api.h"
#include "app/services/server/receive_server.h"
#include "app/services/server/web_ui.h"

namespace mv::server {

void installServerHooks(ReceiveServer &server, MediaLibrary &media) {
    server.setPageBuilder(&webPage);
    server.setRouteMount([&media](http::Router &router, std::function<bool()> libraryShared) {
        std::make_shared<LibraryApi>(media, std::move(libraryShared))->mount(router);
    });
}

} // namespace mv::server
