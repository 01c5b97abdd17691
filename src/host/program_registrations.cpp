#include "host/program_registrations.h"

#include "host/device_module.h"
#include "host/dnssd/bonjour_bridge.h"
#include "host/launcher_mode.h"
#include "host/main_window.h"
#include "host/sandbox_migration.h"
#include "host/system_bridge.h"

#include <QGuiApplication>
#include <QPointer>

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

HostRegistrations baseRegistrations() {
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
    return r;
}

HostRegistrations programRegistrations(MainWindow *window, DeviceModule &devices) {
    HostRegistrations r = baseRegistrations();
    DeviceModule *module = &devices;
    r.systemBridge = [window = QPointer<MainWindow>(window), module](BinaryMessenger *messenger) {
        SystemBridges b;
        b.devices = module->bridge();
        b.appleDevices = module->lister();
        if (window)
            b.launcher = std::make_shared<LauncherMode>(window);
        MacSystemBridge::registerBridge(messenger, std::move(b));
        // The analysis channel waits for the module too.
        module->holdLibrary(messenger);
    };
    // Service discovery stays in the program: the Avahi client is small, and the
    // start-up waits for its first answer.
    r.bonjourBridge = [](BinaryMessenger *messenger) { BonjourBridge::registerBridge(messenger); };
    return r;
}

} // namespace mv::host
