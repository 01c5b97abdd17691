/*
 * Keeps the routes in a list and searches it from the front for each request. A prefix route hides
 * later routes beneath it that have the same method, so the more specific path has to be added
 * first.
 */
#include "app/services/server/router.h"

namespace mv::http {

void Router::get(const QString &path, Handler handler, Runs runs) {
    m_routes.push_back(Route{"GET", path, false, std::move(handler), {}, runs});
}

void Router::getUnder(const QString &prefix, Handler handler) {
    m_routes.push_back(Route{"GET", prefix, true, std::move(handler), {}, Runs::onWorkers});
}

void Router::post(const QString &path, BodyHandler handler) {
    m_routes.push_back(Route{"POST", path, false, {}, std::move(handler), Runs::onWorkers});
}

// The pointer returned leads into m_routes. Adding a route may move the elements, so the table
// must be complete before requests are matched. Without a match `rest` is left untouched.
const Router::Route *Router::match(const Request &request, QString *rest) const {
    const QByteArray method = request.isHead() ? QByteArray("GET") : request.method;
    for (const Route &route : m_routes) {
        if (route.method != method)
            continue;
        if (route.prefix ? request.path.startsWith(route.path) : request.path == route.path) {
            // With the prefix "/a/" and the path "/a/b/c" the rest is "b/c".
            if (rest)
                *rest = route.prefix ? request.path.mid(route.path.size()) : QString();
            return &route;
        }
    }
    return nullptr;
}

Response routeNotFound() { return Response::text(404, QStringLiteral("Route not found")); }

} // namespace mv::http
