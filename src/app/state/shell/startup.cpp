#include "app/state/shell/startup.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/data/stores/preference_store.h"
#include "app/services/platform/device_info.h"
#include "app/services/platform/mac_system.h"
#include "app/services/platform/network_service.h"
#include "app/services/platform/notifications.h"
#include "app/services/service_interfaces.h"
#include "app/state/common/app_providers.h"
#include "app/state/common/peer_id.h"
#include "app/state/settings/rule_run.h"
#include "engine/method_channel.h"
#include "mediakit/media_module.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace mv {

namespace {
void notAvailable(const char *service) {
    Log::i(QStringLiteral("app"), QStringLiteral("%1 not available").arg(QLatin1String(service)));
}

QCoro::Task<> sequence(ProviderContainer &ref, StartupServices services) {
    // The computer's name comes before the settings, which may take it.
    if (services.deviceInfo) {
        QCoro::Task<> step = services.deviceInfo();
        co_await std::move(step);
    } else {
        notAvailable("DeviceInfo");
    }
    if (services.network) {
        QCoro::Task<> step = services.network();
        co_await std::move(step);
    } else {
        notAvailable("NetworkService");
    }
    if (services.notifications) {
        QCoro::Task<> step = services.notifications();
        co_await std::move(step);
    } else {
        notAvailable("Notifications");
    }

    // The stores, then the receive password, so that discovery and the server see it.
    QCoro::Task<AppSettings> settingsLoad = ref.read(settingsProvider).load();
    co_await std::move(settingsLoad);
    QCoro::Task<QList<TransferTarget>> targetsLoad = ref.read(targetsProvider).load();
    co_await std::move(targetsLoad);
    QCoro::Task<QList<AutoTransferRule>> rulesLoad = ref.read(rulesProvider).load();
    co_await std::move(rulesLoad);
    QCoro::Task<> passwordLoad = ref.read(serverPasswordProvider).load(); // a failed read is a warning
    co_await std::move(passwordLoad);

    // The host bridge; the settings' load has normally made it already.
    if (services.hostBridge)
        services.hostBridge();
    else
        notAvailable("MacSystem");

    // The saved devices' first load.
    if (SavedDevicesApi *saved = savedDevicesSlot()) {
        QCoro::Task<> loading = saved->firstLoad();
        co_await std::move(loading);
    } else {
        notAvailable("SavedDevicesController");
    }
    // Beside it, this installation's peer id, before discovery announces it.
    if (services.peerId) {
        QCoro::Task<QString> loading = services.peerId();
        co_await std::move(loading);
    }

    // Discovery listens without announcing; the server's start announces.
    const AppSettings settings = ref.read(settingsProvider).state();
    if (PeerDiscoveryApi *discovery = peerDiscoverySlot()) {
        QCoro::Task<> refreshing = discovery->refreshInterfaces();
        co_await std::move(refreshing);
        if (settings.discoverable()) {
            const bool passwordFlag =
                settings.serverRequiresPassword() && !ref.read(serverPasswordProvider).state().isEmpty();
            QCoro::Task<> starting = discovery->start(/*announce=*/false, passwordFlag, selfPeerId(),
                                                      settings.deviceName(), settings.serverPort());
            co_await std::move(starting);
        }
    } else {
        notAvailable("PeerDiscovery");
    }

    // A server that cannot start has said so in the log; the start-up goes on.
    if (!receiveServerSlot()) {
        notAvailable("ReceiveServer");
    } else if (settings.serverEnabled()) {
        QCoro::Task<std::optional<QString>> starting = ref.read(serverProvider).start();
        co_await std::move(starting);
    }

    // The automatic transfers: the runner, the rules and destinations, the watchers.
    if (AutoTransferApi *autoTransfer = autoTransferSlot()) {
        const RunnerServices runner = services.runner;
        ProviderContainer *container = &ref;
        autoTransfer->setRunner([container, runner](AutoTransferRule rule, TransferTarget target) {
            return runAutoTransfer(*container, runner, std::move(rule), std::move(target));
        });
        autoTransfer->configure(ref.read(rulesProvider).state(), ref.read(targetsProvider).state());
        QCoro::Task<> starting = autoTransfer->start();
        co_await std::move(starting);
    } else {
        notAvailable("AutoTransferService");
    }

    // The OS background task for schedule rules.
    if (BackgroundSchedulerApi *scheduler = backgroundSchedulerSlot()) {
        QCoro::Task<> syncing = syncBackgroundSchedule(*scheduler, ref.read(rulesProvider).state());
        co_await std::move(syncing);
    } else {
        notAvailable("BackgroundScheduler");
    }

    // Returns at once; the first re-check runs a minute later.
    if (IngestRecheckApi *ingest = ingestSlot())
        ingest->startRecheckSchedule();
    else
        notAvailable("IngestController");

    Log::i(QStringLiteral("app"), QStringLiteral("Murnavelle ready"));
    // The decoders' libraries are opened now, off this thread, rather than by the
    // first thumbnail or before the window.
    mediakit::loadMediaModuleSoon();
    if (services.reportModules)
        services.reportModules(ref);
}
} // namespace

QCoro::Task<> runStartup(ProviderContainer &ref, StartupServices services) {
    std::exception_ptr failure;
    try {
        QCoro::Task<> running = sequence(ref, std::move(services));
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    Log::e(QStringLiteral("app"), QStringLiteral("start-up stopped: %1").arg(describeError(failure)));
    // The task ends with the step's error.
    std::rethrow_exception(failure);
}

namespace {

const QString kModulesTag = QStringLiteral("modules");

// Said once, as an error in the log and as a notice on the screens that depend on
// it: every tile and preview, or every camera and card.
void reportMediaModule(ProviderContainer &ref) {
    QPointer<StateProvider<QString>> notice = &ref.read(mediaModuleNoticeProvider);
    QThreadPool::globalInstance()->start([notice]() mutable {
        // Waits for the opening that loadMediaModuleSoon began.
        const mediakit::MediaModuleState &state = mediakit::mediaModule();
        if (state.loaded)
            return;
        const QString text = QStringLiteral("The media module %1 is not loaded: %2. Pictures and videos show "
                                            "no thumbnails or previews.")
                                 .arg(state.path, state.error);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text, notice = std::move(notice)] {
                Log::e(kModulesTag, text);
                if (notice)
                    notice->set(text);
            },
            Qt::QueuedConnection);
    });
}

// The host answers once the device module has settled: with its file, or with the
// error that says why it is not in.
QCoro::Task<> reportDeviceModule(QPointer<StateProvider<QString>> notice) {
    const MethodChannel channel = MacSystem::instance().channel();
    MethodReply reply = co_await channel.invokeMethod(QStringLiteral("deviceModule.status"));
    if (!reply.isError())
        co_return;
    const QString text = reply.message + QStringLiteral(". Cameras, cards and phones are not listed.");
    Log::e(kModulesTag, text);
    if (notice)
        notice->set(text);
}

} // namespace

StartupServices StartupServices::system() {
    StartupServices services;
    services.deviceInfo = [] { return DeviceInfo::instance().init(); };
    services.network = [] { return NetworkService::instance().init(); };
    services.notifications = [] { return Notifications::instance().init(); };
    services.hostBridge = [] { MacSystem::instance(); };
    services.peerId = [] { return loadSelfPeerId(PreferenceStore()); };
    services.runner = RunnerServices::system();
    services.reportModules = [](ProviderContainer &ref) {
        reportMediaModule(ref);
        launch(reportDeviceModule(&ref.read(deviceModuleNoticeProvider)), kModulesTag);
    };
    return services;
}

StartupServices &startupServices() {
    static StartupServices services;
    return services;
}

std::unique_ptr<FutureProvider<StartupDone>> makeBootstrapProvider(ProviderContainer &ref,
                                                                      StartupServices services) {
    ProviderContainer *container = &ref;
    return std::make_unique<FutureProvider<StartupDone>>(
        [container, services]() -> QCoro::Task<StartupDone> {
            return [](ProviderContainer *c, StartupServices s) -> QCoro::Task<StartupDone> {
                QCoro::Task<> running = runStartup(*c, std::move(s));
                co_await std::move(running);
                co_return StartupDone{};
            }(container, services);
        });
}

const Provider<FutureProvider<StartupDone>> bootstrapProvider{
    [](ProviderContainer &ref) { return makeBootstrapProvider(ref, startupServices()); }};

} // namespace mv
