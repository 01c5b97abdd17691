#pragma once

#include "app/data/db/sql.h"
#include "app/data/models/transfer_target.h"
#include "app/services/media/media_processor.h"
#include "app/services/platform/network_service.h"
#include "app/data/models/sent_records.h"
#include "photolib/asset.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace mv {

class Clock;
class Transport;

// What the transfer engine uses of the rest of App, each behind a narrow interface so
// that the engine runs headless in tests. `productionTransferServices()` wires them
// to the process-wide services.

// Makes a new, unconnected transport for a destination.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;
    virtual std::unique_ptr<Transport> build(const TransferTarget &target) = 0;
};
// The factory of the running app: buildTransport for every kind.
std::shared_ptr<TransportFactory> builtTransports();

// Turns an asset into a file to upload, and gets rid of it afterwards.
class AssetPreparer {
public:
    virtual ~AssetPreparer() = default;
    virtual QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool convertHeicToJpeg,
                                                             bool keepExif, TransferQuality quality) = 0;
    virtual void dispose(const PreparedFile &file) { file.dispose(); }
};

// Deletes originals from the photo library; answers how many went.
class OriginalsDeleter {
public:
    virtual ~OriginalsDeleter() = default;
    virtual QCoro::Task<int> deleteAssets(QStringList ids) = 0;
};

// The transfer records and history of the app database.
class TransferRecords {
public:
    virtual ~TransferRecords() = default;
    // `notBeforeMs`: the change time of the file sent; the record is dated no earlier.
    virtual QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                          std::optional<std::int64_t> size, std::int64_t notBeforeMs) = 0;
    virtual QCoro::Task<SentRecords> sentRecords(QString targetId) = 0;
    virtual QCoro::Task<> saveHistory(sql::Row row) = 0;
};

// The network status, read afresh.
class NetworkStatusSource {
public:
    virtual ~NetworkStatusSource() = default;
    virtual QCoro::Task<NetStatus> refresh() = 0;
};

// The transfer notifications.
class TransferNotifier {
public:
    virtual ~TransferNotifier() = default;
    virtual QCoro::Task<> showProgress(int done, QString targetName, int total) = 0;
    virtual QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName) = 0;
    virtual QCoro::Task<> clearProgress() = 0;
};

struct TransferServices {
    std::shared_ptr<TransportFactory> transports;
    std::shared_ptr<AssetPreparer> preparer;
    std::shared_ptr<OriginalsDeleter> deleter;
    std::shared_ptr<TransferRecords> records;
    std::shared_ptr<NetworkStatusSource> network;
    std::shared_ptr<TransferNotifier> notifier;
    Clock *clock = nullptr; // null: the system clock
};

class AppDatabase;
class MediaLibrary;
class Notifications;

// The services over given instances (production, and tests with temporary ones).
class MediaProcessorPreparer : public AssetPreparer {
public:
    explicit MediaProcessorPreparer(MediaProcessor &processor) : m_processor(processor) {}
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool convertHeicToJpeg, bool keepExif,
                                                     TransferQuality quality) override;

private:
    MediaProcessor &m_processor;
};

class MediaLibraryDeleter : public OriginalsDeleter {
public:
    explicit MediaLibraryDeleter(MediaLibrary &library) : m_library(library) {}
    QCoro::Task<int> deleteAssets(QStringList ids) override;

private:
    MediaLibrary &m_library;
};

// Records gather for a short window and go to the database in one transaction:
// each call still completes only once its own row is committed (and throws when
// that transaction failed), but a job of many small files makes one trip to the
// database thread per window rather than one per file.
class AppDatabaseRecords : public TransferRecords {
public:
    explicit AppDatabaseRecords(AppDatabase &database);
    QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                  std::optional<std::int64_t> size, std::int64_t notBeforeMs) override;
    QCoro::Task<SentRecords> sentRecords(QString targetId) override;
    QCoro::Task<> saveHistory(sql::Row row) override;

private:
    struct Batch;
    struct Writer;
    static void scheduleWrite(const std::shared_ptr<Writer> &writer);
    static QCoro::Task<> writeBatch(std::shared_ptr<Writer> writer);

    AppDatabase &m_database;
    std::shared_ptr<Writer> m_writer;
};

// The engine's services over the process-wide instances: buildTransport,
// MediaProcessor, MediaLibrary, AppDatabase, NetworkService and Notifications.
TransferServices productionTransferServices();

} // namespace mv
