#include "app/services/explorer/iphone_photos_index.h"

#include "app/core/async_mutex.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "photolib/sqlite.h"

#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace mv {

namespace {

using photolib::sql::Statement;

const QString kIphonePhotosIndexTag = QStringLiteral("iphone");

// 2001-01-01 00:00:00 UTC, the database's zero, in ms since 1970.
constexpr std::int64_t kReferenceMs = 978307200000LL;
// How long a reading waits for the copy's lock (a copy being made, another reader).
constexpr int kIndexBusyTimeoutMs = 5000;
// The longest a reading may take: a real index of 100,000 photos reads in about a second.
constexpr std::int64_t kIndexReadLimitMs = 30000;

// One reading of a phone's copy at a time: the copy and its log are shared by
// everything that reads that phone.
std::shared_ptr<std::mutex> readerLockOf(const QString &path)
{
    static std::mutex guard;
    static std::map<QString, std::weak_ptr<std::mutex>> locks;
    const std::lock_guard lock(guard);
    std::erase_if(locks, [](const auto &entry) { return entry.second.expired(); });
    std::shared_ptr<std::mutex> found = locks[path].lock();
    if (!found) {
        found = std::make_shared<std::mutex>();
        locks[path] = found;
    }
    return found;
}

// The same for coroutines on the main thread: they wait without holding a worker.
std::shared_ptr<AsyncMutex> queueOf(const QString &path)
{
    static std::map<QString, std::weak_ptr<AsyncMutex>> queues;
    std::erase_if(queues, [](const auto &entry) { return entry.second.expired(); });
    std::shared_ptr<AsyncMutex> found = queues[path].lock();
    if (!found) {
        found = std::make_shared<AsyncMutex>();
        queues[path] = found;
    }
    return found;
}

// The columns read, in query order. Only these names ever reach the query: the
// database comes from the phone.
const char *const kColumns[] = {"ZDIRECTORY",   "ZFILENAME",    "ZDATECREATED", "ZADDEDDATE",
                                "ZHASADJUSTMENTS", "ZADJUSTMENTSSTATE", "ZKINDSUBTYPE", "ZTRASHEDSTATE",
                                "ZWIDTH",       "ZHEIGHT",      "ZDURATION"};

// Owns the handle: closed on every path out, so no descriptor outlives a reading.
struct Database {
    sqlite3 *db = nullptr;
    ~Database() { sqlite3_close_v2(db); }
};

// The row's values by column name; a column the database lacks, and a value of
// another type than the field's, read as none for that field alone.
class Row {
public:
    Row(const Statement &statement, const QHash<QString, int> &index) : m_statement(statement), m_index(index) {}

    std::optional<QString> text(const char *column) const
    {
        const int c = m_index.value(QLatin1String(column), -1);
        if (c < 0 || sqlite3_column_type(m_statement.handle(), c) != SQLITE_TEXT)
            return std::nullopt;
        return m_statement.text(c);
    }

    std::optional<double> number(const char *column) const
    {
        const int c = m_index.value(QLatin1String(column), -1);
        if (c < 0)
            return std::nullopt;
        const int type = sqlite3_column_type(m_statement.handle(), c);
        if (type == SQLITE_INTEGER)
            return double(m_statement.int64(c));
        if (type == SQLITE_FLOAT)
            return m_statement.real(c);
        return std::nullopt;
    }

private:
    const Statement &m_statement;
    const QHash<QString, int> &m_index;
};

std::optional<Timestamp> dateFrom(std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e13)
        return std::nullopt;
    return Timestamp::fromMs(kReferenceMs + std::llround(*seconds * 1000.0));
}

std::optional<int> truncated(std::optional<double> value)
{
    if (!value || !std::isfinite(*value) || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(std::trunc(*value));
}

bool nonZero(std::optional<double> value) { return value && *value != 0; }

// Whether ZASSET is a table: a view (or anything else) can stand for rows without end.
bool assetIsTable(sqlite3 *db)
{
    Statement kind(db, "SELECT type FROM sqlite_master WHERE name = 'ZASSET' COLLATE NOCASE");
    bool table = false;
    while (kind.step()) {
        if (kind.text(0) != QLatin1String("table"))
            return false;
        table = true;
    }
    return table;
}

QSet<QString> presentColumns(sqlite3 *db)
{
    QSet<QString> present;
    Statement info(db, "PRAGMA table_info(ZASSET)");
    while (info.step())
        present.insert(info.text(1).toUpper());
    return present;
}

PhotosIndex readRecords(sqlite3 *db, const QSet<QString> &present, qsizetype maxRows)
{
    QStringList selected;
    QHash<QString, int> index;
    for (const char *column : kColumns) {
        if (!present.contains(QLatin1String(column)))
            continue;
        index.insert(QLatin1String(column), static_cast<int>(selected.size()));
        selected << QLatin1String(column);
    }
    const QByteArray sql = "SELECT " + selected.join(QStringLiteral(", ")).toLatin1() + " FROM ZASSET";
    Statement query(db, sql.constData());
    const Row row(query, index);
    PhotosIndex records;
    qsizetype rows = 0;
    while (query.step()) {
        if (++rows > maxRows) {
            Log::w(kIphonePhotosIndexTag, QStringLiteral("the photo index holds more rows than the roll has photos; "
                                                         "read the first %1")
                                              .arg(maxRows));
            break;
        }
        const std::optional<QString> directory = row.text("ZDIRECTORY");
        const std::optional<QString> filename = row.text("ZFILENAME");
        if (!directory || !filename)
            continue;
        PhotosAssetInfo info;
        info.created = dateFrom(row.number("ZDATECREATED"));
        info.added = dateFrom(row.number("ZADDEDDATE"));
        info.edited = nonZero(row.number("ZHASADJUSTMENTS")) || nonZero(row.number("ZADJUSTMENTSSTATE"));
        info.live = truncated(row.number("ZKINDSUBTYPE")) == 2;
        info.trashed = nonZero(row.number("ZTRASHEDSTATE"));
        info.width = truncated(row.number("ZWIDTH"));
        info.height = truncated(row.number("ZHEIGHT"));
        info.duration = row.number("ZDURATION");
        records.insert(IPhonePhotosIndex::rollPath(*directory, *filename), info);
    }
    return records;
}

// Ends a statement that runs past its time.
int pastDeadline(void *deadline)
{
    return QDateTime::currentMSecsSinceEpoch() > *static_cast<const std::int64_t *>(deadline) ? 1 : 0;
}

} // namespace

QString IPhonePhotosIndex::rollPath(const QString &directory, const QString &filename)
{
    QString folder = directory;
    if (folder.startsWith(QLatin1String("DCIM/")))
        folder = folder.mid(5);
    else if (folder == QLatin1String("DCIM"))
        folder.clear();
    if (folder.isEmpty())
        return filename;
    return folder + QLatin1Char('/') + filename;
}

std::optional<PhotosIndex> IPhonePhotosIndex::readBlocking(const QString &path, qsizetype maxRows)
{
    const std::shared_ptr<std::mutex> reader = readerLockOf(path);
    const std::lock_guard one(*reader);
    Database database;
    // Read-only: the engine still reads the writes held in the copied log, and leaves
    // the log where it is. A reading that folded the log into the copy and removed it
    // could meet another one that then read the copy without it (a deleted photo back).
    // The database is the phone's: no link followed, nothing in its schema trusted.
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &database.db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        const QString error = database.db ? QString::fromUtf8(sqlite3_errmsg(database.db)) : QStringLiteral("out of memory");
        Log::w(kIphonePhotosIndexTag, QStringLiteral("could not open the photo index: ") + error);
        return std::nullopt;
    }
    sqlite3_busy_timeout(database.db, kIndexBusyTimeoutMs);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(database.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    const std::int64_t deadline = QDateTime::currentMSecsSinceEpoch() + kIndexReadLimitMs;
    sqlite3_progress_handler(database.db, 10000, pastDeadline, const_cast<std::int64_t *>(&deadline));
    try {
        if (!assetIsTable(database.db)) {
            Log::w(kIphonePhotosIndexTag, QStringLiteral("the photo index has no ZASSET table with file names"));
            return std::nullopt;
        }
        const QSet<QString> present = presentColumns(database.db);
        if (!present.contains(QStringLiteral("ZFILENAME")) || !present.contains(QStringLiteral("ZDIRECTORY"))) {
            Log::w(kIphonePhotosIndexTag, QStringLiteral("the photo index has no ZASSET table with file names"));
            return std::nullopt;
        }
        return readRecords(database.db, present, maxRows);
    } catch (const std::exception &e) {
        Log::w(kIphonePhotosIndexTag, QStringLiteral("could not read the photo index: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

QCoro::Task<std::optional<PhotosIndex>> IPhonePhotosIndex::read(QString path, qsizetype maxRows)
{
    const std::shared_ptr<AsyncMutex> queue = queueOf(path);
    auto waiting = queue->lock();
    AsyncMutex::Guard turn = co_await waiting;
    QCoro::Task<std::optional<PhotosIndex>> reading =
        runInPool(*QThreadPool::globalInstance(), [path, maxRows] { return readBlocking(path, maxRows); });
    std::optional<PhotosIndex> index = co_await std::move(reading);
    co_return index;
}

} // namespace mv
