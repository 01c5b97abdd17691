#pragma once

#include "app/blake3_ffi/blake3.h"
#include "app/data/models/enum_names.h"

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace mv {

// What a copy at a destination is compared with.
struct VerifyInput {
    Blake3Digest digest;               // of the source
    qint64 size = 0;                   // of the source, in bytes; negative when unknown
    std::optional<QString> localFile;  // a local copy of the source, for kinds that hash it their own way
    bool sizeOnly = false;             // compare sizes only, no hash
};

// What a check compared; stored by name.
enum class VerifyMethod { blake3, providerHash, size };

template <> struct EnumNames<VerifyMethod> {
    static constexpr std::array<const char *, 3> names{"blake3", "providerHash", "size"};
};

struct VerifyResult {
    bool ok = false;
    VerifyMethod method = VerifyMethod::blake3;
    // What was found at the destination: the hex digest (blake3), the provider's hash
    // (providerHash) or the size in decimal (size); none when nothing was found.
    std::optional<QString> detail;

    friend bool operator==(const VerifyResult &, const VerifyResult &) = default;
};

// Compares a size found at the destination with the source's. Not ok when nothing
// was found or either size is negative: servers report a missing copy as -1 and
// callers pass -1 for an unknown source size, and -1 = -1 proves nothing.
VerifyResult verifySize(std::optional<qint64> found, const VerifyInput &input);

// Checks a file on this computer: its length with `sizeOnly`, else its BLAKE3 digest
// and length. A missing or unreadable file throws FileSystemError (PathNotFound when
// it is gone).
QCoro::Task<VerifyResult> verifyLocalFile(QString path, VerifyInput input);

// Writes a local copy of the remote file into the given path.
using DownloadFunction = std::function<QCoro::Task<>(QString file)>;

// Reads the remote copy back into a private folder "murnavelle-verify…" (0700, in
// the cache folder) and checks it with `verifyLocalFile`. The folder is removed in
// every case; an error of the download or the check reaches the caller.
QCoro::Task<VerifyResult> verifyViaTempFile(DownloadFunction download, VerifyInput input);

// Hashes the remote copy as it streams. An error of the stream reaches the caller;
// the hasher is closed in every case.
QCoro::Task<VerifyResult> verifyStream(QCoro::AsyncGenerator<QByteArray> stream, VerifyInput input);

} // namespace mv
