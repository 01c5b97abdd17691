#pragma once

#include "app/data/models/json.h"
#include "app/services/transport/http/http_types.h"
#include "app/services/transport/transport.h"
#include "clock/clock.h"

#include <QUrl>

#include <memory>

namespace mv {

class HttpClient;
class ServiceWaits;

// What tests change of a DropboxTransport; buildTransport takes the defaults.
struct DropboxOptions {
    // Times the waits a rate limit asks for (none: the system's clock).
    Clock *clock = nullptr;
    // Files larger than this go up through an upload session, in pieces of `pieceSize`.
    qint64 singleUploadLimit = 146'800'640;
    qint64 pieceSize = 8 * 1024 * 1024;
};

// The destination kind "dropbox": files go into a folder of a Dropbox account with
// the access token the user entered. Up to 140 MiB in one request, larger files in
// 8 MiB pieces of an upload session; copies are compared with Dropbox's content
// hash of the local file. Nothing resumes: a failed upload starts again. A call the
// service rate-limits (429) waits as it asks, a bounded number of times.
class DropboxTransport : public Transport {
public:
    // The service's two hosts; only tests pass others.
    static QUrl defaultRpcBase();
    static QUrl defaultContentBase();

    explicit DropboxTransport(TransferTarget target, QUrl rpcBase = defaultRpcBase(),
                              QUrl contentBase = defaultContentBase(), DropboxOptions options = {});
    ~DropboxTransport() override;

    // Makes the client; sends nothing.
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    // Ok carries the Dropbox path the file was stored under.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    // Cuts the requests in flight and the waits in progress.
    QCoro::Task<> close() override;

    // "/<base>/<path>" with the base's outer "/" and the path's leading ones dropped;
    // "/<path>" for an empty base.
    static QString dropboxPath(const QString &basePath, const QString &path);
    // The value of the Dropbox-API-Arg header: compact JSON, everything from 0x7F up
    // written as \uXXXX, since a header carries ASCII only.
    static QByteArray apiArg(const Json &arguments);

    // The service's own limits.
    static constexpr qint64 kSingleUploadLimit = DropboxOptions{}.singleUploadLimit;
    static constexpr qint64 kPieceSize = DropboxOptions{}.pieceSize;

private:
    QUrl m_rpcBase;
    QUrl m_contentBase;
    DropboxOptions m_options;
    // Made by connect, dropped by close.
    std::shared_ptr<HttpClient> m_client;
    std::shared_ptr<ServiceWaits> m_waits;
};

} // namespace mv
