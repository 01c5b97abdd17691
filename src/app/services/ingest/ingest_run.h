#pragma once

// The inside of one ingest run (see ingest_engine.h): the run with its reader and
// landing, and the lanes with their writers. Only the engine and tests include this.

#include "app/core/one_shot.h"
#include "app/services/ingest/ingest_engine.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace mv::explorercopy {
class DestinationFolder;
}

namespace mv::ingest {

class FolderTransport;
class IngestRun;

// What was written to disk differs from what was read.
class LandingMismatch : public std::runtime_error {
public:
    LandingMismatch();
};

// Longest name in bytes that the file systems we write to take.
inline constexpr int kNameMax = 255;

// `name` with its stem cut at a UTF-8 character boundary so that it and `reserve`
// more bytes fit in kNameMax; the extension is kept whole.
QString fitName(const QString &name, int reserve);
// The spool's name of file `idx`: "<idx>_<sanitised name>" ("item" for an empty
// one), fitted to take the partial suffix.
QString spoolName(int idx, const QString &name);

// One destination of a run: its queue, claimed names, counters and rate samples.
class IngestLane {
public:
    IngestLane(IngestRun &run, DestinationPlan plan, bool landing);

    const DestinationPlan &plan() const { return m_plan; }
    bool landing() const { return m_landing; }
    bool closed() const { return m_closed; }
    QString name() const;

    // The next file to write, or none once the lane is closed and empty.
    QCoro::Task<std::optional<int>> next();
    void append(int idx);
    void close();
    void wake();

    void recount();
    void transition(const IngestItemRecord &before, const IngestItemRecord &after, const IngestFile &file);
    // A file's size became known: the counters follow its item's state.
    void resized(qint64 delta, ItemState state);
    void sampleBytes(qint64 bytes);
    LaneProgress progress() const;

    bool claim(const QString &path);
    bool claimed(const QString &path) const;
    void release(const QString &path);

    void setInFlight(int idx, qint64 bytes) { m_inFlight[idx] = bytes; }
    void clearInFlight(int idx) { m_inFlight.remove(idx); }

private:
    qint64 *settledBytes(ItemState state);

    IngestRun &m_run;
    DestinationPlan m_plan;
    bool m_landing = false;
    bool m_closed = false;
    QSet<QString> m_claimed;
    QHash<int, qint64> m_inFlight;
    std::deque<int> m_queue;
    std::vector<std::shared_ptr<OneShot>> m_waiters;

    int m_total = 0;
    int m_done = 0;
    int m_skipped = 0;
    int m_failed = 0;
    int m_verified = 0;
    qint64 m_bytesTotal = 0;
    qint64 m_bytesDone = 0;
    qint64 m_bytesFailed = 0;
    QList<QPair<QString, QString>> m_failures;
    std::deque<std::pair<std::int64_t, qint64>> m_samples; // (µs, bytes)
};

// Where `resolve` sends a file at a destination.
struct Resolved {
    std::optional<QString> path; // none: skip
    bool identical = false;
    bool replace = false;        // a stored name or the overwrite rule: the copy replaces
    std::optional<QString> noFreeName; // every candidate taken: the failure text
};

// An item update's values besides its state.
struct ItemChange {
    bool attempt = false;
    std::optional<QString> error;
    std::optional<QString> found;
    std::optional<QString> remote;
    std::optional<VerifyMethod> verification;
    std::optional<QString> writtenPath;
    bool clearWrittenPath = false;
};

// What a skipped item records: a copy found identical by its hash counts as checked by it.
inline ItemChange skippedChange(const Resolved &r, const std::optional<FileHash> &hash) {
    ItemChange skipping;
    if (r.identical && hash) {
        skipping.verification = VerifyMethod::blake3;
        skipping.found = hash->hex;
    }
    return skipping;
}

// What a re-check found under the name of a copy this job placed: the digest, and for
// a folder's copy its length and inode.
struct FoundCopy {
    QString hex;
    std::optional<qint64> size;
    std::optional<qint64> inode;
};

struct RunSetup {
    IngestEngine *engine = nullptr;
    SavedIngest saved;
    QList<DestinationPlan> plans;
    std::shared_ptr<ExplorerBackend> backend;
    IngestProgressCallback onProgress;
    std::shared_ptr<CancelToken> token;
    std::optional<QSet<QString>> active;
    // Copies this job placed that a later check found changed, with what it found: a
    // retry rewrites such a copy while its name still leads to just that.
    QMap<ItemKey, FoundCopy> changedCopies;
};

class IngestRun {
public:
    explicit IngestRun(RunSetup setup);
    ~IngestRun();

    QCoro::Task<IngestProgress> run();

    // Lane side (ingest_lanes.cpp).
    QCoro::Task<> writer(IngestLane *lane);
    QCoro::Task<Resolved> resolve(IngestLane *lane, Transport *transport, int idx, QString local, qint64 length);
    QCoro::Task<bool> identical(Transport *transport, QString path, int idx, QString local, qint64 length);
    // Whether the file at `path` is still the one a re-check found there: the same
    // digest, and at a folder the same length and inode.
    QCoro::Task<bool> stillAsFound(Transport *transport, QString path, FoundCopy found);
    QString relativePath(const DestinationPlan &plan, const IngestFile &file) const;
    QCoro::Task<> saveResume(int idx, QString destId, std::optional<QString> token);

    const QList<IngestFile> &files() const { return m_files; }
    const IngestJobRecord &record() const { return m_record; }
    IngestItemRecord item(int idx, const QString &destId) const;
    bool hasItem(int idx, const QString &destId) const { return m_items.contains({idx, destId}); }
    Clock &clock() const;

private:
    friend class IngestLane;
    QCoro::Task<> set(int idx, QString destId, ItemState state, ItemChange options = {});
    void push(bool force = false);
    IngestProgress snapshot(bool finished = false) const;
    bool safeToFormat() const;
    bool isActive(const DestinationPlan &plan) const;
    bool needs(int idx, const DestinationPlan &plan) const;
    bool anyNeeds(int idx) const;
    QString destinationName(const DestinationPlan &plan) const;

    QCoro::Task<> reader();
    QCoro::Task<bool> land(int idx, bool landHere);
    // Makes and opens the landing folder once; the text that fails its files when it
    // cannot be written to now, or is no longer the folder the run opened.
    QCoro::Task<std::optional<QString>> connectLanding();
    // Whether the landing folder the run opened is still where its path leads; once
    // it is not, every later landing fails with m_landingGone.
    bool landingStillThere();
    // Where the lanes read file `idx`'s landed copy: beneath the landing folder the run
    // holds, whatever its path leads to now.
    QString readablePath(int idx);
    // Whether the source itself went away (unmounted, detached, disconnected), rather
    // than one of its files failing: neither the file's folder nor the source's top
    // lists, or the top lists empty.
    QCoro::Task<bool> sourceGone(IngestFile file);
    QCoro::Task<> failEverywhere(int idx, QString reason);
    void countRead(int idx);
    QCoro::Task<bool> stillGood(int idx, QString path);
    QCoro::Task<> waitForSpoolRoom(qint64 size);
    QCoro::Task<> storeHash(int idx, FileHash hash, qint64 bytes);
    QCoro::Task<> dropSpool(int idx, QString path);
    QCoro::Task<> cleanSpool(bool atEnd);
    QCoro::Task<> writeChecksums();
    // The folder a folder destination's list goes through: the one the run holds, else
    // the one its path leads to when that is the job's (see FolderIdentity); none when
    // the destination's drive is not connected.
    QCoro::Task<std::shared_ptr<const explorercopy::DestinationFolder>> listFolder(DestinationPlan plan);
    // The folder a folder destination opened this run: kept with the job when it is the
    // first; otherwise the text that fails its files when it is not the job's folder.
    QCoro::Task<std::optional<QString>> ownFolder(QString destId, QString folder, FolderIdentity found);
    QCoro::Task<> waitBeforeAttempt(int attempt);
    QString spoolDir();

    IngestEngine &m_engine;
    IngestJobRecord m_record;
    QList<IngestFile> m_files;
    QMap<ItemKey, IngestItemRecord> m_items;
    // Copies this job placed that a later check found changed (see RunSetup).
    QMap<ItemKey, FoundCopy> m_changedCopies;
    QMap<int, LandedCopy> m_landed;
    QMap<int, FileHash> m_hashes;
    QList<DestinationPlan> m_plans;
    std::shared_ptr<ExplorerBackend> m_backend;
    IngestProgressCallback m_onProgress;
    std::shared_ptr<CancelToken> m_token;
    std::optional<QSet<QString>> m_active;
    std::optional<DestinationPlan> m_landingPlan;
    QStringList m_destIds; // every destination of the job, active or not
    std::map<QString, std::unique_ptr<IngestLane>> m_lanes;
    QList<IngestLane *> m_laneOrder;
    IngestLane *m_landingLane = nullptr;
    int m_read = 0;
    QSet<int> m_readIdx;
    bool m_allRead = false;
    std::shared_ptr<const explorercopy::DestinationFolder> m_landingDir;
    // The folders of the other folder destinations, held by their writers from connect.
    std::map<QString, std::shared_ptr<const explorercopy::DestinationFolder>> m_heldFolders;
    std::optional<QString> m_landingGone;
    // The source's own sentence once it went away: every file not read yet fails with it.
    std::optional<QString> m_sourceGone;
    bool m_usedSpool = false;
    std::optional<std::int64_t> m_lastPushMs;
    // The reader waiting for room in the spool; a dropped copy or a cancel wakes it.
    std::shared_ptr<std::shared_ptr<OneShot>> m_spoolWaiter;
};

// A file-system error's text with the system's, an HTTP error's message, or the
// error's text.
QString describeIngestError(const std::exception_ptr &error);

} // namespace mv::ingest
