#include "app/services/transfer/transfer_services.h"

#include "app/core/clock.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/notifications.h"
#include "app/services/transport/build_transport.h"

namespace mv {

QCoro::Task<std::optional<PreparedFile>> MediaProcessorPreparer::prepare(photolib::AssetPtr asset,
                                                                         bool convertHeicToJpeg, bool keepExif,
                                                                         TransferQuality quality) {
    QCoro::Task<std::optional<PreparedFile>> preparing =
        m_processor.prepare(std::move(asset), convertHeicToJpeg, keepExif, quality);
    std::optional<PreparedFile> prepared = co_await preparing;
    co_return prepared;
}

QCoro::Task<int> MediaLibraryDeleter::deleteAssets(QStringList ids) {
    QCoro::Task<QStringList> deleting = m_library.deleteAssets(std::move(ids));
    const QStringList deleted = co_await deleting;
    const int count = static_cast<int>(deleted.size());
    co_return count;
}

QCoro::Task<> AppDatabaseRecords::markTransferred(QString targetId, QString assetId, std::optional<QString> remotePath,
                                                  std::optional<std::int64_t> size) {
    QCoro::Task<> marking =
        m_database.markTransferred(std::move(targetId), std::move(assetId), std::move(remotePath), size);
    co_await marking;
}

QCoro::Task<QSet<QString>> AppDatabaseRecords::transferredAssetIds(QString targetId) {
    QCoro::Task<QSet<QString>> loading = m_database.transferredAssetIds(std::move(targetId));
    QSet<QString> ids = co_await loading;
    co_return ids;
}

QCoro::Task<> AppDatabaseRecords::saveHistory(sql::Row row) {
    QCoro::Task<> saving = m_database.saveHistory(std::move(row));
    co_await saving;
}

namespace {

class BuiltTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override { return buildTransport(target); }
};

class ServiceNetwork : public NetworkStatusSource {
public:
    QCoro::Task<NetStatus> refresh() override {
        QCoro::Task<NetStatus> refreshing = NetworkService::instance().refresh();
        const NetStatus status = co_await refreshing;
        co_return status;
    }
};

class DesktopNotifier : public TransferNotifier {
public:
    QCoro::Task<> showProgress(int done, QString targetName, int total) override {
        QCoro::Task<> showing = Notifications::instance().showProgress(done, std::move(targetName), total);
        co_await showing;
    }
    QCoro::Task<> showComplete(int failed, int skipped, int succeeded, QString targetName) override {
        QCoro::Task<> showing =
            Notifications::instance().showComplete(failed, skipped, succeeded, std::move(targetName));
        co_await showing;
    }
    QCoro::Task<> clearProgress() override {
        QCoro::Task<> clearing = Notifications::instance().clearProgress();
        co_await clearing;
    }
};

} // namespace

TransferServices productionTransferServices() {
    TransferServices services;
    services.transports = std::make_shared<BuiltTransports>();
    services.preparer = std::make_shared<MediaProcessorPreparer>(MediaProcessor::instance());
    services.deleter = std::make_shared<MediaLibraryDeleter>(MediaLibrary::instance());
    services.records = std::make_shared<AppDatabaseRecords>(AppDatabase::instance());
    services.network = std::make_shared<ServiceNetwork>();
    services.notifier = std::make_shared<DesktopNotifier>();
    services.clock = &Clock::system();
    return services;
}

} // namespace mv
