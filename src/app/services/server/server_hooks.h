#pragma once

namespace mv {
class MediaLibrary;
class ReceiveServer;
} // namespace mv

namespace mv::server {

// Gives the receive server its page at GET / and, at every start, a new library
// interface over `media` that answers while library sharing is on.
void installServerHooks(ReceiveServer &server, MediaLibrary &media);

} // namespace mv::server
