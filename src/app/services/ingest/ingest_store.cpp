/*
 * Keeps ingest jobs in three SQL tables: a row per job, a row per source file, and a row per pair
 * of file and destination. createJob writes all of them with the items queued, the setters update
 * single rows while a job goes on, and load puts the rows back together as one SavedIngest. Each
 * coroutine awaits the shared database first and then hands it the SQL, as a transaction where
 * several statements must stand or fall together. Rows are found by job id, file index and
 * destination id, so these must not change during a job's life.
 */
#include "app/services/ingest/ingest_store.h"

#include "app/core/errors.h"
#include "app/data/db/app_database.h"
#include "app/data/db/database.h"

namespace mv::ingest {
namespace {

using sql::Connection;
using sql::Cursor;

// The order is a contract with jobOf, which reads by position from 0 (id) to 14 (folders). A
// column put in the middle shifts every later index there.
const QString kJobColumns = QStringLiteral(
    "id, source_key, source_name, created_at, conflict, keep_structure, verify, layout, source_info, destinations, "
    "status, finished_at, reverify_days, reverified_at, folders");

// Keeps NULL apart from a time of 0 ms, so a job that has not finished has no finish time at all.
std::optional<Timestamp> optTime(const Cursor &c, int i) {
    if (c.isNull(i))
        return std::nullopt;
    return Timestamp::fromMs(c.int64(i));
}

std::optional<QString> optText(const Cursor &c, int i) {
    if (c.isNull(i))
        return std::nullopt;
    return c.text(i);
}

// The reverse of optTime: an absent time is bound as NULL.
sql::Value msOf(const std::optional<Timestamp> &t) {
    if (!t)
        return nullptr;
    return t->ms();
}

// For values a job cannot do without: its conflict rule, its destination list and its item states.
// Less vital columns are read leniently and come out empty instead.
[[noreturn]] void unreadable(const QString &jobId, const QString &why) {
    throw FormatError(QStringLiteral("Ingest job %1 cannot be read: %2").arg(jobId, why), jobId);
}

// Text members of a stored JSON object; anything else reads as empty.
QMap<QString, QString> sourceInfoOf(const std::optional<QString> &text) {
    QMap<QString, QString> info;
    if (!text)
        return info;
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // is not an object and so takes the empty return below.
    const Json parsed = Json::parse(text->toStdString(), nullptr, false);
    if (!parsed.is_object())
        return info;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        if (it.value().is_string())
            info.insert(QString::fromStdString(it.key()),
                        QString::fromStdString(it.value().get_ref<const std::string &>()));
    return info;
}

// Destination id → folder identity; members that are not one are left out.
QMap<QString, FolderIdentity> foldersOf(const std::optional<QString> &text) {
    QMap<QString, FolderIdentity> folders;
    if (!text)
        return folders;
    const Json parsed = Json::parse(text->toStdString(), nullptr, false);
    if (!parsed.is_object())
        return folders;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        // One bad member does not stop the job from loading. Its destination just has no stored
        // folder, and reverifyJob then sets no expectation on the transport.
        if (const std::optional<FolderIdentity> id = FolderIdentity::fromJson(it.value()))
            folders.insert(QString::fromStdString(it.key()), *id);
    }
    return folders;
}

// An empty map is written as "{}" and not as NULL; foldersOf reads both as empty.
QString foldersText(const QMap<QString, FolderIdentity> &folders) {
    Json object = Json::object();
    for (auto it = folders.cbegin(); it != folders.cend(); ++it)
        object[it.key().toStdString()] = it.value().toJson();
    return QString::fromStdString(object.dump());
}

// Values are written as JSON strings, the one kind of member that sourceInfoOf reads back.
QString sourceInfoText(const QMap<QString, QString> &info) {
    Json object = Json::object();
    for (auto it = info.cbegin(); it != info.cend(); ++it)
        object[it.key().toStdString()] = it.value().toStdString();
    return QString::fromStdString(object.dump());
}

// A row of kJobColumns, in that order.
IngestJobRecord jobOf(const Cursor &c) {
    IngestJobRecord r;
    // Read first, because the errors raised further down name the job by this id.
    r.id = c.text(0);
    r.sourceKey = c.text(1);
    r.sourceName = c.text(2);
    r.started = Timestamp::fromMs(c.int64(3));
    const QString conflict = c.text(4);
    // The rule is stored by name. A name that is not known ends the read; no default is put in its
    // place.
    const std::optional<ConflictRule> rule = enumFromName<ConflictRule>(conflict);
    if (!rule)
        unreadable(r.id, QStringLiteral("unknown conflict rule \"%1\"").arg(conflict));
    r.conflict = *rule;
    // NULL reads differently for the two flags: keepStructure becomes false, verify becomes true.
    // Otherwise only 1 counts as set.
    r.keepStructure = !c.isNull(5) && c.int64(5) == 1;
    r.verify = c.isNull(6) || c.int64(6) == 1;
    r.layout = optText(c, 7);
    r.sourceInfo = sourceInfoOf(optText(c, 8));
    // NULL becomes empty text, which does not parse, so it ends in the same error as malformed
    // JSON or an object in place of a list.
    const QString destinations = c.isNull(9) ? QString() : c.text(9);
    r.destinations = Json::parse(destinations.toStdString(), nullptr, false);
    if (!r.destinations.is_array())
        unreadable(r.id, QStringLiteral("its destinations are not a list"));
    r.status = c.text(10);
    r.finishedAt = optTime(c, 11);
    if (!c.isNull(12))
        r.reverifyDays = int(c.int64(12));
    r.reverifiedAt = optTime(c, 13);
    r.folders = foldersOf(optText(c, 14));
    return r;
}

// The finish time and the two re-verification columns are not written here, even if the record
// holds them; setStatus and setReverify fill them later.
void insertJob(Connection &c, const IngestJobRecord &r) {
    c.execute(QStringLiteral("INSERT INTO ingest_jobs (id, source_key, source_name, created_at, conflict, "
                             "keep_structure, verify, layout, source_info, destinations, status, folders) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
              {r.id, r.sourceKey, r.sourceName, r.started.ms(), toName(r.conflict), r.keepStructure ? 1 : 0,
               r.verify ? 1 : 0, r.layout, sourceInfoText(r.sourceInfo), r.destinationsJson(), r.status,
               foldersText(r.folders)});
}

// Writes one item per file and destination: 3 files and 2 destinations give 3 file rows and 6 item
// rows. Later saves are plain UPDATEs, so a pair that gets no row here cannot be saved afterwards.
// Runs inside the transaction of createJob.
void insertFiles(Connection &c, const QString &jobId, const QList<IngestFile> &files, const QStringList &destIds) {
    const QString fileSql = QStringLiteral("INSERT INTO ingest_files (job_id, idx, source_path, rel_dir, name, size, "
                                           "modified) VALUES (?, ?, ?, ?, ?, ?, ?)");
    const QString itemSql = QStringLiteral(
        "INSERT INTO ingest_items (job_id, idx, dest_id, state, attempts) VALUES (?, ?, ?, 'queued', 0)");
    // The position in the list becomes the file's lasting key, shared by its file row and its item
    // rows.
    for (int idx = 0; idx < files.size(); ++idx) {
        const IngestFile &f = files[idx];
        c.execute(fileSql, {jobId, idx, f.path, f.relDir, f.name, f.size, msOf(f.modified)});
        for (const QString &dest : destIds)
            c.execute(itemSql, {jobId, idx, dest});
    }
}

// Reads the job row first and stops with an empty optional when there is none, so an unknown id is
// not an error. The file and item rows are then added to that one record.
std::optional<SavedIngest> loadJob(Connection &c, const QString &id) {
    std::optional<SavedIngest> saved;
    c.each(QStringLiteral("SELECT ") + kJobColumns + QStringLiteral(" FROM ingest_jobs WHERE id = ?"), {id},
           [&](const Cursor &row) { saved.emplace(SavedIngest{jobOf(row), {}, {}, {}, {}}); });
    if (!saved)
        return saved;
    // The order matters: files are appended row by row, while landed copies and hashes are keyed
    // by the idx column. files[idx] is the right file only because the rows run 0, 1, 2 and so on
    // without gaps, as insertFiles writes them.
    c.each(QStringLiteral("SELECT idx, source_path, rel_dir, name, size, modified, landed_path, spooled, blake3, "
                          "hash_from_source FROM ingest_files WHERE job_id = ? ORDER BY idx"),
           {id}, [&](const Cursor &row) {
               const int idx = int(row.int64(0));
               IngestFile file{row.text(1), row.text(2), row.text(3), std::nullopt, optTime(row, 5)};
               // NULL is a size not known yet, which is not the same as a file of 0 bytes.
               if (!row.isNull(4))
                   file.size = row.int64(4);
               saved->files.append(std::move(file));
               if (!row.isNull(6))
                   saved->landed.insert(idx, LandedCopy{row.text(6), !row.isNull(7) && row.int64(7) == 1});
               if (!row.isNull(8))
                   saved->hashes.insert(idx, FileHash{row.text(8), !row.isNull(9) && row.int64(9) == 1});
           });
    // No order is needed here, since the items go into a map keyed by file index and destination
    // id.
    c.each(QStringLiteral("SELECT idx, dest_id, state, written_path, error, attempts, verification, found, "
                          "verified_at, resume, remote, found_size, found_inode FROM ingest_items WHERE job_id = ?"),
           {id}, [&](const Cursor &row) {
               IngestItemRecord item;
               item.jobId = id;
               item.idx = int(row.int64(0));
               item.destId = row.text(1);
               const QString state = row.text(2);
               // An unknown state throws, as a guess could make a copy look done or still to do.
               const std::optional<ItemState> known = enumFromName<ItemState>(state);
               if (!known)
                   unreadable(id, QStringLiteral("unknown item state \"%1\"").arg(state));
               item.state = *known;
               item.writtenPath = optText(row, 3);
               item.error = optText(row, 4);
               item.attempts = row.isNull(5) ? 0 : int(row.int64(5));
               // Unlike the state, an unknown method name is no error: it just leaves the item
               // without a verification method.
               if (!row.isNull(6))
                   item.verification = enumFromName<VerifyMethod>(row.text(6));
               item.found = optText(row, 7);
               item.verifiedAt = optTime(row, 8);
               item.resume = optText(row, 9);
               item.remote = optText(row, 10);
               if (!row.isNull(11))
                   item.foundSize = row.int64(11);
               if (!row.isNull(12))
                   item.foundInode = row.int64(12);
               saved->items.insert({item.idx, item.destId}, std::move(item));
           });
    return saved;
}

// Newest first. The filter leaves out just the status 'finished', so a job that ended with another
// status is still listed as unfinished.
QList<IngestJobRecord> listJobs(Connection &c, bool unfinishedOnly) {
    QList<IngestJobRecord> jobs;
    QString sql = QStringLiteral("SELECT ") + kJobColumns + QStringLiteral(" FROM ingest_jobs");
    if (unfinishedOnly)
        sql += QStringLiteral(" WHERE status <> 'finished'");
    sql += QStringLiteral(" ORDER BY created_at DESC");
    // jobOf throws on a job it cannot read, and that ends the whole listing, not just the one row.
    c.each(sql, {}, [&](const Cursor &row) { jobs.append(jobOf(row)); });
    return jobs;
}

// Follows the placeholders of the UPDATE in saveItem: eleven columns to set, then job id, index
// and destination id for the WHERE. Binding goes by position, so a swapped pair would still
// compile and put values in the wrong columns.
sql::Values itemValues(const IngestItemRecord &item) {
    sql::Value verification;
    if (item.verification)
        verification = toName(*item.verification);
    return {toName(item.state), item.writtenPath, item.error,    item.attempts, verification,
            item.found,         msOf(item.verifiedAt), item.resume, item.remote, item.foundSize,
            item.foundInode,    item.jobId,           item.idx,    item.destId};
}

} // namespace

SqliteIngestStore::SqliteIngestStore(AppDatabase &database, Clock &clock) : m_database(database), m_clock(clock) {}

// Job, files and items go in as one transaction, so a failure partway leaves no job with only some
// of its rows.
QCoro::Task<> SqliteIngestStore::createJob(IngestJobRecord record, QList<IngestFile> files, QStringList destIds) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    // Copied, not moved: GCC 12 can destroy a coroutine's moved-from parameters twice
    // (the lists are shared, not copied).
    QCoro::Task<> creating = db->transaction([record, files, destIds](Connection &c) {
        insertJob(c, record);
        insertFiles(c, record.id, files, destIds);
    });
    co_await std::move(creating);
}

QCoro::Task<std::optional<SavedIngest>> SqliteIngestStore::load(QString id) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QCoro::Task<std::optional<SavedIngest>> loading = db->run([id](Connection &c) { return loadJob(c, id); });
    std::optional<SavedIngest> saved = co_await std::move(loading);
    co_return saved;
}

QCoro::Task<QList<IngestJobRecord>> SqliteIngestStore::jobs(bool unfinishedOnly) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QCoro::Task<QList<IngestJobRecord>> listing =
        db->run([unfinishedOnly](Connection &c) { return listJobs(c, unfinishedOnly); });
    QList<IngestJobRecord> jobs = co_await std::move(listing);
    co_return jobs;
}

// Any status other than "running" also stamps the finish time. Going back to "running" leaves an
// earlier finish time in place, so the status, and not that time, tells whether a job is under
// way.
QCoro::Task<> SqliteIngestStore::setStatus(QString id, QString status) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    if (status == QLatin1String("running")) {
        QCoro::Task<> setting = db->execute(QStringLiteral("UPDATE ingest_jobs SET status = ? WHERE id = ?"),
                                            {status, id});
        co_await std::move(setting);
        co_return;
    }
    const std::int64_t now = m_clock.now().ms();
    QCoro::Task<> setting = db->execute(
        QStringLiteral("UPDATE ingest_jobs SET status = ?, finished_at = ? WHERE id = ?"), {status, now, id});
    co_await std::move(setting);
}

// A null path records that there is no landed copy: loadJob then adds no entry for the file,
// whatever `spooled` says.
QCoro::Task<> SqliteIngestStore::setLanded(QString jobId, int idx, std::optional<QString> path, bool spooled) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QCoro::Task<> setting =
        db->execute(QStringLiteral("UPDATE ingest_files SET landed_path = ?, spooled = ? WHERE job_id = ? AND idx = ?"),
                    {path, spooled ? 1 : 0, jobId, idx});
    co_await std::move(setting);
}

// The digest is lowercased so that it is stored in one form. The size is overwritten with the
// count passed in, which also fills it for a file listed without one; reverifyJob later hands that
// size to the check.
QCoro::Task<> SqliteIngestStore::setHash(QString jobId, int idx, FileHash hash, qint64 bytes) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QCoro::Task<> setting = db->execute(
        QStringLiteral(
            "UPDATE ingest_files SET blake3 = ?, hash_from_source = ?, size = ? WHERE job_id = ? AND idx = ?"),
        {hash.hex.toLower(), hash.fromSource ? 1 : 0, bytes, jobId, idx});
    co_await std::move(setting);
}

// Writes the whole item, not just what changed: an empty field becomes NULL. Callers therefore
// start from the stored record and alter it, as reverifyJob does. A key without a row matches
// nothing and changes nothing.
QCoro::Task<> SqliteIngestStore::saveItem(IngestItemRecord item) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QCoro::Task<> saving = db->execute(
        QStringLiteral("UPDATE ingest_items SET state = ?, written_path = ?, error = ?, attempts = ?, "
                       "verification = ?, found = ?, verified_at = ?, resume = ?, remote = ?, found_size = ?, "
                       "found_inode = ? "
                       "WHERE job_id = ? AND idx = ? AND dest_id = ?"),
        itemValues(item));
    co_await std::move(saving);
}

QCoro::Task<> SqliteIngestStore::setFolder(QString jobId, QString destId, FolderIdentity folder) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    // All folders of a job share one JSON column, so adding one means read, change and write back.
    // These belong in one transaction: if two destinations both read the old text, the later write
    // would drop the folder of the earlier one.
    QCoro::Task<> setting = db->transaction([jobId, destId, folder](Connection &c) {
        std::optional<QString> text;
        c.each(QStringLiteral("SELECT folders FROM ingest_jobs WHERE id = ?"), {jobId},
               [&](const Cursor &row) { text = optText(row, 0); });
        QMap<QString, FolderIdentity> folders = foldersOf(text);
        // A second call for the same destination replaces its folder; the other destinations keep
        // theirs.
        folders.insert(destId, folder);
        c.execute(QStringLiteral("UPDATE ingest_jobs SET folders = ? WHERE id = ?"), {foldersText(folders), jobId});
    });
    co_await std::move(setting);
}

// Puts only the parts named by the change into the statement, so the others keep their values. An
// interval of 30 with a check time gives "reverify_days = ?, reverified_at = ?" with 30, the
// milliseconds and the id as arguments.
QCoro::Task<> SqliteIngestStore::setReverify(QString id, ReverifyChange change) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    QStringList sets;
    sql::Values args;
    // Clearing wins when a change asks for both, and it adds no argument because NULL stands in
    // the text itself.
    if (change.clearEvery) {
        sets << QStringLiteral("reverify_days = NULL");
    } else if (change.everyDays) {
        sets << QStringLiteral("reverify_days = ?");
        args << *change.everyDays;
    }
    if (change.checkedAt) {
        sets << QStringLiteral("reverified_at = ?");
        args << change.checkedAt->ms();
    }
    // With nothing to set, the text would have an empty SET list, which is not valid SQL.
    if (sets.isEmpty())
        co_return;
    // Added last, because its placeholder comes after those of the SET list.
    args << id;
    QCoro::Task<> setting =
        db->execute(QStringLiteral("UPDATE ingest_jobs SET ") + sets.join(QStringLiteral(", ")) +
                        QStringLiteral(" WHERE id = ?"),
                    args);
    co_await std::move(setting);
}

QCoro::Task<> SqliteIngestStore::deleteJob(QString id) {
    const std::shared_ptr<sql::Database> db = co_await m_database.db();
    // Goes from the items up to the job, so at no step does a row refer to a job already deleted,
    // and the transaction keeps a failure from leaving half a job behind.
    QCoro::Task<> deleting = db->transaction([id](Connection &c) {
        c.execute(QStringLiteral("DELETE FROM ingest_items WHERE job_id = ?"), {id});
        c.execute(QStringLiteral("DELETE FROM ingest_files WHERE job_id = ?"), {id});
        c.execute(QStringLiteral("DELETE FROM ingest_jobs WHERE id = ?"), {id});
    });
    co_await std::move(deleting);
}

} // namespace mv::ingest
