#pragma once

#include "app/services/transport/transport.h"
#include "clock/clock.h"

#include <QList>
#include <QSslCertificate>

#include <memory>

namespace mv {

class S3Client;

// How an S3Transport sends; buildTransport takes the defaults.
struct S3Options {
    // Files of this size or larger go up in parts.
    qint64 multipartThreshold = 64LL << 20;
    // The smallest part; `partSizeFor` grows it for very large files.
    qint64 partSize = 16LL << 20;
    // Parts in flight at once within one upload.
    int parallelParts = 4;
    // Signing time (tests pass a fake).
    const Clock *clock = nullptr;
    // Trusted beside the system's authorities (tests only).
    QList<QSslCertificate> extraCaCertificates;
};

// The destination kind "s3": objects in a bucket of AWS S3 or an S3-compatible
// service. Small files go up in one PUT, large ones as a multipart upload whose
// finished parts the resume token keeps. Copies are checked by their ETag (the MD5
// of the file, or of its parts) and the BLAKE3 digest stored with them.
class S3Transport : public Transport {
public:
    explicit S3Transport(TransferTarget target, S3Options options = {});
    ~S3Transport() override;

    // Makes the client; sends nothing.
    QCoro::Task<Result<void>> connect() override;
    QCoro::Task<Result<QString>> test() override;
    QCoro::Task<bool> exists(QString path) override;
    // Ok carries "<bucket>/<key>".
    QCoro::Task<Result<QString>> upload(UploadRequest request, ProgressCallback onProgress) override;
    QCoro::Task<std::optional<VerifyResult>> verify(QString path, QString remote, VerifyInput input) override;
    QCoro::Task<> abandon(QString resumeToken) override;
    // Cuts every request in flight; a multipart upload so cut answers Err, its
    // finished parts in its last token.
    QCoro::Task<> close() override;

    // The part size for a file: 16 MiB (or `smallest`), grown in steps of itself
    // until 10,000 parts cover the file.
    static qint64 partSizeFor(qint64 size, qint64 smallest = 16LL << 20);
    // The object key of a relative path: the base path without its outer "/", a "/"
    // and the path without its leading "/".
    static QString objectKey(const QString &basePath, const QString &path);
    // A write-only access policy for `bucket` ("<bucket>" when empty), as the
    // destination editor offers to copy it.
    static QString iamPolicy(const QString &bucket);

private:
    S3Options m_options;
    std::shared_ptr<S3Client> m_client;
};

} // namespace mv
