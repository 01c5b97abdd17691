/*
 * Computes the SHA-256 and MD5 digests for S3, over memory or over files read in blocks. The file
 * functions share one pattern: openForReading gives a descriptor, readAt fills a buffer from an
 * explicit offset, and a Digest takes up the bytes. They block while they read, and digestPool
 * offers the threads to run them on. Failures come out as exceptions: FileSystemError for the
 * file, runtime_error for OpenSSL.
 */
#include "app/services/transport/s3/s3_digests.h"

#include "app/core/errors.h"
#include "app/core/unique_fd.h"

#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace mv::s3 {
namespace {

// Files are read in blocks of at most 1 MiB, so memory use does not grow with their size.
constexpr qint64 kReadBlock = 1 << 20;

struct MdContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// One running digest.
class Digest {
public:
    // The context belongs to the unique_ptr before the first check, so it is freed even when this
    // constructor throws.
    explicit Digest(const EVP_MD *type) : m_context(EVP_MD_CTX_new()) {
        if (!m_context || EVP_DigestInit_ex(m_context.get(), type, nullptr) != 1)
            throw std::runtime_error("the digest could not be started");
    }
    void add(const char *data, qint64 length) {
        // No bytes is a valid input and leaves the digest as it was; an empty view may hold a null
        // pointer, which never reaches OpenSSL this way.
        if (length > 0 && EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(length)) != 1)
            throw std::runtime_error("the digest could not take more bytes");
    }
    // Finishes the digest: call it, or hex(), once and add nothing afterwards.
    QByteArray raw() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context.get(), out, &length) != 1)
            throw std::runtime_error("the digest could not be finished");
        return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(length));
    }
    QByteArray hex() { return raw().toHex(); }

private:
    std::unique_ptr<EVP_MD_CTX, MdContextFree> m_context;
};

UniqueFd openForReading(const QString &path) {
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw FileSystemError(QStringLiteral("Could not read the file to check it"), path, errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// Reads up to `length` bytes at `offset` (fewer only at the end of the file).
qint64 readAt(int fd, const QString &path, char *buffer, qint64 length, qint64 offset) {
    qint64 done = 0;
    // One pread may return less than asked before the end of the file. Looping until the buffer is
    // full lets callers take a short count as the end of the file.
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, static_cast<size_t>(length - done), offset + done);
        // A signal interrupted the read before any byte arrived; the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileSystemError(QStringLiteral("Could not read the file to check it"), path, errno);
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

QByteArray sha256Hex(QByteArrayView data) {
    Digest digest(EVP_sha256());
    digest.add(data.data(), data.size());
    return digest.hex();
}

QByteArray md5Hex(QByteArrayView data) {
    Digest digest(EVP_md5());
    digest.add(data.data(), data.size());
    return digest.hex();
}

QByteArray fileRangeSha256Hex(const QString &path, qint64 offset, qint64 length) {
    const UniqueFd fd = openForReading(path);
    Digest digest(EVP_sha256());
    // The buffer is no larger than the range needs and never empty. A length of 0 skips the loop
    // and gives the SHA-256 of no bytes.
    QByteArray buffer(static_cast<qsizetype>(std::min(kReadBlock, std::max<qint64>(length, 1))), Qt::Uninitialized);
    for (qint64 done = 0; done < length;) {
        const qint64 want = std::min<qint64>(buffer.size(), length - done);
        const qint64 got = readAt(fd.get(), path, buffer.data(), want, offset + done);
        // A shorter body would not match the length asked for, so it is an error and not a shorter
        // digest. With 150 bytes wanted and 100 read, the message names the last 50. The error
        // number is 0 because no system call failed.
        if (got < want)
            throw FileSystemError(QStringLiteral("The file to send ended before its last %1 bytes").arg(length - done - got),
                                  path, 0);
        digest.add(buffer.constData(), got);
        done += got;
    }
    return digest.hex();
}

QByteArray fileMd5Hex(const QString &path) {
    const UniqueFd fd = openForReading(path);
    Digest digest(EVP_md5());
    QByteArray buffer(kReadBlock, Qt::Uninitialized);
    for (qint64 offset = 0;;) {
        const qint64 got = readAt(fd.get(), path, buffer.data(), buffer.size(), offset);
        // A short block is still added; the read after it starts at the end of the file, gets 0
        // and ends the loop.
        if (got == 0)
            break;
        digest.add(buffer.constData(), got);
        offset += got;
    }
    return digest.hex();
}

QString multipartEtag(const QString &file, qint64 partSize) {
    if (partSize <= 0)
        throw std::invalid_argument("a part size is positive");
    const UniqueFd fd = openForReading(file);
    QByteArray buffer(static_cast<qsizetype>(std::min(kReadBlock, partSize)), Qt::Uninitialized);
    QByteArray partDigests;
    int parts = 0;
    // With parts of 5 MiB, a 12 MiB file gives 5, 5 and 2, and the short one ends the loop: "-3".
    // A 10 MiB file fills two parts exactly; the third pass reads nothing and stops before it is
    // counted: "-2".
    for (qint64 partStart = 0;; partStart += partSize) {
        Digest part(EVP_md5());
        qint64 inPart = 0;
        while (inPart < partSize) {
            // Limited to what the part still lacks, so no block runs over into the next part.
            const qint64 want = std::min<qint64>(buffer.size(), partSize - inPart);
            const qint64 got = readAt(fd.get(), file, buffer.data(), want, partStart + inPart);
            part.add(buffer.constData(), got);
            inPart += got;
            if (got < want)
                break;
        }
        if (inPart == 0)
            break;
        // The 16 raw bytes of each MD5 are joined, not their hex text, which would give a
        // different ETag.
        partDigests += part.raw();
        ++parts;
        if (inPart < partSize)
            break;
    }
    return QString::fromLatin1(md5Hex(partDigests)) + QLatin1Char('-') + QString::number(parts);
}

QThreadPool &digestPool() {
    // A local static is initialised once even when several threads arrive together. At least two
    // workers exist on a single core too, so one long file does not hold up every other digest.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool; // lives for the process; idle workers expire
        p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

} // namespace mv::s3
