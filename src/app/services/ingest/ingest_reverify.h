#pragma once

// Checking copies again after an ingest.
//
// - `reverifyJob`: every verified copy of a stored job read back through its
//   destination and compared with the digest taken off the source; a copy that
//   changed or went missing becomes a failure again, so "Retry failed" rewrites it.
//   A copy its destination cannot check now (no way to compare, the server offline,
//   a network error) is counted as unchecked and left as it was.
// - `verifyFolder`: the files listed in a folder's "checksums.b3" hashed again,
//   without the ingest store.

#include "app/services/explorer/cancel_token.h"
#include "app/services/ingest/ingest_engine.h"
#include "app/services/ingest/ingest_report.h"
#include "app/services/ingest/ingest_store.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace mv::ingest {

using CheckProgress = std::function<void(int done, int total)>;

struct ReverifyResult {
    int checked = 0; // copies checked, whatever the result
    int ok = 0;      // copies that still match
    QList<ReportFailure> problems; // (file name, destination name, why)
    int unchecked = 0; // copies whose destination could not check them
    QStringList unreachable; // why each destination that could not be asked could not ("… isn’t connected")

    friend bool operator==(const ReverifyResult &, const ReverifyResult &) = default;
};

// The copies of `saved` that were verified, plan by plan (in the given order, after
// resolveMacFolders) and file by file; one destination and one copy at a time.
// Each checked copy's item is saved; progress counts over all destinations. A
// connect or a store error that throws ends it; items saved before stay saved.
QCoro::Task<ReverifyResult> reverifyJob(SavedIngest saved, QList<DestinationPlan> plans, IngestStore &store,
                                        CheckProgress onProgress, TransportFactory transports = {},
                                        Clock &clock = Clock::system());

struct FolderCheck {
    int ok = 0;
    QStringList changed; // relative paths whose digest differs
    QStringList missing; // relative paths gone, or refused as outside the folder or not a regular file

    bool clean() const { return changed.isEmpty() && missing.isEmpty(); }
};

// How verifyFolder hashes a file it accepted (absolute path); a worker by default.
using FileHasher = std::function<QCoro::Task<QString>(QString path)>;

// The largest checksum list read.
inline constexpr qint64 kMaxChecksumFileBytes = qint64(256) << 20;

// Hashes every file the folder's "checksums.b3" lists, one at a time, and compares
// its lowercase hex with the listed one. Only paths resolveListed accepts are
// opened. A missing, unreadable or oversized list, or a file that cannot be hashed,
// throws; a cancelled token stops it between files with CopyCancelled.
QCoro::Task<FolderCheck> verifyFolder(QString folder, CheckProgress onProgress,
                                      std::shared_ptr<CancelToken> token = {}, FileHasher hasher = {});

} // namespace mv::ingest
