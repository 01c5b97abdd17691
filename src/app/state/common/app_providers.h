#pragma once

#include "app/data/db/sql.h"
#include "app/data/models/transfer_job.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/discovery/peer.h"
#include "app/services/platform/apple_device.h"
#include "app/services/platform/network_service.h"
#include "app/services/transfer/transfer_services.h"
#include "app/state/transfers/database_notice.h"
#include "app/state/receive/receive_password_controller.h"
#include "app/state/albums/selection_controller.h"
#include "app/state/receive/server_controller.h"
#include "photolib/photo_library.h"
#include "app/core/providers.h"
#include "app/state/settings/rules_controller.h"
#include "app/state/settings/settings_controller.h"
#include "app/state/targets/targets_controller.h"

#include <QList>

#include <array>

namespace mv {

// Whether the application is in the foreground. The ui layer feeds it from
// QGuiApplication::applicationStateChanged (on X11 that follows the focus).
class AppLifecycle : public ProviderBase {
    Q_OBJECT
public:
    using ProviderBase::ProviderBase;

    bool active() const { return m_active; }
    // Emits `resumed` when the application becomes active again.
    void setActive(bool active);

Q_SIGNALS:
    void resumed();

private:
    bool m_active = true;
};

// The tabs of the shell, in their order.
enum class ShellTab { home, library, devices, routes, activity, receive, settings };

// The tabs the shell shows, in order; the library is built but not shown.
const std::array<ShellTab, 6> &visibleShellTabs();
// The tab's index among the visible ones, or -1.
int shellTabPosition(ShellTab tab);

extern const Provider<SettingsController> settingsProvider;
extern const Provider<TargetsController> targetsProvider;
// Where screens get transports for a destination outside a transfer (the editor's
// connection test, the Drive folder pickers); tests point it at local fakes.
extern const Provider<StateProvider<std::shared_ptr<TransportFactory>>> transportFactoryProvider;
extern const Provider<RulesController> rulesProvider;
extern const Provider<AppLifecycle> appLifecycleProvider;
// The selected tab's position among the visible tabs; 0 (home) at first.
extern const Provider<StateProvider<int>> shellTabProvider;
// At most 100 history rows, latest first; the Activity screen invalidates it.
extern const Provider<FutureProvider<QList<sql::Row>>> historyProvider;
// The note that the database was found damaged and replaced, told once.
extern const Provider<DatabaseNoticeController> databaseNoticeProvider;
// The receive password, from the secure store.
extern const Provider<ReceivePasswordController> serverPasswordProvider;
extern const Provider<SelectionController> selectionProvider;
// Over the services in their slots; made after the settings and the password.
extern const Provider<ServerController> serverProvider;
// The current network status, then every new reading.
extern const Provider<StreamProvider<NetStatus>> netStatusProvider;
// The photo library's albums with videos; none without access.
extern const Provider<FutureProvider<QList<photolib::Album>>> albumsProvider;
// Polls the host only while a screen watches it.
extern const Provider<StreamProvider<QList<AppleDevice>>> appleDevicesProvider;
// Asked again each time the application becomes active.
extern const Provider<FutureProvider<bool>> fullDiskAccessProvider;
// The engine's job stream: no value until the engine first publishes, then each
// snapshot, or null after the job was cleared.
extern const Provider<StreamProvider<std::shared_ptr<const TransferJob>>> currentJobProvider;
// Discovery's peer list, from its first change on; no value while discovery is not
// in its slot.
extern const Provider<StreamProvider<QList<Peer>>> peersProvider;
// Every source photos can be read from now, in the registry's order (cameras, volumes
// with the home folder, peers, server destinations, Wi-Fi-only phones); made by the
// source registry (source_registry.h).
extern const Provider<ComputedProvider<QList<ExplorerSource>>> explorerSourcesProvider;
// The id of the source the Devices tab opens; none at first.
extern const Provider<StateProvider<std::optional<QString>>> selectedSourceProvider;
// Why the media module (previews, thumbnails) or the device module (cameras, cards,
// phones) is not loaded, in a sentence that names its file and the reason, for the
// screens that cannot work without it; empty while it is in or not yet known. Set
// once, at start-up (startup.cpp).
extern const Provider<StateProvider<QString>> mediaModuleNoticeProvider;
extern const Provider<StateProvider<QString>> deviceModuleNoticeProvider;

class AutoTransferApi;
class MacSystem;
class MediaLibrary;
class PeerDiscoveryApi;
class TransferEngine;
class AppDatabase;
std::unique_ptr<FutureProvider<QList<sql::Row>>> makeHistoryProvider(AppDatabase &database);
// Over the database's folder; told of each file this process keeps aside.
std::unique_ptr<DatabaseNoticeController> makeDatabaseNoticeController(AppDatabase &database,
                                                                      PreferenceStore preferences);
std::unique_ptr<StreamProvider<NetStatus>> makeNetStatusProvider(NetworkService &network);
std::unique_ptr<FutureProvider<QList<photolib::Album>>> makeAlbumsProvider(MediaLibrary &library);
// The two host-bridge providers on a given bridge (the definitions use the process's).
std::unique_ptr<StreamProvider<QList<AppleDevice>>> makeAppleDevicesProvider(MacSystem &system);
std::unique_ptr<FutureProvider<bool>> makeFullDiskAccessProvider(ProviderContainer &container, MacSystem &system);

std::unique_ptr<StreamProvider<std::shared_ptr<const TransferJob>>> makeCurrentJobProvider(TransferEngine &engine);
std::unique_ptr<StreamProvider<QList<Peer>>> makePeersProvider(PeerDiscoveryApi *discovery);
// The rules controller over `deps`; each rule it marks as run is passed on to the
// automatic-transfer service, when there is one.
std::unique_ptr<RulesController> makeRulesController(RulesController::Deps deps, AutoTransferApi *autoTransfer);

// Selects a visible tab; a tab the shell does not show changes nothing.
void goToTab(ProviderContainer &container, ShellTab tab);

} // namespace mv
