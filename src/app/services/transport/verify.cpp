/*
 * Decides whether a copy matches its source, by length alone or by BLAKE3 digest and length
 * together. A local path goes through verifyLocalFile; a remote copy is either downloaded into a
 * private temporary folder and sent down the same route, or hashed chunk by chunk as it streams. A
 * mismatch comes back as a result that is not ok, while a failure to read or download is thrown.
 */
#include "app/services/transport/verify.h"

#include "app/core/errors.h"
#include "app/core/run_in_pool.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <exception>

#include <sys/stat.h>

namespace mv {
namespace {

const QString kCouldNotRead = QStringLiteral("Could not read the file to check it");

// Closes the hasher whichever way the check ends.
struct HasherCloser {
    Blake3Hasher *hasher;
    ~HasherCloser() { hasher->close(); }
};

// Not a coroutine: GCC 12 mishandles some temporaries inside coroutines.
VerifyResult blake3Result(const Blake3Digest &found, qint64 foundSize, const VerifyInput &input) {
    return VerifyResult{found == input.digest && foundSize == input.size, VerifyMethod::blake3, found.hex()};
}

qint64 fileLength(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        throw FileSystemError(kCouldNotRead, path, errno);
    // stat succeeds on a folder too, and its st_size would otherwise be compared as if it were a
    // file's length.
    if (S_ISDIR(st.st_mode))
        throw FileSystemError(kCouldNotRead, path, EISDIR);
    return st.st_size;
}

QString makePrivateFolder() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (cache.isEmpty() || !QDir().mkpath(cache))
        throw FileSystemError(QStringLiteral("Could not make a folder to check the copy"), cache, ENOENT);
    // mkdtemp makes the folder 0700 under a fresh name.
    QByteArray pattern = QFile::encodeName(cache + QStringLiteral("/murnavelle-verify-XXXXXX"));
    // mkdtemp replaces the X's inside `pattern` itself, so afterwards the buffer holds the real
    // folder name.
    if (!::mkdtemp(pattern.data()))
        throw FileSystemError(QStringLiteral("Could not make a folder to check the copy"), cache, errno);
    return QFile::decodeName(pattern);
}

} // namespace

VerifyResult verifySize(std::optional<qint64> found, const VerifyInput &input) {
    VerifyResult result;
    result.method = VerifyMethod::size;
    // The size found is reported even when the comparison fails.
    if (found)
        result.detail = QString::number(*found);
    result.ok = found && *found >= 0 && input.size >= 0 && *found == input.size;
    return result;
}

QCoro::Task<VerifyResult> verifyLocalFile(QString path, VerifyInput input) {
    if (input.sizeOnly) {
        // stat can block on a slow disk, so it runs in the file-system pool; the lambda holds its
        // own copy of `path`.
        QCoro::Task<qint64> measuring = runInPool(fileSystemPool(), [path] { return fileLength(path); });
        const qint64 length = co_await measuring;
        co_return verifySize(length, input);
    }
    QCoro::Task<Blake3FileHash> hashing = Blake3::hashFile(path);
    const Blake3FileHash found = co_await hashing;
    co_return blake3Result(found.digest, found.size, input);
}

QCoro::Task<VerifyResult> verifyViaTempFile(DownloadFunction download, VerifyInput input) {
    const QString folder = makePrivateFolder();
    const QString file = folder + QStringLiteral("/readback");
    std::optional<VerifyResult> result;
    // The exception is held here so that the folder is removed before it goes on to the caller.
    // When it stays null, `result` has been set.
    std::exception_ptr error;
    try {
        QCoro::Task<> downloading = download(file);
        co_await downloading;
        QCoro::Task<VerifyResult> checking = verifyLocalFile(file, input);
        result = co_await checking;
    } catch (...) {
        error = std::current_exception();
    }
    QDir(folder).removeRecursively(); // its errors are of no use to the caller
    if (error)
        std::rethrow_exception(error);
    co_return *result;
}

QCoro::Task<VerifyResult> verifyStream(QCoro::AsyncGenerator<QByteArray> stream, VerifyInput input) {
    Blake3Hasher hasher;
    // Declared after `hasher`, so it is destroyed first and close() still meets a live object.
    HasherCloser closer{&hasher};
    auto beginning = stream.begin();
    // Both begin() and ++ have to be awaited, as each may wait for a chunk. An empty stream skips
    // the loop and is judged as zero bytes.
    auto it = co_await beginning;
    while (it != stream.end()) {
        hasher.add(*it);
        auto advancing = ++it;
        co_await advancing;
    }
    const Blake3Digest digest = hasher.finish();
    co_return blake3Result(digest, hasher.byteCount(), input);
}

} // namespace mv
