// A rule's run end to end: the folder photo library over a Pictures folder, the
// app database's sent-records, the real engine and a local folder destination.

#include "app/core/log.h"
#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/media/media_processor.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/services/transport/local_folder_transport.h"
#include "app/state/common/app_providers.h"
#include "app/state/settings/rule_run.h"
#include "app/services/auto/auto_transfer_runner.h"
#include "photolib/folder_photo_library.h"
#include "mv_test/transfer_fakes.h"

#include "mv_test/async.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

// Google Test finds this by argument-dependent lookup, which searches the global namespace where
// QStringList's types live, so it stands outside `mv`.
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(QStringLiteral(" | ")).toStdString(); }

namespace mv {
namespace {

// Takes its value by copy, so the coroutine frame owns it however long the task is kept.
template <typename T> QCoro::Task<T> given(T value) { co_return value; }
QCoro::Task<> done() { co_return; }

// Builds a local folder transport for whatever target the engine hands over. The folder is copied
// out of the target first, and the resolver returns that copy and ignores its own argument, so it
// doesn't depend on the caller's target staying alive.
class FolderTransports : public TransportFactory {
public:
    std::unique_ptr<Transport> build(const TransferTarget &target) override {
        const QString folder = target.basePath();
        return std::make_unique<LocalFolderTransport>(
            target, [folder](TransferTarget) -> QCoro::Task<std::optional<QString>> { co_return folder; });
    }
};

TEST(RunnerReal, OnlyTheUnsentItemsLandAndTheRuleIsMarked) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The Pictures folder the library reads; the Trash and caches inside this home.
    const QString pictures = home.path() + QStringLiteral("/Pictures");
    // The environment is set before the library is built, because its options name no Pictures
    // folder. The check on `root()` below proves that the variable was taken up; without it the
    // test could end up reading another folder.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qputenv("MURNAVELLE_LIBRARY", pictures.toUtf8());
    QDir().mkpath(pictures + QStringLiteral("/2024"));
    const QStringList names{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG", "IMG_0005.JPG"};
    for (int i = 0; i < names.size(); ++i) {
        const QString path = pictures + QStringLiteral("/2024/") + names[i];
        test::MediaMaker::image(path, 48, 32);
        // Dates run from 2024:03:01 for the first file to 2024:03:05 for the fifth. The pattern
        // has a fixed 0 before the digit, so it holds for up to nine files.
        test::MediaMaker::dated(path, QStringLiteral("2024:03:0%1 10:00:00").arg(i + 1));
    }

    photolib::FolderPhotoLibrary::Options options;
    options.cacheDir = home.path() + QStringLiteral("/index");
    // With watching off, the explicit `reindex()` below decides when the files are picked up, and
    // the test doesn't hang on file system events.
    options.watch = false;
    auto library = std::make_shared<photolib::FolderPhotoLibrary>(options);
    ASSERT_EQ(library->root(), pictures);
    test::runSync(library->reindex());

    MediaLibrary media(library);
    MediaProcessor processor(library, home.path() + QStringLiteral("/prep"));
    AppDatabase database(home.path() + QStringLiteral("/murnavelle.db"));
    const QString destination = home.path() + QStringLiteral("/Archive");
    QDir().mkpath(destination);
    // The id `t1` ties three things together: the sent records written below, the rule's
    // `targetId`, and the records read back at the end.
    const TransferTarget target = TransferTarget(QStringLiteral("t1")).copyWith(
        {.name = QStringLiteral("Archive"), .kind = TargetKind::localFolder, .basePath = destination,
         .wifiPhotoQuality = TransferQuality::original});
    // Two of the five were sent before (the folder library's ids are relative paths).
    test::runSync(database.markTransferred("t1", QStringLiteral("2024/IMG_0002.JPG"), std::nullopt, std::nullopt));
    // Records for files 2 and 4 leave 1, 3 and 5 unsent.
    test::runSync(database.markTransferred("t1", QStringLiteral("2024/IMG_0004.JPG"), std::nullopt, std::nullopt));

    // The engine's collaborators are the real ones for preparing, deleting and recording, over the
    // same library and database as above. Only the network and the notifier are fakes.
    TransferServices services;
    services.transports = std::make_shared<FolderTransports>();
    services.preparer = std::make_shared<MediaProcessorPreparer>(processor);
    services.deleter = std::make_shared<MediaLibraryDeleter>(media);
    services.records = std::make_shared<AppDatabaseRecords>(database);
    services.network = std::make_shared<test::FixedNetwork>();
    services.notifier = std::make_shared<test::RecordingNotifier>();
    TransferEngine engine(services);

    const AutoTransferRule rule =
        AutoTransferRule(QStringLiteral("r1")).copyWith({.targetId = QStringLiteral("t1"), .enabled = true});
    ProviderContainer container;
    // Settings and rules come from memory and their saves do nothing, so the rule's new run time
    // can be seen only in the controller's state, not in a store.
    container.overrideWith(settingsProvider, [](ProviderContainer &) {
        SettingsController::Deps deps;
        deps.load = [] { return given(AppSettings::defaults().copyWith({.deviceName = QStringLiteral("Desk")})); };
        deps.save = [](AppSettings) { return done(); };
        return std::make_unique<SettingsController>(std::move(deps));
    });
    container.overrideWith(rulesProvider, [rule](ProviderContainer &) {
        RulesController::Deps deps;
        deps.load = [rule] { return given(QList<AutoTransferRule>{rule}); };
        deps.save = [](QList<AutoTransferRule>) { return done(); };
        return std::make_unique<RulesController>(std::move(deps));
    });
    // Both controllers are loaded by hand, since no start-up runs here. The rule has to be in the
    // controller's state before the run, or there would be nothing to mark and `state()[0]` below
    // would have no element.
    test::runSync(container.read(settingsProvider).load());
    test::runSync(container.read(rulesProvider).load());

    // The job stream as the screens see it: nothing until the engine publishes.
    const auto jobs = makeCurrentJobProvider(engine);
    EXPECT_FALSE(jobs->state().hasValue());

    // Taken just before the run: a `lastRunAt` at or after it can only have been set by this run.
    const Timestamp before = Timestamp::now();
    // The runner gets its own AppDatabaseRecords, but over the same database as the engine's, so
    // what the engine records as sent is what the next run leaves out.
    RunnerServices runner{&media, std::make_shared<AppDatabaseRecords>(database), std::make_shared<EngineStarter>(engine)};
    test::runSync(runAutoTransfer(container, runner, rule, target));
    // Marked once the job exists, while it may still be sending.
    const std::optional<Timestamp> lastRun = container.read(rulesProvider).state()[0].lastRunAt();
    ASSERT_TRUE(lastRun.has_value());
    EXPECT_GE(*lastRun, before);
    ASSERT_TRUE(engine.current());
    EXPECT_TRUE(engine.current()->automatic());

    // The run returns once the job has started, so the copying is waited for here, with up to 120
    // seconds for the job to reach a final state.
    ASSERT_TRUE(test::processEventsUntil([&engine] { return isFinal(engine.current()->state()); },
                                         std::chrono::seconds(120)));
    test::drainEvents();
    EXPECT_EQ(engine.current()->state(), JobState::completed);
    ASSERT_TRUE(jobs->state().hasValue());
    EXPECT_EQ(*jobs->state().value, engine.current()) << "the provider holds the engine's last snapshot";
    // Files 2 and 4 are absent because their ids were on record, though neither lies in the
    // destination: the records decide, not the folder's contents.
    EXPECT_EQ(test::fileNamesUnder(destination), (QStringList{"IMG_0001.JPG", "IMG_0003.JPG", "IMG_0005.JPG"}));
    // Two records written by hand plus three from the engine make 5.
    EXPECT_EQ(test::runSync(database.transferredAssetIds("t1")).size(), 5);

    // A second run finds nothing new and still marks the rule.
    Log::instance().clear();
    // The log was cleared just before, so the message looked for below has to come from this
    // second run.
    test::runSync(runAutoTransfer(container, runner, rule, target));
    bool nothingNew = false;
    for (const LogEntry &e : Log::instance().entries())
        nothingNew = nothingNew || (e.tag == u"auto" && e.message == u"nothing new for Archive");
    EXPECT_TRUE(nothingNew);
    // Still the three files of the first run: nothing was copied again, under the same or another
    // name.
    EXPECT_EQ(test::fileNamesUnder(destination).size(), 3);
}

} // namespace
} // namespace mv
