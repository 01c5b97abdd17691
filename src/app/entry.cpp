// App's entry point: the host loads this library and calls it once.
#include "engine/app_entry.h"

#include "app/core/channels.h"
#include "clock/clock.h"
#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/auto/auto_transfer_service.h"
#include "app/services/auto/background_pass.h"
#include "app/services/auto/background_scheduler.h"
#include "app/services/auto/transfer_lock.h"
#include "app/services/discovery/peer_discovery.h"
#include "app/services/media/media_library.h"
#include "app/services/platform/share_service.h"
#include "app/services/server/receive_server.h"
#include "app/services/server/server_hooks.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/state/devices/saved_devices.h"
#include "app/services/service_interfaces.h"
#include "app/state/shell/startup.h"
#include "app/ui/devices/devices_tab.h"
#include "app/ui/ingest/ingest_report_screen.h"
#include "app/ui/ingest/ingest_reports_screen.h"
#include "app/ui/ingest/ingest_panel.h"
#include "app/ui/ingest/ingest_sheet.h"
#include "app/ui/albums/library_thumbnail_source.h"
#include "app/ui/albums/photos_tab.h"
#include "app/ui/declutter/declutter_hooks.h"
#include "app/ui/home/home_screen.h"
#include "app/ui/home/murnavelle_app.h"
#include "app/ui/home/shell_tabs.h"
#include "app/ui/receive/receive_tab.h"
#include "app/ui/settings/settings_tab.h"
#include "app/ui/targets/targets_tab.h"
#include "app/ui/transfers/transfers_tab.h"
#include "app/ui/widgets/logo.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

void mirrorLogToStderr() {
    mv::Log::instance().setMirror([](const mv::LogEntry &entry) {
        const QByteArray line = entry.toString().toUtf8();
        std::fprintf(stderr, "%s\n", line.constData());
    });
}

// The services the start-up brings up. Those not built yet keep their slots empty,
// and the start-up says so. The saved devices' controller is
// made when the start-up first waits for it.
// The automatic transfers are in place before anything reads the rules, so that the
// rules controller passes each run on to them.
void fillServiceSlots() {
    mv::startupServices() = mv::StartupServices::system();
    mv::receiveServerSlot() = &mv::ReceiveServer::instance();
    mv::peerDiscoverySlot() = &mv::PeerDiscovery::instance();
    mv::savedDevicesSlot() = &mv::rootSavedDevices();
    mv::server::installServerHooks(mv::ReceiveServer::instance(), mv::MediaLibrary::instance());
    mv::autoTransferSlot() = &mv::AutoTransferService::instance();
    mv::backgroundSchedulerSlot() = &mv::BackgroundScheduler::instance();
    mv::ingestSlot() = &mv::ProviderContainer::root().read(mv::ingestProvider);
}

// The tab screens built so far; the shell shows a placeholder in the other slots.
void fillTabSlots() {
    mv::shellTabViewSlot(mv::ShellTab::home) = [] { return new mv::HomeScreen(mv::ProviderContainer::root()); };
    mv::shellTabViewSlot(mv::ShellTab::library) = [] { return new mv::PhotosTab(mv::ProviderContainer::root()); };
    mv::shellTabViewSlot(mv::ShellTab::devices) = [] { return new mv::DevicesTab(mv::ProviderContainer::root()); };
    mv::devicesSlot().history = [] { return new mv::IngestReportsScreen(mv::ProviderContainer::root()); };
    mv::devicesSlot().report = [](const QString &jobId) {
        return new mv::IngestReportScreen(jobId, mv::ProviderContainer::root());
    };
    mv::declutterSlot() = mv::declutterHooks(mv::ProviderContainer::root());
    mv::devicesSlot().ingestSheet = [](QWidget *over, QList<mv::ExplorerEntry> entries, mv::ExplorerSource source) {
        mv::launch(mv::showIngestSheet(over, std::move(entries), std::move(source)), QStringLiteral("ingest"));
    };
    mv::devicesSlot().ingestPanel = [](std::function<void(const QString &)> onEject) -> QWidget * {
        return new mv::IngestPanel(mv::ProviderContainer::root(), std::move(onEject));
    };
    mv::shellTabViewSlot(mv::ShellTab::routes) = [] { return new mv::TargetsTab(mv::ProviderContainer::root()); };
    mv::shellTabViewSlot(mv::ShellTab::activity) = [] { return new mv::TransfersTab(mv::ProviderContainer::root()); };
    mv::shellTabViewSlot(mv::ShellTab::receive) = [] { return new mv::ReceiveTab(mv::ProviderContainer::root()); };
    mv::shellTabViewSlot(mv::ShellTab::settings) = [] { return new mv::SettingsTab(mv::ProviderContainer::root()); };
    // Every tile and cover reads its thumbnail from the photo library through the shared cache.
    static mv::LibraryThumbnailSource thumbnails(mv::MediaLibrary::instance().libraryPtr());
    mv::ThumbnailCache::shared().setSource(&thumbnails);
    static mv::PortalShareService share(QDBusConnection::sessionBus(),
                                        [](const QUrl &url) { return QDesktopServices::openUrl(url); });
    mv::shareServiceSlot() = &share;
}

// One background pass, then the end of the event loop with its outcome.
QCoro::Task<> runPassAndExit(mv::PassNetwork network) {
    bool done = false;
    std::exception_ptr error;
    try {
        QCoro::Task<bool> running = mv::backgroundCallbackDispatcher(mv::PassServices::system(), network);
        done = co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        mv::Log::e(QStringLiteral("bg"), QStringLiteral("background task threw: %1").arg(mv::describeError(error)));
    QCoreApplication::exit(done ? 0 : 1);
}

int startBackgroundPass(mv::PassNetwork network) {
    // A headless pass has nowhere else to leave its log: under systemd, stderr goes
    // to the journal.
    mirrorLogToStderr();
    // After the host's event loop has started, so that its end reaches the loop.
    QTimer::singleShot(0, QCoreApplication::instance(), [network] { mv::launch(runPassAndExit(network), QStringLiteral("bg")); });
    return 0;
}

// The icon of the installed theme (hicolor, drawn from the logo at build time), else
// the same drawing made here: a program run from its build tree has no theme's icon.
void setWindowIcon(QWidget *container) {
    QIcon drawn;
    for (const int side : {16, 24, 32, 48, 64, 128, 256})
        drawn.addPixmap(QPixmap::fromImage(mv::appIconImage(side)));
    const QIcon icon = QIcon::fromTheme(QStringLiteral("murnavelle"), drawn);
    QGuiApplication::setWindowIcon(icon);
    container->window()->setWindowIcon(icon);
}

int startApp(QWidget *container) {
    // The log lives in memory only. For diagnosis and tests it can be echoed to stderr.
    if (qEnvironmentVariable("MURNAVELLE_LOG_STDERR") == QLatin1String("1"))
        mirrorLogToStderr();
    mv::Log::i(QStringLiteral("app"), QStringLiteral("App started"));
    // Held for the life of the process: a background pass sends nothing meanwhile, and
    // sending waits for a pass that is running now.
    static auto *transferLock =
        new mv::AppTransferLock(mv::TransferLock(), mv::TransferEngine::instance(), mv::Clock::system());
    transferLock->take();
    fillServiceSlots();
    fillTabSlots();
    setWindowIcon(container);

    auto *layout = qobject_cast<QVBoxLayout *>(container->layout());
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(new mv::MurnavelleApp(mv::ProviderContainer::root(), mv::MurnavelleApp::Deps::system(), container));
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int murnavelle_app_main(const MvAppContext *context) {
    if (!context || context->version != kMvAppContextVersion || !context->messenger)
        return 1;
    mv::setAppMessenger(context->messenger);
    switch (context->run) {
    case kMvRunApp:
        return context->container ? startApp(context->container) : 1;
    case kMvRunPassAny:
        return startBackgroundPass(mv::PassNetwork::any);
    case kMvRunPassUnmetered:
        return startBackgroundPass(mv::PassNetwork::unmetered);
    default:
        return 1;
    }
}
