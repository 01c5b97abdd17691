#pragma once

#include "app/services/server/http_message.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace mv::http {

// Answers one request without a body. Handlers run on the server's threads, several at once.
using Handler = std::function<Response(const Request &, RequestBody &)>;
// Answers a request that carries a body, or takes up its body: refusals (a bad
// query, a conflict) come before any byte of the body is read.
using BodyHandler = std::function<Opening(const Request &)>;

// Where a handler may run. Most wait for the disk or another thread and run on the
// server's workers; those that answer from memory alone run at once, so they answer
// even while every worker waits for a slow disk.
enum class Runs { onWorkers, atOnce };

// The route table: routes are tried in the order they were added and the first
// whose method and path match answers.
class Router {
public:
    struct Route {
        QByteArray method;
        QString path;
        bool prefix = false; // matches every path under `path`
        Handler handle;
        BodyHandler receive; // set for the routes that take a body
        Runs runs = Runs::onWorkers;
    };

    // GET routes answer HEAD as well.
    void get(const QString &path, Handler handler, Runs runs = Runs::onWorkers);
    // Every GET path that begins with `prefix`; the rest of the path goes to the
    // handler as Request::rest.
    void getUnder(const QString &prefix, Handler handler);
    void post(const QString &path, BodyHandler handler);

    // The route for `request`, with Request::rest filled in; none when no route matches.
    const Route *match(const Request &request, QString *rest) const;

private:
    std::vector<Route> m_routes;
};

// The answer to a request no route takes.
Response routeNotFound();

} // namespace mv::http
