#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

// What the cloud destinations read of a local file, always on a worker thread: a
// piece to send, and the digests their services compare copies with.
namespace mv {

// `length` bytes of `file` from `offset` on. FileSystemError when the file cannot be
// read or holds fewer bytes (it changed since its size was taken).
QCoro::Task<QByteArray> readFileRange(QString file, qint64 offset, qint64 length);

enum class FileDigest { sha256, md5 };

// The lowercase hex digest of a whole local file, read on a worker thread.
// FileSystemError when the file cannot be read.
QCoro::Task<QString> fileDigestHex(QString file, FileDigest digest);

// Dropbox's content hash of a local file: the SHA-256 of the concatenated SHA-256
// digests of its 4 MiB blocks, as lowercase hex; an empty file hashes no block.
// Read on a worker thread; FileSystemError when the file cannot be read.
QCoro::Task<QString> dropboxContentHash(QString file);

} // namespace mv
