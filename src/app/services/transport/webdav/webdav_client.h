#pragma once

#include "app/services/transport/http/http_client.h"
#include "app/services/transport/webdav/multistatus.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

namespace mv {

// The WebDAV operations a destination needs, on one HttpClient. Paths are absolute
// on the server ("/Photos/2024"), appended to the base URL with every segment
// percent-encoded. The client answers Basic and Digest challenges itself with the
// options' credentials. Every operation throws HttpError (an unusable status
// included), FormatError for an unreadable answer, FileSystemError for local files.
class WebdavClient {
public:
    WebdavClient(QUrl baseUrl, HttpClientOptions options);

    HttpClient &http() { return m_http; }
    const QUrl &baseUrl() const { return m_baseUrl; }
    QUrl urlFor(const QString &path) const;

    // OPTIONS on the root of the base URL; anything but 200 fails.
    QCoro::Task<> ping();
    // The entries of the folder at `path` (depth 1), without the folder itself.
    QCoro::Task<std::vector<DavResource>> list(QString path);
    // The properties of `path` itself (depth 0).
    QCoro::Task<DavResource> properties(QString path);
    // Makes the one folder `path` (its parent must exist). A folder that is there
    // already counts as made: 201 or 405, or else a PROPFIND must show a collection.
    QCoro::Task<> makeCollection(QString path);
    // Writes `size` bytes of the local `file` to `path`, streamed. Until the server
    // has taken the credentials once, a bodiless PROPFIND goes first: a server that
    // refuses an unauthenticated PUT answers 401 at once and may close the connection
    // while the body is still going out, so the challenge must come before the body.
    QCoro::Task<> put(QString path, QString file, qint64 size, QString contentType, ProgressCallback onProgress);
    // Moves the file `from` to `to`. Without `overwrite` ("Overwrite: F") a resource
    // at `to` fails it with the file-system error EEXIST (412 Precondition Failed).
    QCoro::Task<> move(QString from, QString to, bool overwrite);
    // Deletes `path`; one that is gone already counts as deleted.
    QCoro::Task<> remove(QString path);
    // Reads `path` into the local `file`.
    QCoro::Task<> get(QString path, QString file);

    // Ends every request in flight and refuses new ones.
    void close() { m_http.close(); }

private:
    QCoro::Task<std::vector<DavResource>> propfind(QString path, QByteArray depth);
    // Notes whether the server took our credentials (any answer but 401).
    void saw(const HttpResponse &response);

    QUrl m_baseUrl;
    bool m_hasCredentials; // before m_http, which takes the options
    bool m_authenticated = false;
    HttpClient m_http;
};

} // namespace mv
