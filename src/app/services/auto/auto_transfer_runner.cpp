/*
 * Prepares a rule's automatic transfer: it picks the library items not yet recorded as sent to a
 * destination, packs them with the app's settings into a transfer request, and condenses the rules
 * into the two flags the background scheduler is given. The request is built from the selection
 * that selectUnsent returns. Failed reads reach the awaiting caller as exceptions, while an empty
 * scheduler slot is just logged.
 */
#include "app/services/auto/auto_transfer_runner.h"

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/service_interfaces.h"
#include "app/services/transfer/transfer_services.h"

#include <QSet>

namespace mv {

// The library pointer is borrowed from the process-wide instance. The records and the starter are
// new wrappers on each call, owned by the returned struct, around the same database and engine.
RunnerServices RunnerServices::system() {
    RunnerServices services;
    services.library = &MediaLibrary::instance();
    services.records = std::make_shared<AppDatabaseRecords>(AppDatabase::instance());
    services.engine = std::make_shared<EngineStarter>(TransferEngine::instance());
    return services;
}

QCoro::Task<UnsentSelection> selectUnsent(MediaLibrary &library, TransferRecords &records, TransferTarget target) {
    UnsentSelection selection;
    // The sent records come from the app's database and the listing from the library,
    // each on a thread of its own: the records are read while the album is found and
    // listed, not after. The read is always awaited, so nothing outlives the selection.
    QCoro::Task<SentRecords> reading = records.sentRecords(target.id());
    photolib::AssetList all;
    std::exception_ptr failed;
    try {
        QCoro::Task<std::optional<photolib::Album>> finding = library.recentsAlbum(target.transferVideos());
        selection.album = co_await std::move(finding);
        if (selection.album) {
            QCoro::Task<photolib::AssetList> listing = library.allAssetsIn(*selection.album);
            all = co_await std::move(listing);
        }
    } catch (...) {
        // Held back instead of rethrown, because the records read must still be awaited below and
        // a catch block cannot co_await.
        failed = std::current_exception();
    }
    std::optional<SentRecords> sent;
    try {
        sent = co_await std::move(reading);
    } catch (...) {
        // If both reads fail, the library's error is the one reported.
        if (!failed && selection.album) // without an album the records were never needed
            failed = std::current_exception();
    }
    if (failed)
        std::rethrow_exception(failed);
    if (!selection.album)
        co_return selection;
    selection.assets.reserve(all.size());
    for (const photolib::AssetPtr &asset : all) {
        // sent holds a value here: a failed read with an album was rethrown above, and without an
        // album the function has returned.
        if (!sent->covers(*asset))
            selection.assets.append(asset);
    }
    co_return selection;
}

// Read the number of items before this call, since the move takes them out of the selection. The
// album stays in it.
TransferRequest automaticRequest(const TransferTarget &target, UnsentSelection &selection,
                                 const AppSettings &settings) {
    return TransferRequest{.target = target,
                           .assets = std::move(selection.assets),
                           .albumName = selection.album ? selection.album->name : QString(),
                           .deviceName = settings.deviceName(),
                           .automatic = true,
                           .skipAlreadyTransferred = settings.skipAlreadyTransferred(),
                           .concurrency = settings.concurrency()};
}

QCoro::Task<> syncBackgroundSchedule(BackgroundSchedulerApi &scheduler, QList<AutoTransferRule> rules) {
    bool enabled = false;
    bool allWifi = true;
    for (const AutoTransferRule &rule : rules) {
        if (!rule.enabled() || rule.trigger() != AutoTrigger::schedule)
            continue;
        enabled = true;
        // A single enabled schedule rule that accepts other networks turns this off for all: with
        // one rule wanting Wi-Fi and one not, the scheduler gets enabled = true and allWifi =
        // false.
        allWifi = allWifi && rule.requiresWifi();
    }
    QCoro::Task<> syncing = scheduler.sync(enabled, allWifi);
    co_await std::move(syncing);
}

QCoro::Task<> syncBackgroundSchedule(QList<AutoTransferRule> rules) {
    BackgroundSchedulerApi *scheduler = backgroundSchedulerSlot();
    if (!scheduler) {
        Log::i(QStringLiteral("app"), QStringLiteral("BackgroundScheduler not available"));
        co_return;
    }
    QCoro::Task<> syncing = syncBackgroundSchedule(*scheduler, std::move(rules));
    co_await std::move(syncing);
}

} // namespace mv
