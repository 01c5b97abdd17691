#pragma once

// The ingest run: every source file is read once, hashed while it streams, landed in
// the first folder destination on this computer (or, when none takes it, in a spool
// folder in the cache) and handed from that one local copy to every other
// destination's lane, whose writers upload, verify and rewrite it. Every change of a
// file at a destination is stored at once, so a killed or cancelled run resumes
// where it stopped. At the end each folder destination gets its "checksums.b3".
//
// The reader and the writers are coroutines on the application's event loop that
// share the run's maps without locks; copies, whole-file hashes, syncs and renames
// run on workers.

#include "app/services/explorer/cancel_token.h"
#include "app/services/explorer/explorer_backend.h"
#include "app/services/ingest/ingest_models.h"
#include "app/services/ingest/ingest_store.h"
#include "app/services/transport/file_ops.h"
#include "app/services/transport/transport.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace mv::ingest {

// One destination's progress, as a snapshot.
struct LaneProgress {
    QString id;
    QString name; // the target's name, else the folder path
    bool landing = false;
    int total = 0;
    int done = 0;
    int skipped = 0;
    int failed = 0;
    int verified = 0;
    qint64 bytesTotal = 0;
    qint64 bytesDone = 0;   // files written or skipped, plus the bytes in flight: what was read
    qint64 bytesFailed = 0; // sizes of the files that failed: settled, never read
    double rate = 0;        // bytes per second over the last 8 s
    QList<QPair<QString, QString>> failures; // (file name, reason)

    // The settled share, (bytesDone + bytesFailed) / bytesTotal in 0..1; by counts
    // when no sizes are known; 1 when empty.
    double fraction() const;
    bool complete() const;
    // Seconds left at the current rate; none without a rate or once complete.
    std::optional<std::chrono::seconds> eta() const;
};

// A snapshot of a run for the panel.
struct IngestProgress {
    QString jobId;
    QString sourceName;
    int total = 0;
    int read = 0;
    bool allRead = false;
    // Files with no copy off the source yet: none landed or spooled, none at any
    // destination (a read that failed, or copies all failed after it).
    int onlyOnSource = 0;
    bool finished = false;
    bool cancelled = false;
    bool safeToFormat = false; // only in the final snapshot
    QList<LaneProgress> lanes;

    int failed() const;
};

// The source is not connected.
class SourceUnavailable : public std::runtime_error {
public:
    explicit SourceUnavailable(const QString &source);
    const QString &text() const { return m_text; }

private:
    QString m_text;
};

using IngestProgressCallback = std::function<void(const IngestProgress &)>;
using TransportFactory = std::function<std::unique_ptr<Transport>(const DestinationPlan &plan)>;
using SpoolRootFactory = std::function<QString()>;
// Free bytes in the folder (blocking; called on a worker); none when unknown.
using FreeSpaceProbe = std::function<std::optional<qint64>(const QString &folder)>;

struct IngestStartOptions {
    ConflictRule conflict = ConflictRule::skipIfSame;
    QList<DestinationPlan> destinations;
    QList<IngestFile> files;
    QString jobId;
    bool keepStructure = false;
    std::optional<QString> layout;
    IngestProgressCallback onProgress;
    QMap<QString, QString> sourceInfo;
    QString sourceKey;
    QString sourceName;
    bool verify = true;
};

class IngestEngine {
public:
    explicit IngestEngine(IngestStore &store, TransportFactory transportFactory = {},
                          SpoolRootFactory spoolRoot = {}, Clock &clock = Clock::system());

    // Stores the new job, then runs it; answers the final snapshot.
    QCoro::Task<IngestProgress> start(std::shared_ptr<ExplorerBackend> backend, std::shared_ptr<CancelToken> token,
                                      IngestStartOptions options);
    // Runs a stored job again: its failed items (only those of `onlyDestination`
    // when given) queued afresh. With `onlyDestination` the other destinations are
    // left alone; folder plans stay to feed it their landed copies.
    QCoro::Task<IngestProgress> resume(SavedIngest saved, std::shared_ptr<ExplorerBackend> backend,
                                       std::shared_ptr<CancelToken> token, QList<DestinationPlan> plans,
                                       IngestProgressCallback onProgress,
                                       std::optional<QString> onlyDestination = std::nullopt);

    // A FolderTransport for a plan with a folder, else buildTransport of its target.
    static std::unique_ptr<Transport> defaultTransport(const DestinationPlan &plan);
    // "<cache>/spool".
    static QString defaultSpool();
    // The plan's root with every segment sanitised and empty ones dropped.
    static QString sanitizedRoot(const QString &root);
    // Where a run of `record` first tries to put `file` at `plan`, relative to the
    // destination (before any name conflict is settled).
    static QString relativePath(const IngestJobRecord &record, const DestinationPlan &plan, const IngestFile &file);
    // The spool folder of a job under `spoolRoot`.
    static QString spoolFolder(const QString &spoolRoot, const QString &jobId);

    IngestStore &store() { return m_store; }
    Clock &clock() { return m_clock; }
    const TransportFactory &transportFactory() const { return m_transportFactory; }
    const SpoolRootFactory &spoolRoot() const { return m_spoolRoot; }

    // The waits before the second and the third attempt of a read or a write.
    std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(1), std::chrono::seconds(4)};
    // The durable-write calls of the landing copies (folder lanes take theirs from
    // the transport factory).
    std::shared_ptr<durable::FileOps> fileOps = durable::FileOps::real();
    // Free space of the spool's file system; statvfs by default.
    FreeSpaceProbe spoolFreeSpace;
    // The reader holds back a spool copy while others wait and less than its size
    // plus this is free.
    qint64 spoolMargin = qint64(1) << 30;
    // Test hook: called on the landing's worker right before a copy takes its name.
    std::function<void(const QString &finalPath)> beforePlaceForTests;

private:
    IngestStore &m_store;
    TransportFactory m_transportFactory;
    SpoolRootFactory m_spoolRoot;
    Clock &m_clock;
};

} // namespace mv::ingest
