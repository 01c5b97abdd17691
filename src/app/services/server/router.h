#pragma once

#include "app/services/server/http_message.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace mv::http {

// Answers one request. Handlers run on the server's threads, several at once.
using Handler = std::function<Response(const Request &, RequestBody &)>;
// Answers a request from its line and headers alone where it can (a refusal, a
// conflict); none when the route needs the body. A request that announces its body
// with "Expect: 100-continue" gets this answer instead of the go-ahead.
using EarlyCheck = std::function<std::optional<Response>(const Request &)>;

// The route table: routes are tried in the order they were added and the first
// whose method and path match answers.
class Router {
public:
    struct Route {
        QByteArray method;
        QString path;
        bool prefix = false; // matches every path under `path`
        Handler handle;
        EarlyCheck early;
    };

    // GET routes answer HEAD as well.
    void get(const QString &path, Handler handler);
    // Every GET path that begins with `prefix`; the rest of the path goes to the
    // handler as Request::rest.
    void getUnder(const QString &prefix, Handler handler);
    void post(const QString &path, Handler handler, EarlyCheck early = {});

    // The route for `request`, with Request::rest filled in; none when no route matches.
    const Route *match(const Request &request, QString *rest) const;

private:
    std::vector<Route> m_routes;
};

// The answer to a request no route takes.
Response routeNotFound();

} // namespace mv::http
