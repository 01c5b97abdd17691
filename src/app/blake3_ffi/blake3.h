#pragma once

// App's BLAKE3: the digest value, a streaming hasher and whole-file hashing, all
// through libmv_blake3.so, which is opened on first use.

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace mv {

// The 32 bytes of a BLAKE3 digest.
class Blake3Digest {
public:
    static constexpr int kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    explicit Blake3Digest(const Bytes &bytes) : m_bytes(bytes) {}

    const Bytes &bytes() const { return m_bytes; }
    // 64 lowercase hex digits.
    QString hex() const;
    QString toString() const { return hex(); }

    bool operator==(const Blake3Digest &other) const = default;

    // Reads 64 hex digits of either case. Any other length or a character that is
    // not a hex digit throws FormatError "A BLAKE3 digest is 64 hex characters".
    static Blake3Digest parse(const QString &text);

private:
    Bytes m_bytes;
};

struct Blake3FileHash {
    Blake3Digest digest;
    qint64 size = 0; // the number of bytes hashed
};

// One streaming BLAKE3 hash. Movable, not copyable; a hasher that is destroyed
// without being closed releases its native state all the same. Use from one thread
// at a time (a copy loop may feed it on a worker thread).
class Blake3Hasher {
public:
    // Throws Blake3LibraryError when the native library cannot be used.
    Blake3Hasher();
    ~Blake3Hasher();
    Blake3Hasher(Blake3Hasher &&other) noexcept;
    Blake3Hasher &operator=(Blake3Hasher &&other) noexcept;
    Blake3Hasher(const Blake3Hasher &) = delete;
    Blake3Hasher &operator=(const Blake3Hasher &) = delete;

    // Absorbs the bytes and adds their count to the byte count; empty input does
    // nothing. After close: StateError "Hasher is closed".
    void add(QByteArrayView bytes);
    void add(const void *data, qsizetype length) { add(QByteArrayView(static_cast<const char *>(data), length)); }
    // The digest of everything added so far; more may be added afterwards.
    // After close: StateError "Hasher is closed".
    Blake3Digest finish() const;
    // Frees the native state; later calls do nothing.
    void close();

    bool isClosed() const { return m_state == nullptr; }
    qint64 byteCount() const { return m_byteCount; }

private:
    void *m_state = nullptr;
    qint64 m_byteCount = 0;
};

// The native library could not be opened or lacks a function.
class Blake3LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Blake3 {
public:
    // Hashes the whole file at `path` off the event loop. A file that cannot be read
    // throws FileSystemError "Could not read the file to check it" with the path and
    // the OS code (kind PathNotFound when it does not exist).
    static QCoro::Task<Blake3FileHash> hashFile(QString path);
    // The same, blocking the calling thread: for code that already runs on a worker.
    static Blake3FileHash hashFileBlocking(const QString &path);

    static constexpr const char *kLibraryName = "libmv_blake3.so";
    // Where the library is looked for, in order, given the file of the module (App's
    // library, or an executable that links App's logic) that holds this code.
    static QStringList libraryCandidates(const QString &moduleFile);
};

} // namespace mv
