#include "app/data/db/app_database.h"

#include <algorithm>

#include "app/core/log.h"
#include "app/core/private_files.h"
#include "app/data/db/damaged_database.h"
#include "app/data/db/schema.h"
#include "clock/clock.h"
#include "photolib/native_name.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>

#include <sqlite3.h>

#include <bit>
#include <stdexcept>

namespace mv {

using sql::Connection;
using sql::Value;
using sql::Values;

namespace {

const QString kLogTag = QStringLiteral("app");

std::int64_t toStored(std::uint64_t pattern) { return std::bit_cast<std::int64_t>(pattern); }
std::uint64_t fromStored(std::int64_t stored) { return std::bit_cast<std::uint64_t>(stored); }

std::optional<std::int64_t> parseDecimal(QStringView piece) {
    // Digits with an optional leading minus, nothing else (no blanks, no plus).
    if (piece.isEmpty())
        return std::nullopt;
    const qsizetype start = piece.front() == QLatin1Char('-') ? 1 : 0;
    if (start == piece.size())
        return std::nullopt;
    for (qsizetype i = start; i < piece.size(); ++i)
        if (piece[i] < QLatin1Char('0') || piece[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qlonglong v = piece.toLongLong(&ok, 10);
    return ok ? std::optional<std::int64_t>(v) : std::nullopt;
}

QSet<QString> firstColumnSet(Connection &c, const QString &sql, const Values &args, qsizetype expected = 0) {
    QSet<QString> ids;
    ids.reserve(expected); // growing a set of 100,000 ids step by step costs more than counting them first
    c.each(sql, args, [&](const sql::Cursor &row) { ids.insert(row.text(0)); });
    return ids;
}

// The first column of every row as an id set, each id read as `Cursor::text` reads it.
IdSet firstColumnIdSet(Connection &c, const QString &sql, const Values &args, qsizetype expected) {
    IdSet ids;
    ids.reserve(expected, expected * 24); // room for ids of about a path's length
    QString plain; // reused for every ASCII id, the usual kind
    c.each(sql, args, [&](const sql::Cursor &row) {
        const QByteArrayView bytes = row.utf8(0);
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        qsizetype i = 0;
        while (i < bytes.size() && p[i] < 0x80)
            ++i;
        if (i < bytes.size()) {
            ids.insert(photolib::nameFromNative(bytes));
            return;
        }
        plain = QLatin1StringView(bytes.data(), bytes.size()); // in place once it has the room
        ids.insert(plain);
    });
    return ids;
}

// Outside the coroutine: GCC 12 cannot keep a braced list's array in a coroutine frame.
sql::Row transferredRow(const QString &targetId, const QString &assetId, const std::optional<QString> &remotePath,
                        std::optional<std::int64_t> size, std::int64_t now) {
    return sql::Row{{QStringLiteral("target_id"), targetId},
                    {QStringLiteral("asset_id"), assetId},
                    {QStringLiteral("remote_path"), remotePath},
                    {QStringLiteral("size"), size},
                    {QStringLiteral("transferred_at"), now}};
}

} // namespace

std::optional<std::vector<std::uint64_t>> parseFrameHashes(QStringView text) {
    std::vector<std::uint64_t> out;
    for (QStringView piece : text.tokenize(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const auto v = parseDecimal(piece);
        if (!v)
            return std::nullopt;
        out.push_back(fromStored(*v));
    }
    return out;
}

QString formatFrameHashes(const std::vector<std::uint64_t> &frames) {
    QString out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        out += QString::number(qlonglong(toStored(frames[i])));
    }
    return out;
}

struct AppDatabase::OpenAttempt {
    // The result is taken out of its box by the first caller back: a future keeps its
    // result for as long as anything holds it (a watcher deleted later, say), and a
    // connection left there would stay open after the database is closed.
    QFuture<std::shared_ptr<Opened>> future;
};

AppDatabase &AppDatabase::instance() {
    // Created on first use; closed with the application so the last commits are
    // checkpointed and the thread is joined before the process ends.
    static AppDatabase *db = [] {
        auto *created = new AppDatabase(defaultPath());
        if (QCoreApplication::instance())
            qAddPostRoutine([] { delete &AppDatabase::instance(); });
        return created;
    }();
    return *db;
}

QString AppDatabase::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/murnavelle.db");
}

AppDatabase::AppDatabase(QString path, Clock *clock)
    : m_path(std::move(path)), m_clock(clock ? clock : &Clock::system()),
      m_thread(std::make_shared<sql::DbThread>(QStringLiteral("mv-database"))),
      m_replaced(std::make_shared<ReplacedHandler>()) {}

AppDatabase::~AppDatabase() {
    // The connection is closed on the database thread, after the jobs already posted
    // (unless a caller still holds the database).
    std::shared_ptr<sql::ConnectionSlot> slot = m_database ? m_database->slot() : nullptr;
    m_database.reset();
    m_thread->post([slot = std::move(slot)]() mutable { slot.reset(); });
}

void AppDatabase::setReplacedHandler(std::function<void(const QString &keptAs)> handler) {
    m_replaced->handler = std::move(handler);
}

namespace {

constexpr int kBusyTimeoutMs = 5000;

// SQLite does not call the busy handler everywhere (switching the journal mode, some
// lock upgrades while another connection opens the same new file); such steps are
// tried again here within the same time limit.
template <typename F> auto retryWhileBusy(F &&fn) {
    QElapsedTimer elapsed;
    elapsed.start();
    for (int pause = 5;; pause = std::min(pause * 2, 100)) {
        try {
            return fn();
        } catch (const sql::SqlError &e) {
            if (e.code() != 5 /* SQLITE_BUSY */ || elapsed.elapsed() > kBusyTimeoutMs)
                throw;
        }
        QThread::msleep(pause);
    }
}

bool onDisk(const QString &path) {
    return path != QLatin1String(":memory:") && !path.startsWith(QLatin1String("file:"));
}

// Closes a connection to a damaged file that was kept aside: nothing is written into
// it any more, and SQLite removes no journal by its name, which may be the new
// database's by now.
void closeDamaged(std::shared_ptr<Connection> &c) {
    if (!c)
        return;
    sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(c->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    c.reset();
}

} // namespace

AppDatabase::Opened AppDatabase::openConnection(const QString &path, FileIdentity *opened) {
    // The file and its folder are the owner's only; SQLite gives its -wal and -shm
    // files the database file's permissions.
    if (onDisk(path)) {
        QString error = makePrivateFolder(QFileInfo(path).absolutePath());
        if (error.isEmpty())
            error = makePrivateFile(path);
        if (!error.isEmpty())
            throw sql::SqlError(error);
    }
    std::shared_ptr<Connection> c = Connection::open(path);
    const FileIdentity identity = onDisk(path) ? fileIdentity(path) : FileIdentity{};
    if (opened)
        *opened = identity;
    try {
        prepare(*c);
    } catch (const sql::SqlError &e) {
        // A damaged file is closed here and kept aside by the caller.
        if (e.damaged())
            closeDamaged(c);
        throw;
    }
    return {std::move(c), identity};
}

void AppDatabase::prepare(Connection &connection) {
    Connection *c = &connection;
    // Two processes share the file (the app and the background pass).
    c->setBusyTimeout(kBusyTimeoutMs);
    const auto mode = retryWhileBusy([&] { return c->pragma(QStringLiteral("journal_mode = WAL")); });
    if (!mode || !mode->isText() || mode->toText().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        Log::w(kLogTag, QStringLiteral("database journal mode is %1, not wal; going on")
                            .arg(mode && mode->isText() ? mode->toText() : QStringLiteral("unknown")));
    // A power cut may lose the last commits; transfers and ingest redo those.
    c->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    // The connection lives as long as the app: keep up to 16 MiB of pages (default 2 MiB)
    // so the per-job lookups of sent assets read memory rather than the file.
    c->execute(QStringLiteral("PRAGMA cache_size = -16384"));

    // Reading the version, the steps and writing it back are one transaction.
    const int stored = retryWhileBusy([&] {
        return c->transaction([](Connection &tx) {
            const int version = tx.userVersion();
            schema::migrate(tx, version);
            if (version <= schema::kVersion)
                tx.setUserVersion(schema::kVersion);
            return version;
        });
    });
    if (stored > schema::kVersion)
        Log::w(kLogTag, QStringLiteral("database version %1 is newer than this build's %2; left as it is")
                            .arg(stored)
                            .arg(schema::kVersion));
    Log::i(kLogTag, stored >= schema::kVersion
                        ? QStringLiteral("database opened (version %1)").arg(stored)
                        : QStringLiteral("database opened, version %1 → %2").arg(stored).arg(schema::kVersion));
}

AppDatabase::Opened AppDatabase::openAnew(const QString &path, const FileIdentity &damaged, const sql::SqlError &why,
                                          const std::shared_ptr<ReplacedHandler> &replaced, Clock &clock) {
    // The file is kept as it was found: for whoever wants to look into it, and so
    // that nothing the new database is told is lost with the damaged one.
    const QString kept =
        keepDamagedDatabase(path, damaged, QDateTime::fromMSecsSinceEpoch(clock.now().ms()));
    if (kept.isEmpty()) {
        Log::w(kLogTag, QStringLiteral("the database %1 was damaged (%2); another process has started a new one")
                            .arg(path, why.message()));
    } else {
        Log::e(kLogTag, QStringLiteral("the database was damaged (%1); it was kept as %2 and a new one was started")
                            .arg(why.message(), kept));
        if (QCoreApplication *app = QCoreApplication::instance()) {
            // Told on the thread of the application, where the handler was set.
            QMetaObject::invokeMethod(
                app,
                [weak = std::weak_ptr<ReplacedHandler>(replaced), kept] {
                    if (const auto r = weak.lock(); r && r->handler)
                        r->handler(kept);
                },
                Qt::QueuedConnection);
        }
    }
    return openConnection(path);
}

AppDatabase::Opened AppDatabase::openOrStartAnew(const QString &path,
                                                 const std::shared_ptr<ReplacedHandler> &replaced, Clock &clock) {
    FileIdentity found;
    try {
        return openConnection(path, &found);
    } catch (const sql::SqlError &e) {
        // Locked, busy, unreadable or full is not damaged: that error stands.
        if (!e.damaged() || !onDisk(path))
            throw;
        return openAnew(path, found, e, replaced, clock);
    }
}

QCoro::Task<std::shared_ptr<sql::Database>> AppDatabase::db() {
    // Returned as copies: GCC 12 moves from a member named in co_return.
    if (m_database)
        co_return std::shared_ptr<sql::Database>(m_database);
    std::shared_ptr<OpenAttempt> attempt = m_opening;
    if (!attempt) {
        attempt = std::make_shared<OpenAttempt>();
        attempt->future = m_thread->post([path = m_path, replaced = m_replaced, clock = m_clock] {
            return std::make_shared<Opened>(openOrStartAnew(path, replaced, *clock));
        });
        m_opening = attempt;
    }
    std::shared_ptr<Opened> box;
    try {
        box = co_await attempt->future;
    } catch (...) {
        // The next call opens again; callers of this attempt all see its error.
        if (m_opening == attempt)
            m_opening.reset();
        throw;
    }
    if (!m_database) {
        Opened opened = std::move(*box);
        auto slot = std::make_shared<sql::ConnectionSlot>();
        slot->connection = std::move(opened.connection);
        // A file found damaged later, by any statement: kept aside like one found at
        // the open, and the statement runs again on the new database.
        slot->recover = [path = m_path, identity = opened.identity, replaced = m_replaced,
                         clock = m_clock](sql::ConnectionSlot &s, const sql::SqlError &why) mutable {
            if (!onDisk(path))
                return false;
            Opened fresh = openAnew(path, identity, why, replaced, *clock);
            closeDamaged(s.connection);
            s.connection = std::move(fresh.connection);
            identity = fresh.identity;
            return true;
        };
        m_database = std::make_shared<sql::Database>(m_thread, std::move(slot));
        m_opening.reset();
    }
    co_return std::shared_ptr<sql::Database>(m_database);
}

// The operations below build every argument before awaiting and await only named
// tasks: GCC 12 may destroy a temporary that sits in a co_await expression twice.

QCoro::Task<> AppDatabase::markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                           std::optional<std::int64_t> size, std::int64_t notBeforeMs) {
    auto database = co_await db();
    const sql::Row row =
        transferredRow(targetId, assetId, remotePath, size, std::max(m_clock->now().ms(), notBeforeMs));
    auto task = database->transaction(
        [row](Connection &c) { c.insert(QString::fromLatin1(schema::kTransferred), row, sql::OnConflict::replace); });
    co_await std::move(task);
}

QCoro::Task<> AppDatabase::markAllTransferred(QList<TransferMark> marks) {
    if (marks.isEmpty())
        co_return;
    auto database = co_await db();
    const std::int64_t now = m_clock->now().ms();
    QList<sql::Row> rows;
    rows.reserve(marks.size());
    for (const TransferMark &mark : marks)
        rows.append(transferredRow(mark.targetId, mark.assetId, mark.remotePath, mark.size,
                                   std::max(now, mark.notBeforeMs)));
    auto task = database->transaction([rows](Connection &c) {
        for (const sql::Row &row : rows)
            c.insert(QString::fromLatin1(schema::kTransferred), row, sql::OnConflict::replace);
    });
    co_await std::move(task);
}

QCoro::Task<QSet<QString>> AppDatabase::transferredAssetIds(QString targetId) {
    auto database = co_await db();
    auto task = database->run([targetId](Connection &c) {
        const qsizetype count =
            c.select(QStringLiteral("SELECT COUNT(*) AS n FROM transferred WHERE target_id = ?"), {targetId})
                .front()
                .int64(u"n");
        return firstColumnSet(c, QStringLiteral("SELECT asset_id FROM transferred WHERE target_id = ?"), {targetId},
                              count);
    });
    co_return co_await std::move(task);
}

QCoro::Task<SentRecords> AppDatabase::sentRecords(QString targetId) {
    auto database = co_await db();
    auto task = database->run([targetId](Connection &c) {
        SentRecords records;
        records.reserve(c.select(QStringLiteral("SELECT COUNT(*) AS n FROM transferred WHERE target_id = ?"), {targetId})
                            .front()
                            .int64(u"n"));
        c.each(QStringLiteral("SELECT asset_id, transferred_at FROM transferred WHERE target_id = ?"), {targetId},
               [&](const sql::Cursor &row) { records.add(row.utf8(0), row.int64(1)); });
        return records;
    });
    co_return co_await std::move(task);
}

QCoro::Task<IdSet> AppDatabase::allTransferredAssetIds() {
    auto database = co_await db();
    auto task = database->run([](Connection &c) {
        // Every row, the set keeping one of each: DISTINCT would build a sorted copy of
        // the ids first. Sized by the rows (as many as the ids, or more when an asset
        // went to several targets), so the set never grows on the way.
        const qsizetype rows =
            c.select(QStringLiteral("SELECT COUNT(*) AS n FROM transferred"), {}).front().int64(u"n");
        return firstColumnIdSet(c, QStringLiteral("SELECT asset_id FROM transferred"), {}, rows);
    });
    co_return co_await std::move(task);
}

QCoro::Task<std::int64_t> AppDatabase::countTransferred(QString targetId) {
    auto database = co_await db();
    auto task = database->run([targetId](Connection &c) {
        return c.select(QStringLiteral("SELECT COUNT(*) AS n FROM transferred WHERE target_id = ?"), {targetId})
            .front()
            .int64(u"n");
    });
    co_return co_await std::move(task);
}

QCoro::Task<> AppDatabase::clearTransferred(QString targetId) {
    auto database = co_await db();
    auto task = database->transaction([targetId](Connection &c) {
        c.remove(QString::fromLatin1(schema::kTransferred), QStringLiteral("target_id = ?"), {targetId});
    });
    co_await std::move(task);
}

QCoro::Task<> AppDatabase::clearAllTransferred() {
    auto database = co_await db();
    auto task = database->transaction([](Connection &c) { c.remove(QString::fromLatin1(schema::kTransferred)); });
    co_await std::move(task);
}

const QStringList &AppDatabase::historyColumns() {
    static const QStringList columns{
        QStringLiteral("id"),         QStringLiteral("target_id"),   QStringLiteral("target_name"),
        QStringLiteral("started_at"), QStringLiteral("finished_at"), QStringLiteral("total"),
        QStringLiteral("succeeded"),  QStringLiteral("failed"),      QStringLiteral("skipped"),
        QStringLiteral("bytes"),      QStringLiteral("automatic"),   QStringLiteral("error")};
    return columns;
}

namespace {
// The row's values in column order; its keys must be exactly the history columns.
Values historyValues(const sql::Row &row) {
    const QStringList &columns = AppDatabase::historyColumns();
    for (const QString &name : row.names())
        if (!columns.contains(name))
            throw std::invalid_argument("history row has an unknown column: " + name.toStdString());
    Values values;
    for (const QString &column : columns) {
        if (!row.contains(column))
            throw std::invalid_argument("history row lacks the column: " + column.toStdString());
        values.push_back(row[column]);
    }
    if (row.size() != columns.size())
        throw std::invalid_argument("history row names a column twice");
    return values;
}
} // namespace

QCoro::Task<> AppDatabase::saveHistory(sql::Row row) {
    // Fixed statement text; the row only supplies values, checked before anything runs.
    const Values values = historyValues(row);
    auto database = co_await db();
    auto task = database->transaction([values](Connection &c) {
        static const QString statement =
            sql::insertSql(QString::fromLatin1(schema::kHistory), historyColumns(), sql::OnConflict::replace);
        c.execute(statement, values);
    });
    co_await std::move(task);
}

QCoro::Task<QList<sql::Row>> AppDatabase::history() {
    auto database = co_await db();
    auto task = database->run([](Connection &c) {
        return c.query(sql::Query{.table = QString::fromLatin1(schema::kHistory),
                                  .columns = historyColumns(),
                                  .orderBy = QStringLiteral("started_at DESC"),
                                  .limit = 100});
    });
    co_return co_await std::move(task);
}

QCoro::Task<> AppDatabase::saveAnalysis(QHash<QString, AssetAnalysis> entries) {
    auto database = co_await db();
    auto task = database->transaction([entries](Connection &c) {
        static const QString statement = QStringLiteral("INSERT OR REPLACE INTO asset_analysis "
                                                        "(asset_id, modified, hash, sharpness, frames, face, "
                                                        "blake3, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const AssetAnalysis &a = it.value();
            c.execute(statement, {it.key(), a.modified, a.hash ? Value(toStored(*a.hash)) : Value(), Value(a.sharpness),
                                  a.frames ? Value(formatFrameHashes(*a.frames)) : Value(), Value(a.face),
                                  Value(a.blake3), Value(a.detail)});
        }
    });
    co_await std::move(task);
}

QCoro::Task<QHash<QString, AssetAnalysis>> AppDatabase::analysisCache() {
    auto database = co_await db();
    auto task = database->run([](Connection &c) {
        QHash<QString, AssetAnalysis> out;
        QStringList damaged;
        c.each(QStringLiteral("SELECT asset_id, modified, hash, sharpness, frames, face, blake3, detail "
                              "FROM asset_analysis"),
               {},
               [&](const sql::Cursor &row) {
                   AssetAnalysis a;
                   const QString id = row.text(0);
                   a.modified = row.int64(1);
                   if (!row.isNull(2))
                       a.hash = fromStored(row.int64(2));
                   if (!row.isNull(3))
                       a.sharpness = row.real(3);
                   if (!row.isNull(4)) {
                       a.frames = parseFrameHashes(row.text(4));
                       if (!a.frames) {
                           damaged.push_back(id);
                           return;
                       }
                   }
                   if (!row.isNull(5))
                       a.face = row.real(5);
                   // Only a digest of the right length counts; anything else is worked out again.
                   if (const Value digest = row.value(6); digest.isBlob() && digest.toBlob().size() == 32)
                       a.blake3 = digest.toBlob();
                   if (const Value detail = row.value(7); detail.isBlob())
                       a.detail = detail.toBlob();
                   out.insert(id, std::move(a));
               });
        if (!damaged.isEmpty())
            Log::w(kLogTag, QStringLiteral("analysis cache: %1 rows with unreadable frame hashes left out (first: %2)")
                                .arg(damaged.size())
                                .arg(damaged.front()));
        return out;
    });
    co_return co_await std::move(task);
}

QCoro::Task<QSet<QString>> AppDatabase::declutterKept() {
    auto database = co_await db();
    auto task = database->run(
        [](Connection &c) { return firstColumnSet(c, QStringLiteral("SELECT asset_id FROM declutter_kept"), {}); });
    co_return co_await std::move(task);
}

QCoro::Task<> AppDatabase::markNotClutter(QSet<QString> assetIds) {
    auto database = co_await db();
    const std::int64_t now = m_clock->now().ms();
    auto task = database->transaction([assetIds, now](Connection &c) {
        for (const QString &id : assetIds)
            c.execute(QStringLiteral("INSERT OR REPLACE INTO declutter_kept (asset_id, kept_at) VALUES (?, ?)"),
                      {id, now});
    });
    co_await std::move(task);
}

QCoro::Task<> AppDatabase::forgetAssets(QSet<QString> assetIds) {
    auto database = co_await db();
    auto task = database->transaction([assetIds](Connection &c) {
        for (const QString &id : assetIds) {
            c.execute(QStringLiteral("DELETE FROM asset_analysis WHERE asset_id = ?"), {id});
            c.execute(QStringLiteral("DELETE FROM declutter_kept WHERE asset_id = ?"), {id});
        }
    });
    co_await std::move(task);
}

} // namespace mv
