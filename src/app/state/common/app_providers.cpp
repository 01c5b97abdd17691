/*
 * Binds the state layer to the services that feed it. Factories that need a service take it from
 * an instance() or a slot when they run, so defining these globals builds none; the make functions
 * receive the service as an argument and hold the wiring. Data comes in either from a service's
 * signal, pushed into a stream provider, or from a task that a future provider runs. Services are
 * captured by reference or raw pointer, so they must outlive the providers made over them. Tab
 * positions all come from one table, used by both lookup and selection.
 */
#include "app/state/common/app_providers.h"

#include "app/data/db/app_database.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/mac_system.h"
#include "app/services/service_interfaces.h"
#include "app/services/transfer/transfer_engine.h"

namespace mv {

// The new state is stored before either signal, so a slot that asks active() already sees it.
// Going from false to true emits resumed and then changed, going to false emits only changed, and
// a repeated value emits nothing. As the state begins as true, a first setActive(true) is silent.
void AppLifecycle::setActive(bool active) {
    const bool wasActive = std::exchange(m_active, active);
    if (active && !wasActive)
        Q_EMIT resumed();
    if (active != wasActive)
        Q_EMIT changed();
}

// The order here fixes the positions, which differ from the enum's values because library is left
// out: devices is 2 in the enum but 1 here. Moving a tab changes what a number held by
// shellTabProvider means.
const std::array<ShellTab, 6> &visibleShellTabs() {
    static const std::array<ShellTab, 6> tabs = {ShellTab::home,     ShellTab::devices, ShellTab::routes,
                                                 ShellTab::activity, ShellTab::receive, ShellTab::settings};
    return tabs;
}

int shellTabPosition(ShellTab tab) {
    const auto &tabs = visibleShellTabs();
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i] == tab)
            return static_cast<int>(i);
    // Of the present tabs only library gets here, so a caller must test for a negative result
    // before using it as an index.
    return -1;
}

const Provider<SettingsController> settingsProvider{
    [](ProviderContainer &) { return std::make_unique<SettingsController>(SettingsController::Deps::system()); }};

const Provider<TargetsController> targetsProvider{
    [](ProviderContainer &) { return std::make_unique<TargetsController>(TargetsController::Deps::system()); }};

// The controller is both sender and context of the connection, so the forwarding ends when it is
// destroyed. The service pointer is captured raw and must stay valid for that long; with null no
// connection is made.
std::unique_ptr<RulesController> makeRulesController(RulesController::Deps deps, AutoTransferApi *autoTransfer) {
    auto controller = std::make_unique<RulesController>(std::move(deps));
    if (autoTransfer)
        QObject::connect(controller.get(), &RulesController::ran, controller.get(),
                         [autoTransfer](const QString &id, Timestamp at) { autoTransfer->ruleRan(id, at); });
    return controller;
}

const Provider<StateProvider<std::shared_ptr<TransportFactory>>> transportFactoryProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<std::shared_ptr<TransportFactory>>>(builtTransports()); }};

// The slot is read when the controller is built, so the automatic-transfer service has to be in it
// by then to be told of the runs.
const Provider<RulesController> rulesProvider{
    [](ProviderContainer &) { return makeRulesController(RulesController::Deps::system(), autoTransferSlot()); }};

const Provider<AppLifecycle> appLifecycleProvider{[](ProviderContainer &) { return std::make_unique<AppLifecycle>(); }};

const Provider<StateProvider<int>> shellTabProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<int>>(0); }};

// The lambda asks the database anew on each run, which is how invalidating the provider brings in
// new rows.
std::unique_ptr<FutureProvider<QList<sql::Row>>> makeHistoryProvider(AppDatabase &database) {
    return std::make_unique<FutureProvider<QList<sql::Row>>>([&database] { return database.history(); });
}

const Provider<FutureProvider<QList<sql::Row>>> historyProvider{
    [](ProviderContainer &) { return makeHistoryProvider(AppDatabase::instance()); }};

std::unique_ptr<DatabaseNoticeController> makeDatabaseNoticeController(AppDatabase &database,
                                                                      PreferenceStore preferences) {
    auto controller = std::make_unique<DatabaseNoticeController>(database.path(), std::move(preferences));
    // A copy kept aside by a background pass is found now; one kept by this process
    // later, when it happens.
    database.setReplacedHandler([notice = QPointer<DatabaseNoticeController>(controller.get())](const QString &) {
        // The database holds this handler and may call it after the controller is gone; the
        // QPointer is null by then and the call does nothing.
        if (notice)
            launch(notice->refresh());
    });
    // This function does not wait for the refresh, so the controller may be returned before its
    // first look has ended.
    launch(controller->refresh());
    return controller;
}

const Provider<DatabaseNoticeController> databaseNoticeProvider{[](ProviderContainer &) {
    return makeDatabaseNoticeController(AppDatabase::instance(), PreferenceStore());
}};

const Provider<ReceivePasswordController> serverPasswordProvider{
    [](ProviderContainer &) {
        return std::make_unique<ReceivePasswordController>(SecureStore::system(), PreferenceStore());
    }};

const Provider<SelectionController> selectionProvider{
    [](ProviderContainer &) { return std::make_unique<SelectionController>(); }};

// Reading the settings and password providers here builds them if they are not there yet. The deps
// hold plain pointers to both, so they must outlive the server controller. The two services are
// taken from their slots as they stand at this moment.
const Provider<ServerController> serverProvider{[](ProviderContainer &container) {
    ServerController::Deps deps;
    deps.settings = &container.read(settingsProvider);
    deps.password = &container.read(serverPasswordProvider);
    deps.server = receiveServerSlot();
    deps.discovery = peerDiscoverySlot();
    return std::make_unique<ServerController>(std::move(deps));
}};

// The subscription object serves as the connection's context: destroying it cuts the link to the
// network service, so the captured provider is no longer pushed to.
std::unique_ptr<StreamProvider<NetStatus>> makeNetStatusProvider(NetworkService &network) {
    return std::make_unique<StreamProvider<NetStatus>>(
        [&network](StreamProvider<NetStatus> &provider) -> std::unique_ptr<QObject> {
            auto subscription = std::make_unique<QObject>();
            QObject::connect(&network, &NetworkService::changed, subscription.get(),
                             [&provider](const NetStatus &status) { provider.push(status); });
            // Without this push a watcher would have no value until the next change signal.
            provider.push(network.current());
            return subscription;
        });
}

const Provider<StreamProvider<NetStatus>> netStatusProvider{
    [](ProviderContainer &) { return makeNetStatusProvider(NetworkService::instance()); }};

namespace {
// Full and limited access both go on to the listing; any other answer gives an empty list rather
// than an error. The library is passed as a pointer that must stay valid until the coroutine ends,
// across both waits.
QCoro::Task<QList<photolib::Album>> readAlbums(MediaLibrary *library) {
    // Each task is held in a named variable before it is awaited, which keeps clear of the GCC 12
    // trouble with temporaries noted in first_load.cpp.
    QCoro::Task<photolib::PermissionState> asking = library->requestPermission();
    const photolib::PermissionState permission = co_await std::move(asking);
    if (permission != photolib::PermissionState::authorized && permission != photolib::PermissionState::limited)
        co_return QList<photolib::Album>();
    QCoro::Task<QList<photolib::Album>> listing = library->albums(/*includeVideos=*/true);
    QList<photolib::Album> albums = co_await std::move(listing);
    co_return albums;
}
} // namespace

std::unique_ptr<FutureProvider<QList<photolib::Album>>> makeAlbumsProvider(MediaLibrary &library) {
    return std::make_unique<FutureProvider<QList<photolib::Album>>>([&library] { return readAlbums(&library); });
}

const Provider<FutureProvider<QList<photolib::Album>>> albumsProvider{
    [](ProviderContainer &) { return makeAlbumsProvider(MediaLibrary::instance()); }};

std::unique_ptr<StreamProvider<QList<AppleDevice>>> makeAppleDevicesProvider(MacSystem &system) {
    return std::make_unique<StreamProvider<QList<AppleDevice>>>(
        [&system](StreamProvider<QList<AppleDevice>> &provider) -> std::unique_ptr<QObject> {
            // The watch is itself the subscription returned below, so no separate context object
            // is needed: destroying either the watch or the provider ends the connection.
            std::unique_ptr<AppleDeviceWatch> watch = system.watchAppleDevices();
            QObject::connect(watch.get(), &AppleDeviceWatch::devices, &provider,
                             [&provider](const QList<AppleDevice> &devices) { provider.push(devices); });
            return watch;
        });
}

std::unique_ptr<FutureProvider<bool>> makeFullDiskAccessProvider(ProviderContainer &container, MacSystem &system) {
    AppLifecycle &lifecycle = container.read(appLifecycleProvider);
    auto provider = std::make_unique<FutureProvider<bool>>([&system] { return system.hasFullDiskAccess(); });
    // Ownership moves to the caller on return, but the object stays where it is, so the bare
    // pointer remains good for the connection and its lambda.
    FutureProvider<bool> *raw = provider.get();
    // The connection goes with the provider when it is disposed.
    QObject::connect(&lifecycle, &AppLifecycle::resumed, raw, [raw] { raw->invalidate(); });
    return provider;
}

const Provider<StreamProvider<QList<AppleDevice>>> appleDevicesProvider{
    [](ProviderContainer &) { return makeAppleDevicesProvider(MacSystem::instance()); }, /*autoDispose=*/true};

const Provider<FutureProvider<bool>> fullDiskAccessProvider{
    [](ProviderContainer &container) { return makeFullDiskAccessProvider(container, MacSystem::instance()); },
    /*autoDispose=*/true};

std::unique_ptr<StreamProvider<std::shared_ptr<const TransferJob>>> makeCurrentJobProvider(TransferEngine &engine) {
    using Job = std::shared_ptr<const TransferJob>;
    return std::make_unique<StreamProvider<Job>>([&engine](StreamProvider<Job> &provider) -> std::unique_ptr<QObject> {
        auto subscription = std::make_unique<QObject>();
        // Unlike the network status, nothing is pushed on subscription; the first value is the
        // engine's next jobChanged.
        QObject::connect(&engine, &TransferEngine::jobChanged, subscription.get(),
                         [&provider](const Job &job) { provider.push(job); });
        return subscription;
    });
}

const Provider<StreamProvider<std::shared_ptr<const TransferJob>>> currentJobProvider{
    [](ProviderContainer &) { return makeCurrentJobProvider(TransferEngine::instance()); }};

// A null discovery still yields a subscription object, only with nothing connected to it, so the
// provider is handed one in either case.
std::unique_ptr<StreamProvider<QList<Peer>>> makePeersProvider(PeerDiscoveryApi *discovery) {
    return std::make_unique<StreamProvider<QList<Peer>>>(
        [discovery](StreamProvider<QList<Peer>> &provider) -> std::unique_ptr<QObject> {
            auto subscription = std::make_unique<QObject>();
            if (discovery)
                QObject::connect(discovery, &PeerDiscoveryApi::peersChanged, subscription.get(),
                                 [&provider](const QList<Peer> &peers) { provider.push(peers); });
            return subscription;
        });
}

const Provider<StreamProvider<QList<Peer>>> peersProvider{
    [](ProviderContainer &) { return makePeersProvider(peerDiscoverySlot()); }};

const Provider<StateProvider<std::optional<QString>>> selectedSourceProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<std::optional<QString>>>(); }};

const Provider<StateProvider<QString>> mediaModuleNoticeProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<QString>>(); }};

const Provider<StateProvider<QString>> deviceModuleNoticeProvider{
    [](ProviderContainer &) { return std::make_unique<StateProvider<QString>>(); }};

// What is stored is the position, not the enum value: receive is 5 in the enum but is set as 4.
// Without the check, asking for library would store -1 as the selected tab.
void goToTab(ProviderContainer &container, ShellTab tab) {
    const int position = shellTabPosition(tab);
    if (position >= 0)
        container.read(shellTabProvider).set(position);
}

} // namespace mv
