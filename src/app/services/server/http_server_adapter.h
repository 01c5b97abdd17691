#pragma once

#include "app/services/server/http_message.h"

#include <QString>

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

// The HTTP server itself: cpp-httplib behind our request and answer values. Only
// this class sees the library.
//
// Each request goes to the service on one of the server's threads. Bodies are
// streamed to the service and never held whole; a body the service does not read
// (an early refusal) is read and dropped for a few seconds so the sender sees the
// answer, and the connection is closed when it goes on longer. A request that asks
// "Expect: 100-continue" gets the service's early answer instead of the go-ahead
// when there is one. Answers with a file body are streamed and honour Range.
class HttpServerAdapter {
public:
    explicit HttpServerAdapter(std::shared_ptr<const http::Service> service);
    // Stops and waits for every connection to end.
    ~HttpServerAdapter();
    HttpServerAdapter(const HttpServerAdapter &) = delete;
    HttpServerAdapter &operator=(const HttpServerAdapter &) = delete;

    // Binds `address` at `port` (0: any free port) and serves from threads of its
    // own. Answers the port bound. Throws BindError.
    int listen(const QString &address, int port);
    // Closes the listener and cuts off bodies and files in transfer. Returns at once.
    void stop();
    // Waits until the listener and every connection have ended (after stop). Blocks:
    // call it off the event loop, whose work a request may be waiting for.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace mv::server
