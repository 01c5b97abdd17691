#include "app/services/transfer/transfer_services.h"

#include "app/core/clock.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/notifications.h"
#include "app/services/transport/build_transport.h"

namespace mv {
namespace {

class BuiltTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override { return buildTransport(target); }
};

class ProcessorPreparer : public AssetPreparer {
public:
    QCoro::Task<std::optional<PreparedFile>> prepare(photolib::AssetPtr asset, bool convertHeicToJpeg, bool keepExif,
                                                     TransferQuality quality) override {
        return MediaProcessor::instance().prepare(std::move(asset), convertHeicToJpeg, keepExif, quality);
    }
};

class LibraryDeleter : public OriginalsDeleter {
public:
    QCoro::Task<int> deleteAssets(QStringList ids) override {
        QCoro::Task<QStringList> deleting = MediaLibrary::instance().deleteAssets(std::move(ids));
        const QStringList deleted = co_await deleting;
        const int count = static_cast<int>(deleted.size());
        co_return count;
    }
};

class DatabaseRecords : public TransferRecords {
public:
    QCoro::Task<> markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                  std::optional<std::int64_t> size) override {
        return AppDatabase::instance().markTransferred(std::move(targetId), std::move(assetId), std::move(remotePath),
                                                       size);
    }
    QCoro::Task<QSet<QString>> transferredAssetIds(QString targetId) override {
        return AppDatabase::instance().transferredAssetIds(std::move(targetId));
    }
    QCoro::Task<> saveHistory(sql::Row row) override { return AppDatabase::instance().saveHistory(std::move(row)); }
};

class ServiceNetwork : public NetworkStatusSource {
public:
    QCoro::Task<NetStatus> refresh() override { return NetworkService::instance().refresh(); }
};

class DesktopNotifier : public TransferNotifier {
public:
    QCoro::Task<> showProgress(int done, QString targetName, int total) override {
        return Notifications::instance().showProgress(done, std::move(targetName), total);
    }
    QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName) override {
        return Notifications::instance().showComplete(failed, skipped, succeeded, std::move(targetName));
    }
    QCoro::Task<> clearProgress() override { return Notifications::instance().clearProgress(); }
};

} // namespace

TransferServices productionTransferServices() {
    TransferServices services;
    services.transports = std::make_shared<BuiltTransports>();
    services.preparer = std::make_shared<ProcessorPreparer>();
    services.deleter = std::make_shared<LibraryDeleter>();
    services.records = std::make_shared<DatabaseRecords>();
    services.network = std::make_shared<ServiceNetwork>();
    services.notifier = std::make_shared<DesktopNotifier>();
    services.clock = &Clock::system();
    return services;
}

} // namespace mv
