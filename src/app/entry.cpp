// App's entry point: the host loads this library and calls it once.
#include "engine/app_entry.h"

#include "app/core/channels.h"
#include "app/core/log.h"
#include "app/services/discovery/peer_discovery.h"
#include "app/services/media/media_library.h"
#include "app/services/server/receive_server.h"
#include "app/services/server/server_hooks.h"
#include "app/state/service_interfaces.h"
#include "app/state/startup.h"
#include "app/ui/home/home_screen.h"
#include "app/ui/home/murnavelle_app.h"
#include "app/ui/home/shell_tabs.h"

#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// The services the start-up brings up. Those not built yet (saved devices, automatic
// transfers, the background schedule and the ingest re-check) keep their slots
// empty, and the start-up says so.
void fillServiceSlots() {
    mv::startupServices() = mv::StartupServices::system();
    mv::receiveServerSlot() = &mv::ReceiveServer::instance();
    mv::peerDiscoverySlot() = &mv::PeerDiscovery::instance();
    mv::server::installServerHooks(mv::ReceiveServer::instance(), mv::MediaLibrary::instance());
}

// The tab screens built so far; the shell shows a placeholder in the other slots.
void fillTabSlots() {
    mv::shellTabViewSlot(mv::ShellTab::home) = [] { return new mv::HomeScreen(mv::ProviderContainer::root()); };
}

} // namespace

extern "C" __attribute__((visibility("default"))) int murnavelle_app_main(const MvAppContext *context) {
    if (!context || context->version != kMvAppContextVersion || !context->messenger || !context->container)
        return 1;
    mv::setAppMessenger(context->messenger);
    // The log lives in memory only. For diagnosis and tests it can be echoed to stderr.
    if (qEnvironmentVariable("MURNAVELLE_LOG_STDERR") == QLatin1String("1"))
        mv::Log::instance().setMirror([](const mv::LogEntry &entry) {
            const QByteArray line = entry.toString().toUtf8();
            std::fprintf(stderr, "%s\n", line.constData());
        });
    mv::Log::i(QStringLiteral("app"), QStringLiteral("App started"));
    fillServiceSlots();
    fillTabSlots();

    QWidget *container = context->container;
    auto *layout = qobject_cast<QVBoxLayout *>(container->layout());
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(new mv::MurnavelleApp(mv::ProviderContainer::root(), mv::MurnavelleApp::Deps::system(), container));
    return 0;
}
