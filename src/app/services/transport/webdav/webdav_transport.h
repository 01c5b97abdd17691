#pragma once

#include "app/services/transport/http/http_types.h"
#include "app/services/transport/transport.h"

#include <QSet>
#include <QUrl>

#include <memory>

namespace mv {

class WebdavClient;

// The destination kind "webdav": files go into a folder of a WebDAV server, each
// under a partial of its upload that is then moved to its name with "Overwrite: F"
// (see remote_partial.h); copies are read back to be checked, the free space comes
// from the quota property, and an interrupted upload is finished by appending to
// its partial (the "sabredav-partialupdate" extension) where the server offers it.
// Resume token: "webdav:<partial>"; the position is the partial's size.
class WebdavTransport : public DirectoryTransport {
public:
    // `extraCaCertificates`: trusted beside the system's authorities (tests only).
    explicit WebdavTransport(TransferTarget target, QList<QSslCertificate> extraCaCertificates = {});
    ~WebdavTransport() override;

    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<std::optional<qint64>> freeSpace() override;
    // Deletes the partial the token names.
    QCoro::Task<> abandon(QString resumeToken) override;
    QCoro::Task<> close() override;
    QCoro::Task<Result<void>> ensureDirectory(QString dir) override;

    // The server address from the destination's host, scheme and port; no trailing "/".
    static QString baseUrl(const TransferTarget &target);
    // `path` under the destination's base folder, as an absolute path on the server.
    static QString joinedPath(const QString &basePath, const QString &path);

    struct Session;

private:
    HttpClientOptions clientOptions() const;
    static std::optional<QUrl> usableUrl(const TransferTarget &target, QString *why);

    QList<QSslCertificate> m_extraCa;
    std::shared_ptr<Session> m_session;
};

} // namespace mv
