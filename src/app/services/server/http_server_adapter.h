#pragma once

#include "app/services/server/http_message.h"

#include <QString>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace mv::server {

// The port could not be bound; what() is the system's text ("Address already in use").
class BindError : public std::runtime_error {
public:
    BindError(const std::string &text, int osCode) : std::runtime_error(text), m_osCode(osCode) {}
    int osCode() const { return m_osCode; }

private:
    int m_osCode;
};

// The limits that keep one client, or many, from holding the server.
struct ServerLimits {
    unsigned connections = 1024;         // at once, lowered to fit the process's descriptors
    unsigned connectionsPerAddress = 256; // from one client address
    // Request bodies taken up at once (each holds files open besides its connection),
    // lowered with the connections; and of those, from one client address.
    unsigned uploads = 256;
    unsigned uploadsPerAddress = 32;
    unsigned idleSeconds = 30;           // a connection that sends nothing for this long is closed
    // From accept (or the end of the previous request) to the end of the header block,
    // however steadily the bytes trickle in.
    std::chrono::milliseconds headerDeadline = std::chrono::seconds(10);
    // A body must arrive at this many bytes a second, counted over each window in
    // which the server itself is not the one waiting.
    std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(10);
    qint64 minBodyBytesPerSecond = 512;
    // Request line and headers must fit in this (beyond it: 431); bodies stream through it.
    size_t connectionMemory = 64 * 1024;
    int workers = 8; // threads for the work that waits for the disk
};

// The HTTP server itself: libmicrohttpd behind our request and answer values. Only
// this class sees the library.
//
// One event thread holds every connection, so an idle or slow client costs no
// thread. A request is answered on that thread when the service says it answers
// from memory; everything else (disk, hashing, calls into the event loop) runs on a
// small pool of workers while its connection waits aside, so neither a slow disk
// nor a slow client holds up the others. Bodies go to the service's receiver piece
// by piece as they arrive, never whole. An answer known before the body (a refusal)
// goes out at once to a sender that waits with "Expect: 100-continue"; otherwise the
// body is read and dropped for a few seconds first, and the connection closed when
// it goes on longer; a refusal for want of credentials goes out at once and the
// connection is closed, so a client without them costs nothing past its headers.
// A connection whose header block or body comes too slowly is closed; when every
// slot is taken, a new connection closes the oldest one still waiting for its
// header block, else the one whose body comes slowest, instead of being turned
// away. Bodies in flight are bounded in all and per client address; a body beyond
// the address's share is refused with 503, and one beyond the whole closes the
// slowest body. The limits are fitted to the descriptors the process may open
// (the soft limit raised to the hard one first), leaving a reserve that no client
// can take for the program's own files, threads and pipes. Text answers are
// gzipped for clients that take it (those from the workers on the worker, or
// already by their route); answers with a file body are streamed and honour one
// byte range.
class HttpServerAdapter {
public:
    explicit HttpServerAdapter(std::shared_ptr<const http::Service> service, ServerLimits limits = {});
    // Stops and waits for every connection to end.
    ~HttpServerAdapter();
    HttpServerAdapter(const HttpServerAdapter &) = delete;
    HttpServerAdapter &operator=(const HttpServerAdapter &) = delete;

    // Binds `address` at `port` (0: any free port) and serves from threads of its
    // own. Answers the port bound. Throws BindError.
    int listen(const QString &address, int port);
    // Stops taking connections and cuts off bodies and files in transfer. Returns at once.
    void stop();
    // Waits until the listener and every connection have ended (after stop). Blocks:
    // call it off the event loop, whose work a request may be waiting for.
    void join();

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace mv::server
