#pragma once

#include "app/services/transport/transport.h"

#include <QUrl>

#include <memory>

namespace mv {

class HttpClient;
class ServiceWaits;

// The destination kinds "peer" and "computer": another device running Murnavelle,
// reached over its HTTP receive API (plain HTTP, optional Basic credentials).
// Uploads are resumable under an upload id that the resume token carries; copies
// are checked by the BLAKE3 digest the receiver computes.
class PeerTransport : public Transport {
public:
    explicit PeerTransport(TransferTarget target);
    ~PeerTransport() override;

    // Makes the client; sends nothing.
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    // Ok carries the path the receiver stored the file under, relative to its inbox.
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    // Cancels the requests in flight; their uploads end as "Send failed: …".
    QCoro::Task<> close() override;

    // http://<host>:<port>, port 5580 when the destination's is 0.
    static QUrl baseAddress(const TransferTarget &target);
    // `path` under the destination's base folder as the receiver sees it, relative
    // to its inbox ("Inbox/2024/a.jpg").
    static QString remotePath(const QString &basePath, const QString &path);

    static constexpr int kDefaultPort = 5580;

private:
    std::shared_ptr<HttpClient> m_client;
    std::shared_ptr<ServiceWaits> m_waits; // for a receiver busy checking files
};

} // namespace mv
