#include "host/registrations.h"

#include "host/system_bridge.h"
#include "host/volumes/volume_bridge.h"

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

SystemBridges defaultSystemBridges() {
    // The camera, iPhone and AirDrop bridges, the launcher mode, the device lister and
    // the library handler fill their slots here as they arrive.
    SystemBridges b;
    b.volume = std::make_shared<volumes::VolumeBridge>();
    return b;
}

HostRegistrations defaultRegistrations() {
    HostRegistrations r;
    // No sandboxed install exists on this platform yet; the migration slot stays empty.
    r.migration = nullptr;
    for (const QString &kind : platformPluginKinds()) {
        // App reaches these services directly (settings, keychain, D-Bus, SQLite), so
        // registering a kind only records it; a kind that needs host work adds it here.
        r.plugins.push_back({kind, nullptr});
    }
    r.systemBridge = [](BinaryMessenger *messenger) { MacSystemBridge::registerBridge(messenger, defaultSystemBridges()); };
    r.bonjourBridge = nullptr;
    return r;
}

} // namespace mv::host
