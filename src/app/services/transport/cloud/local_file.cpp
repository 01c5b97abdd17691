/*
 * Reads pieces of local files and computes their digests with blocking system calls and OpenSSL,
 * moved off the calling thread by three coroutines. Each call opens the file afresh and closes it
 * when done, so calls share no file position or digest state. The blocking helpers report failures
 * by throwing.
 */
#include "app/services/transport/cloud/local_file.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"
#include "app/core/unique_fd.h"

#include <QFile>
#include <QThreadPool>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace mv {
namespace {

// For wholeFileDigest this is only the read size, but for blockListHash it is part of the result:
// another value would give a different hash.
constexpr qint64 kBlock = 4 * 1024 * 1024;

struct MdContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

const EVP_MD *algorithm(FileDigest digest) { return digest == FileDigest::sha256 ? EVP_sha256() : EVP_md5(); }

// One running digest: add() any number of times, then finish() once. A new digest needs a new
// object, since nothing resets the context.
class Hasher {
public:
    explicit Hasher(const EVP_MD *md) : m_context(EVP_MD_CTX_new()) {
        if (!m_context || EVP_DigestInit_ex(m_context.get(), md, nullptr) != 1)
            throw std::runtime_error("the digest could not be set up");
    }
    void add(const char *data, qint64 size) {
        if (size > 0 && EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(size)) != 1)
            throw std::runtime_error("the digest failed");
    }
    QByteArray finish() {
        // Large enough for any OpenSSL digest; `length` tells how much was filled, 32 bytes for
        // SHA-256 and 16 for MD5. The result is raw bytes, and callers turn it into hex.
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context.get(), out, &length) != 1)
            throw std::runtime_error("the digest failed");
        return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(length));
    }

private:
    MdContext m_context;
};

const QString kCannotRead = QStringLiteral("Could not read the file");

UniqueFd openForReading(const QString &file) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs the app starts.
    UniqueFd fd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw FileSystemError(kCannotRead, file, errno);
    return fd;
}

// Fills `block` from the file's current position; answers the bytes read, fewer
// than the block only at the end of the file.
qint64 readBlock(int fd, QByteArray &block, const QString &file) {
    qint64 filled = 0;
    while (filled < block.size()) {
        // read() may return less than asked before the end of the file, so the loop goes on until
        // the block is full or a read gives 0. blockListHash depends on this, as a short read
        // would otherwise shift its block borders.
        const ssize_t n = ::read(fd, block.data() + filled, static_cast<size_t>(block.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileSystemError(kCannotRead, file, errno);
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

QString wholeFileDigest(const QString &file, FileDigest digest) {
    const UniqueFd fd = openForReading(file);
    Hasher hasher(algorithm(digest));
    QByteArray block(kBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = readBlock(fd.get(), block, file);
        hasher.add(block.constData(), n);
        // A short block means the end. A file of exactly 8 MiB takes two full blocks and a third
        // read of 0 bytes, which add() ignores.
        if (n < block.size())
            break;
    }
    return QString::fromLatin1(hasher.finish().toHex());
}

// A 10 MiB file is read as blocks of 4, 4 and 2 MiB, so `overall` hashes three digests of 32
// bytes, 96 bytes in total.
QString blockListHash(const QString &file) {
    const UniqueFd fd = openForReading(file);
    Hasher overall(EVP_sha256());
    QByteArray block(kBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = readBlock(fd.get(), block, file);
        // When the size is a multiple of the block, the last read is empty. Adding the digest of
        // that empty block would change the hash.
        if (n > 0) {
            Hasher one(EVP_sha256());
            one.add(block.constData(), n);
            const QByteArray digest = one.finish();
            overall.add(digest.constData(), digest.size());
        }
        if (n < block.size())
            break;
    }
    return QString::fromLatin1(overall.finish().toHex());
}

QByteArray rangeOf(const QString &file, qint64 offset, qint64 length) {
    const UniqueFd fd = openForReading(file);
    QByteArray piece(length, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < length) {
        // pread takes an absolute offset, so a partial read continues at offset + filled.
        const ssize_t n = ::pread(fd.get(), piece.data() + filled, static_cast<size_t>(length - filled), offset + filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileSystemError(kCannotRead, file, errno);
        // Stops here because the rest of `piece` is uninitialized memory and must not be returned
        // as file content.
        if (n == 0)
            throw FileSystemError(QStringLiteral("The file got shorter while it was sent"), file, 0);
        filled += n;
    }
    return piece;
}

} // namespace

QCoro::Task<QByteArray> readFileRange(QString file, qint64 offset, qint64 length) {
    // The lambda captures its own copies, so the worker does not depend on this coroutine's frame.
    QCoro::Task<QByteArray> reading =
        runInPool(fileSystemPool(), [file, offset, length] { return rangeOf(file, offset, length); });
    QByteArray piece = co_await reading;
    co_return piece;
}

QCoro::Task<QString> fileDigestHex(QString file, FileDigest digest) {
    QCoro::Task<QString> hashing =
        runInPool(*QThreadPool::globalInstance(), [file, digest] { return wholeFileDigest(file, digest); });
    QString hex = co_await hashing;
    co_return hex;
}

QCoro::Task<QString> dropboxContentHash(QString file) {
    QCoro::Task<QString> hashing = runInPool(*QThreadPool::globalInstance(), [file] { return blockListHash(file); });
    QString hex = co_await hashing;
    co_return hex;
}

} // namespace mv
