#pragma once

// Where ingest jobs live: `IngestStore`, and `SqliteIngestStore` on the app
// database's ingest_jobs, ingest_files and ingest_items tables.
//
// A job is written (`createJob`, one transaction: the job, then per file its row and
// one "queued" item per destination) before its first file is read; after that every
// change is one statement: `saveItem` rewrites an item whole, `setHash` and
// `setLanded` change a file, `setStatus` and `setReverify` the job; `setFolder` adds
// a destination's folder to the job's in one transaction. `load` reads a whole job
// back (resume, report, re-verification); `deleteJob` removes one in one transaction.
// Database errors reach the caller. Every value is bound.

#include "app/services/ingest/ingest_models.h"
#include "clock/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace mv {
class AppDatabase;
}

namespace mv::ingest {

// A change of a job's re-check schedule; callers give at least one part.
struct ReverifyChange {
    std::optional<int> everyDays;    // set the interval
    bool clearEvery = false;         // never re-check (wins over everyDays)
    std::optional<Timestamp> checkedAt; // the time of a re-check just made
};

class IngestStore {
public:
    virtual ~IngestStore() = default;

    // The job row, then per file its row followed by one item per destination id (in
    // the order given), "queued" with 0 attempts: all or nothing.
    virtual QCoro::Task<> createJob(IngestJobRecord record, QList<IngestFile> files, QStringList destIds) = 0;
    // None when there is no such job. Throws when a stored row cannot be read (an
    // unknown item state or conflict rule, destinations that are not a JSON array).
    virtual QCoro::Task<std::optional<SavedIngest>> load(QString id) = 0;
    // Newest first; `unfinishedOnly`: those whose status is not "finished".
    virtual QCoro::Task<QList<IngestJobRecord>> jobs(bool unfinishedOnly = false) = 0;
    // Any status but "running" also stamps the finish time; "running" keeps it.
    virtual QCoro::Task<> setStatus(QString id, QString status) = 0;
    // None: the local copy went (a spool copy dropped).
    virtual QCoro::Task<> setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled = false) = 0;
    // The file's digest, and its size set to the bytes hashed: a listing's size may be
    // unknown or stale, and the copies are compared with what was read.
    virtual QCoro::Task<> setHash(QString jobId, int idx, FileHash hash, qint64 bytes) = 0;
    // Every column of the item's row; the row exists since createJob.
    virtual QCoro::Task<> saveItem(IngestItemRecord item) = 0;
    virtual QCoro::Task<> setReverify(QString id, ReverifyChange change) = 0;
    // Keeps the folder a folder destination's first write went to (the job's others
    // stay as they are).
    virtual QCoro::Task<> setFolder(QString jobId, QString destId, FolderIdentity folder) = 0;
    // The job's items, files and row, in one transaction.
    virtual QCoro::Task<> deleteJob(QString id) = 0;
};

class SqliteIngestStore : public IngestStore {
public:
    // The database opens on first use.
    explicit SqliteIngestStore(AppDatabase &database, Clock &clock = Clock::system());

    QCoro::Task<> createJob(IngestJobRecord record, QList<IngestFile> files, QStringList destIds) override;
    QCoro::Task<std::optional<SavedIngest>> load(QString id) override;
    QCoro::Task<QList<IngestJobRecord>> jobs(bool unfinishedOnly = false) override;
    QCoro::Task<> setStatus(QString id, QString status) override;
    QCoro::Task<> setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled = false) override;
    QCoro::Task<> setHash(QString jobId, int idx, FileHash hash, qint64 bytes) override;
    QCoro::Task<> saveItem(IngestItemRecord item) override;
    QCoro::Task<> setReverify(QString id, ReverifyChange change) override;
    QCoro::Task<> setFolder(QString jobId, QString destId, FolderIdentity folder) override;
    QCoro::Task<> deleteJob(QString id) override;

private:
    AppDatabase &m_database;
    Clock &m_clock;
};

} // namespace mv::ingest
