#pragma once

#include "app/data/models/json.h"
#include "app/services/transport/http/http_types.h"
#include "app/services/transport/transport.h"

#include <QUrl>

#include <memory>

namespace mv {

class HttpClient;

// The destination kind "dropbox": files go into a folder of a Dropbox account with
// the access token the user entered. Up to 140 MiB in one request, larger files in
// 8 MiB pieces of an upload session; copies are compared with Dropbox's content
// hash of the local file. Nothing resumes: a failed upload starts again.
class DropboxTransport : public Transport {
public:
    // The service's two hosts; only tests pass others.
    static QUrl defaultRpcBase();
    static QUrl defaultContentBase();

    explicit DropboxTransport(TransferTarget target, QUrl rpcBase = defaultRpcBase(),
                              QUrl contentBase = defaultContentBase());
    ~DropboxTransport() override;

    // Makes the client; sends nothing.
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    // Ok carries the Dropbox path the file was stored under.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    // Cuts the requests in flight.
    QCoro::Task<> close() override;

    // "/<base>/<path>" with the base's outer "/" and the path's leading ones dropped;
    // "/<path>" for an empty base.
    static QString dropboxPath(const QString &basePath, const QString &path);
    // The value of the Dropbox-API-Arg header: compact JSON, everything from 0x7F up
    // written as \uXXXX, since a header carries ASCII only.
    static QByteArray apiArg(const Json &arguments);

    // Larger files go up through an upload session.
    static constexpr qint64 kSingleUploadLimit = 146'800'640;
    static constexpr qint64 kPieceSize = 8 * 1024 * 1024;

private:
    QUrl m_rpcBase;
    QUrl m_contentBase;
    std::shared_ptr<HttpClient> m_client;
};

} // namespace mv
