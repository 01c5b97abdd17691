#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class QThreadPool;

namespace mv::s3 {

// Lower-case hex SHA-256 and MD5 (OpenSSL's EVP).
QByteArray sha256Hex(QByteArrayView data);
QByteArray md5Hex(QByteArrayView data);

// The same over `length` bytes of a file from `offset` on, or over the whole file.
// Blocking: call them on a worker thread. A file that cannot be read, or that ends
// before the range does, throws FileSystemError.
QByteArray fileRangeSha256Hex(const QString &path, qint64 offset, qint64 length);
QByteArray fileMd5Hex(const QString &path);

// The ETag S3 gives an object uploaded in parts of `partSize` bytes: the MD5 of the
// parts' MD5s one after the other, "-" and the number of parts. Blocking.
QString multipartEtag(const QString &file, qint64 partSize);

// Workers for the digests of bodies and of local copies: CPU-bound, one per core.
QThreadPool &digestPool();

} // namespace mv::s3
