#include "host/registrations.h"

#include "app/core/clock.h"
#include "host/airdrop/airdrop_bridge.h"
#include "host/camera/camera_bridge.h"
#include "host/dnssd/bonjour_bridge.h"
#include "host/iphone/imd/imd_mobile_device_api.h"
#include "host/iphone/media_requests.h"
#include "host/iphone/mobile_device_bridge.h"
#include "host/launcher_mode.h"
#include "host/library/library_bridge.h"
#include "host/main_window.h"
#include "host/sandbox_migration.h"
#include "host/system_bridge.h"
#include "host/usbmux/usbmux_lister.h"
#include "host/volumes/volume_bridge.h"

#include <QGuiApplication>
#include <QPointer>
#include <QtDebug>

namespace mv::host {

QStringList platformPluginKinds() {
    return {
        QStringLiteral("battery"),       QStringLiteral("connectivity"), QStringLiteral("device_info"),
        QStringLiteral("notifications"), QStringLiteral("secure_store"), QStringLiteral("location"),
        QStringLiteral("network_info"),  QStringLiteral("photo_library"), QStringLiteral("share"),
        QStringLiteral("preferences"),   QStringLiteral("sql_database"), QStringLiteral("url_launcher"),
        QStringLiteral("background_work"),
    };
}

SystemBridges defaultSystemBridges(MainWindow *window) {
    SystemBridges b;
    b.iphone = std::make_shared<iphone::MobileDeviceBridge>(std::make_shared<iphone::ImdMobileDeviceApi>(),
                                                            std::make_shared<iphone::MediaRequests>(Clock::system()),
                                                            Clock::system());
    b.camera = std::make_shared<camera::CameraBridge>();
    b.volume = std::make_shared<volumes::VolumeBridge>();
    b.airdrop = std::make_shared<AirDropBridge>();
    b.appleDevices = std::make_shared<UsbmuxLister>();
    if (window)
        b.launcher = std::make_shared<LauncherMode>(window);
    b.library = LibraryBridge::handlerOf(std::make_shared<LibraryBridge>());
    return b;
}

HostRegistrations defaultRegistrations(MainWindow *window) {
    HostRegistrations r;
    r.migration = [] {
        QString appId = QGuiApplication::desktopFileName();
        if (appId.isEmpty())
            appId = QStringLiteral("murnavelle");
        SandboxMigration::standard(appId).run();
    };
    for (const QString &kind : platformPluginKinds()) {
        // App reaches these services directly (settings, keychain, D-Bus, SQLite), so
        // registering a kind only records it; a kind that needs host work adds it here.
        r.plugins.push_back({kind, nullptr});
    }
    r.systemBridge = [window = QPointer<MainWindow>(window)](BinaryMessenger *messenger) {
        MacSystemBridge::registerBridge(messenger, defaultSystemBridges(window));
    };
    r.bonjourBridge = [](BinaryMessenger *messenger) { BonjourBridge::registerBridge(messenger); };
    return r;
}

} // namespace mv::host
