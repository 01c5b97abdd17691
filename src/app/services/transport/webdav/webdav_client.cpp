/*
 * Carries out file operations on a WebDAV server: each one builds a URL under the base, sends its
 * HTTP method and throws on a status it does not accept. Listing and reading properties both go
 * through propfind, which hands the XML to parseMultistatus. The calls share m_authenticated:
 * propfind, makeCollection, move, remove and the probe in put may set it through saw(), and put
 * reads it to decide whether to probe before it sends a file.
 */
#include "app/services/transport/webdav/webdav_client.h"

#include "app/core/errors.h"
#include "app/services/transport/http/url_text.h"

#include <cerrno>

namespace mv {
namespace {

const QByteArray kPropfind = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                             "<d:propfind xmlns:d=\"DAV:\"><d:prop>"
                             "<d:resourcetype/><d:getcontentlength/>"
                             "</d:prop></d:propfind>";

// "/a//" becomes "/a", while "/" stays as it is, so the root never turns into an empty path.
QString withoutTrailingSlashes(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Built outside the coroutines: GCC 12 mishandles braced lists inside them.
HttpHeaders propfindHeaders(const QByteArray &depth) {
    // Depth "0" asks about the resource alone, "1" about its direct members as well.
    return {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
}

// The user name and password are taken out of the Destination URL, so they do not travel in a
// plain header. Overwrite "F" makes the server refuse a taken name with 412, which move() looks
// for.
HttpHeaders moveHeaders(const QUrl &destination, bool overwrite) {
    return {{"Destination", destination.adjusted(QUrl::RemoveUserInfo).toEncoded()},
            {"Overwrite", overwrite ? QByteArray("T") : QByteArray("F")}};
}

} // namespace

// Members are initialized in the order the class declares them, and m_hasCredentials has to be set
// before `options` is moved into m_http.
WebdavClient::WebdavClient(QUrl baseUrl, HttpClientOptions options)
    : m_baseUrl(std::move(baseUrl)), m_hasCredentials(!options.username.isEmpty()), m_http(std::move(options)) {}

// Any status but 401 counts, 404 included: the server got as far as judging the request itself.
void WebdavClient::saw(const HttpResponse &response) {
    if (response.status != 401)
        m_authenticated = true;
}

QUrl WebdavClient::urlFor(const QString &path) const { return appendPath(m_baseUrl, path); }

// Does not call saw(), because an OPTIONS answer may come without the server having asked for
// credentials.
QCoro::Task<> WebdavClient::ping() {
    const QUrl url = urlFor(QStringLiteral("/"));
    QCoro::Task<HttpResponse> sending = m_http.send("OPTIONS", url);
    const HttpResponse response = co_await sending;
    if (response.status != 200)
        throw httpStatusError(response, url);
}

QCoro::Task<std::vector<DavResource>> WebdavClient::propfind(QString path, QByteArray depth) {
    const QUrl url = urlFor(path);
    QCoro::Task<HttpResponse> sending =
        m_http.send("PROPFIND", url, propfindHeaders(depth), HttpBody::bytes(kPropfind));
    const HttpResponse response = co_await sending;
    saw(response);
    // Only 207 carries a multistatus body, so another success status is an error here as well.
    if (response.status != 207)
        throw httpStatusError(response, url);
    std::vector<DavResource> resources = parseMultistatus(response.body);
    co_return resources;
}

QCoro::Task<std::vector<DavResource>> WebdavClient::list(QString path) {
    // A depth "1" answer lists the folder itself among its members, and it is recognized by its
    // path. With `self` as "/dav/photos", the entry "/dav/photos/" is dropped and
    // "/dav/photos/a.jpg" stays. Both sides are percent-decoded and trimmed, so a different
    // spelling of the same path still matches.
    const QString self = withoutTrailingSlashes(urlFor(path).path(QUrl::FullyDecoded));
    QCoro::Task<std::vector<DavResource>> asking = propfind(path, "1");
    std::vector<DavResource> resources = co_await asking;
    std::vector<DavResource> entries;
    for (DavResource &resource : resources) {
        if (withoutTrailingSlashes(resource.path) != self)
            entries.push_back(std::move(resource));
    }
    co_return entries;
}

QCoro::Task<DavResource> WebdavClient::properties(QString path) {
    const QUrl url = urlFor(path);
    QCoro::Task<std::vector<DavResource>> asking = propfind(path, "0");
    std::vector<DavResource> resources = co_await asking;
    // A well-formed multistatus may hold no response at all, and front() on an empty vector is
    // undefined.
    if (resources.empty())
        throw FormatError(QStringLiteral("the server listed nothing for %1").arg(cleanUrl(url)), QString());
    DavResource first = std::move(resources.front());
    co_return first;
}

QCoro::Task<> WebdavClient::makeCollection(QString path) {
    // The trailing "/" names a collection; some servers redirect without it.
    const QUrl url = urlFor(withoutTrailingSlashes(path) + QLatin1Char('/'));
    QCoro::Task<HttpResponse> sending = m_http.send("MKCOL", url);
    const HttpResponse response = co_await sending;
    saw(response);
    // 201 means the folder was made; 405 is the standard answer where something already exists at
    // the URL.
    if (response.status == 201 || response.status == 405)
        co_return;
    // Other refusals may still concern a folder that is there, so the server is asked about it. If
    // it is a folder, the call succeeds; if not, or if asking fails, the MKCOL answer is what gets
    // thrown.
    bool isCollection = false;
    try {
        QCoro::Task<DavResource> asking = properties(path);
        const DavResource existing = co_await asking;
        isCollection = existing.isCollection;
    } catch (const std::exception &) {
        // The MKCOL answer says more than this one.
    }
    if (!isCollection)
        throw httpStatusError(response, url);
}

QCoro::Task<> WebdavClient::put(QString path, QString file, qint64 size, QString contentType,
                                ProgressCallback onProgress) {
    const QUrl url = urlFor(path);
    // Lets a small request meet the 401 challenge before the file's body is sent. The probe's
    // status is not judged: 404 is normal for a new file and marks the client as authenticated.
    // After a 401 the PUT is still sent and reports its own error.
    if (m_hasCredentials && !m_authenticated) {
        // PROPFIND, which every server guards (some let OPTIONS through unasked).
        QCoro::Task<HttpResponse> probing =
            m_http.send("PROPFIND", url, propfindHeaders("0"), HttpBody::bytes(kPropfind));
        const HttpResponse probe = co_await probing;
        saw(probe);
    }
    HttpRequestOptions options;
    options.onUploadProgress = std::move(onProgress);
    QCoro::Task<HttpResponse> sending =
        m_http.send("PUT", url, contentTypeHeader(contentType), HttpBody::fileRange(file, 0, size), std::move(options));
    const HttpResponse response = co_await sending;
    if (!response.isSuccess())
        throw httpStatusError(response, url);
}

QCoro::Task<> WebdavClient::move(QString from, QString to, bool overwrite) {
    const QUrl url = urlFor(from);
    const QUrl destination = urlFor(to);
    QCoro::Task<HttpResponse> sending = m_http.send("MOVE", url, moveHeaders(destination, overwrite));
    const HttpResponse response = co_await sending;
    saw(response);
    // Callers can tell a taken name from other failures by EEXIST. With `overwrite` set, a 412 has
    // another cause and is thrown as a plain status error below.
    if (!overwrite && response.status == 412)
        throw FileSystemError(QStringLiteral("The name is taken"), destination.path(QUrl::FullyDecoded), EEXIST);
    if (!response.isSuccess())
        throw httpStatusError(response, url);
}

QCoro::Task<> WebdavClient::remove(QString path) {
    const QUrl url = urlFor(path);
    QCoro::Task<HttpResponse> sending = m_http.send("DELETE", url);
    const HttpResponse response = co_await sending;
    saw(response);
    // A resource that is already gone counts as removed, so a removal can be repeated.
    if (!response.isSuccess() && response.status != 404)
        throw httpStatusError(response, url);
}

QCoro::Task<> WebdavClient::get(QString path, QString file) {
    const QUrl url = urlFor(path);
    QCoro::Task<HttpResponse> fetching = m_http.download("GET", url, {}, std::move(file));
    // The status is looked at only after the transfer has ended, so the caller should use `file`
    // only when this returns without an error.
    const HttpResponse response = co_await fetching;
    if (!response.isSuccess())
        throw httpStatusError(response, url);
}

} // namespace mv
