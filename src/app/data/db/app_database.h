#pragma once

#include "app/data/db/damaged_database.h"
#include "app/data/db/database.h"
#include "app/data/db/id_set.h"
#include "app/data/models/sent_records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mv {

class Clock;

// The cached declutter analysis of one asset (a row of asset_analysis without its id).
struct AssetAnalysis {
    std::int64_t modified = 0; // the asset's modification time, seconds
    // 64-bit difference hash; stored in SQLite's signed integer (top bit set → negative).
    std::optional<std::uint64_t> hash{};
    std::optional<double> sharpness{};
    std::optional<std::vector<std::uint64_t>> frames{}; // hashes of video frames
    std::optional<double> face{};                       // -1: no usable face
    // Worked out only for photos and videos that share a duplicate key with another:
    std::optional<QByteArray> blake3{}; // BLAKE3 of the main file, 32 bytes
    std::optional<QByteArray> detail{}; // the analysed thumbnail's brightness (fingerprint.h)

    friend bool operator==(const AssetAnalysis &, const AssetAnalysis &) = default;
};

// The single SQLite database of App, "murnavelle.db" in the application data folder:
// transfer records and history, the ingest tables and the declutter cache.
//
// One connection on one serial database thread; every operation is awaited. The
// first call opens the file (creating or upgrading the schema in one transaction);
// calls that arrive meanwhile wait for that same open. A failed open leaves nothing
// behind, and the next call tries again. No operation catches database errors, with
// one exception: a file found damaged, at the open or by any later statement, is kept
// aside as "murnavelle.db.damaged-<time>" (damaged_database.h), a new database is
// started in its place, and the open or the statement goes on there. A file that is
// only locked or busy is never taken for damaged.
class AppDatabase {
public:
    static AppDatabase &instance();

    // A database on `path` (tests, benchmarks, the background pass).
    explicit AppDatabase(QString path, Clock *clock = nullptr);
    ~AppDatabase();
    AppDatabase(const AppDatabase &) = delete;
    AppDatabase &operator=(const AppDatabase &) = delete;

    static QString defaultPath();
    const QString &path() const { return m_path; }

    // Called on the application's thread after a damaged file was kept aside (the
    // path it was kept at) and a new database started.
    void setReplacedHandler(std::function<void(const QString &keptAs)> handler);

    // The open database; the ingest store runs its own statements on it.
    QCoro::Task<std::shared_ptr<sql::Database>> db();

    // `notBeforeMs`: the record's time is at least this (the change time of the file
    // sent, so that the record covers it even when the file's clock runs ahead).
    QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                  std::optional<std::int64_t> size, std::int64_t notBeforeMs = 0);
    // One record of `markTransferred`.
    struct TransferMark {
        QString targetId;
        QString assetId;
        std::optional<QString> remotePath;
        std::optional<std::int64_t> size;
        std::int64_t notBeforeMs = 0;
    };
    // Several records in one transaction: all of them or none.
    QCoro::Task<> markAllTransferred(QList<TransferMark> marks);
    QCoro::Task<QSet<QString>> transferredAssetIds(QString targetId);
    // The assets recorded for one destination, each with its record's time.
    QCoro::Task<SentRecords> sentRecords(QString targetId);
    // Every asset recorded as sent to any destination, once each.
    QCoro::Task<IdSet> allTransferredAssetIds();
    QCoro::Task<std::int64_t> countTransferred(QString targetId);
    QCoro::Task<> clearTransferred(QString targetId);
    QCoro::Task<> clearAllTransferred();

    // The twelve history columns.
    static const QStringList &historyColumns();
    // Inserts or replaces one history row. Its keys must be exactly the twelve
    // columns; anything else throws std::invalid_argument and writes nothing.
    QCoro::Task<> saveHistory(sql::Row row);
    // At most 100 rows, latest started_at first.
    QCoro::Task<QList<sql::Row>> history();

    // All rows or none.
    QCoro::Task<> saveAnalysis(QHash<QString, AssetAnalysis> entries);
    // Every cached analysis. A row whose frames text holds a piece that is not a
    // decimal 64-bit integer is left out (with a warning), so it is analysed again.
    QCoro::Task<QHash<QString, AssetAnalysis>> analysisCache();
    QCoro::Task<QSet<QString>> declutterKept();
    QCoro::Task<> markNotClutter(QSet<QString> assetIds);
    QCoro::Task<> forgetAssets(QSet<QString> assetIds);

private:
    struct OpenAttempt;
    struct ReplacedHandler {
        std::function<void(const QString &keptAs)> handler;
    };
    struct Opened {
        std::shared_ptr<sql::Connection> connection;
        FileIdentity identity; // of the file opened
    };
    // Run on the database thread.
    // `opened`: set to the file opened as soon as it is open.
    static Opened openConnection(const QString &path, FileIdentity *opened = nullptr);
    static void prepare(sql::Connection &connection);
    static Opened openOrStartAnew(const QString &path, const std::shared_ptr<ReplacedHandler> &replaced,
                                  Clock &clock);
    static Opened openAnew(const QString &path, const FileIdentity &damaged, const sql::SqlError &why,
                           const std::shared_ptr<ReplacedHandler> &replaced, Clock &clock);

    QString m_path;
    Clock *m_clock;
    std::shared_ptr<sql::DbThread> m_thread;
    std::shared_ptr<ReplacedHandler> m_replaced;
    std::shared_ptr<sql::Database> m_database;
    std::shared_ptr<OpenAttempt> m_opening;
};

// "12,,34" → [12, 34]; "" → []; none when a piece is not a decimal 64-bit integer.
std::optional<std::vector<std::uint64_t>> parseFrameHashes(QStringView text);
QString formatFrameHashes(const std::vector<std::uint64_t> &frames);

} // namespace mv
