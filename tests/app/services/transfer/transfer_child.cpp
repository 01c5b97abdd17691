// A real transfer job in a process of its own, for the tests that kill it midway or
// run two of them against one folder: a folder photo library, the asset
// preparation, an app database and a local folder destination, all real.
//
//   transfer_child ROOT INDEX_DIR DATABASE DEST TARGET_ID FOLDER_TEMPLATE WORKERS
//
// Sends every item of the library's all-items album (skipping what the database
// records as sent), prints "ended <n>" as each item ends and "done <sent> <skipped>
// <failed>" when the job ends.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/local_folder_transport.h"
#include "photolib/folder_photo_library.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"

#include <QCoreApplication>

#include <cstdio>

using namespace mv;

namespace {

class FolderTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        const QString folder = target.basePath();
        return std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
    }
};

class NoDeletions : public OriginalsDeleter {
public:
    QCoro::Task<int> deleteAssets(QStringList) override { co_return 0; }
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: transfer_child ROOT INDEX_DIR DATABASE DEST TARGET_ID FOLDER_TEMPLATE WORKERS\n");
        return 2;
    }
    photolib::FolderPhotoLibrary::Options options;
    options.root = args[1];
    options.cacheDir = args[2];
    options.watch = false;
    auto library = std::make_shared<photolib::FolderPhotoLibrary>(options);
    test::runSync(library->reindex(), std::chrono::minutes(5));
    const auto albums =
        test::runSync(library->albums(photolib::MediaTypes::imagesAndVideos, MediaLibrary::newestFirst(), true));
    if (albums.size() != 1) {
        std::fprintf(stderr, "no all-items album\n");
        return 3;
    }
    const qint64 count = test::runSync(library->assetCount(albums[0]));
    photolib::AssetList assets = test::runSync(library->assetRange(albums[0], 0, count));

    MediaProcessor processor(library, args[2] + QStringLiteral("/prep"));
    AppDatabase database(args[3]);
    auto notifier = std::make_shared<test::RecordingNotifier>();
    TransferServices services;
    services.transports = std::make_shared<FolderTransports>();
    services.preparer = std::make_shared<MediaProcessorPreparer>(processor);
    services.deleter = std::make_shared<NoDeletions>();
    services.records = std::make_shared<AppDatabaseRecords>(database);
    services.network = std::make_shared<test::FixedNetwork>();
    services.notifier = notifier;
    TransferEngine engine(services);
    // Each item that ends is told at once, so that a test can kill the job after a
    // given number of them, whatever the speed of the machine.
    int told = 0;
    QObject::connect(&engine, &TransferEngine::jobChanged, &engine, [&told](std::shared_ptr<const TransferJob> job) {
        if (!job)
            return;
        const int ended = job->completed();
        for (; told < ended; ++told)
            std::printf("ended %d\n", told + 1);
        std::fflush(stdout);
    });

    const TransferTarget target =
        TransferTarget(args[5]).copyWith({.name = QStringLiteral("Archive"),
                                          .kind = TargetKind::localFolder,
                                          .basePath = args[4],
                                          .organize = OrganizeRules().copyWith({.folderTemplate = args[6]}),
                                          .wifiPhotoQuality = TransferQuality::original});
    TransferRequest request{.target = target,
                            .assets = std::move(assets),
                            .albumName = QStringLiteral("Pictures"),
                            .deviceName = QStringLiteral("desk"),
                            .automatic = false,
                            .skipAlreadyTransferred = true,
                            .concurrency = args[7].toInt()};
    test::runSync(engine.start(std::move(request)));
    const bool ended = test::processEventsUntil(
        [&] { return engine.current() && isFinal(engine.current()->state()) && !notifier->completes().isEmpty(); },
        std::chrono::minutes(5));
    test::drainEvents();
    if (!ended) {
        std::fprintf(stderr, "the job did not end\n");
        return 4;
    }
    const auto job = engine.current();
    for (const auto &item : job->items()) {
        if (item.state() == transfer::ItemState::failed)
            std::fprintf(stderr, "failed %s: %s\n", qPrintable(item.asset()->id), qPrintable(item.error().value_or(QString())));
    }
    std::printf("done %d %d %d\n", job->succeeded(), job->skipped(), job->failed());
    return 0;
}
