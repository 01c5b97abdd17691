/*
 * Supplies the display texts for theme mode and look, and carries AppSettings between memory and
 * JSON. Settings are changed by copying: copyWith returns a new object and leaves the old one
 * alone. copyWith, fromJson and toJson each list the fields by hand, and the last two must agree
 * on the keys, so a new setting has to be added to all three or it is lost on a change, a load or
 * a save.
 */
#include "app/data/models/app_settings.h"

namespace mv {

// For display only: toJson writes the name from toName, so rewording a label leaves the saved form
// unchanged.
QString label(AppThemeMode mode) {
    switch (mode) {
    case AppThemeMode::system:
        return QStringLiteral("Auto");
    case AppThemeMode::light:
        return QStringLiteral("Light");
    case AppThemeMode::dark:
        return QStringLiteral("Dark");
    }
    // Reached only for a value outside the cases above, such as a number cast to the enum; the
    // result is then an empty string.
    return {};
}

QString label(AppLook look) {
    switch (look) {
    case AppLook::darkroom:
        return QStringLiteral("Darkroom");
    case AppLook::paper:
        return QStringLiteral("Paper & ink");
    case AppLook::graphite:
        return QStringLiteral("Graphite & electric");
    }
    return {};
}

// Goes with label(AppLook): a new look needs a case in both, or one of its texts comes out empty.
QString description(AppLook look) {
    switch (look) {
    case AppLook::darkroom:
        return QStringLiteral("Blue-black ink and one amber safelight");
    case AppLook::paper:
        return QStringLiteral("Warm paper, ink type, a deep teal");
    case AppLook::graphite:
        return QStringLiteral("Cool greys and an electric violet");
    }
    return {};
}

const AppSettings &AppSettings::defaults() {
    // Built on the first call, which C++ makes thread-safe, and shared by later ones, so the
    // returned reference may be kept.
    static const AppSettings value;
    return value;
}

AppSettings AppSettings::copyWith(const Changes &c) const {
    // Starts from a full copy, then takes each field from c if it is set there. Unset means keep,
    // while false or an empty text is a change like any other: allowCellular = false alone turns
    // that off and leaves the rest.
    AppSettings s = *this;
    s.m_themeMode = c.themeMode.value_or(m_themeMode);
    s.m_look = c.look.value_or(m_look);
    s.m_allowCellular = c.allowCellular.value_or(m_allowCellular);
    s.m_serverEnabled = c.serverEnabled.value_or(m_serverEnabled);
    s.m_serverPort = c.serverPort.value_or(m_serverPort);
    s.m_serverRequiresPassword = c.serverRequiresPassword.value_or(m_serverRequiresPassword);
    s.m_serverUsername = c.serverUsername.value_or(m_serverUsername);
    s.m_shareLibrary = c.shareLibrary.value_or(m_shareLibrary);
    s.m_discoverable = c.discoverable.value_or(m_discoverable);
    s.m_deviceName = c.deviceName.value_or(m_deviceName);
    s.m_skipAlreadyTransferred = c.skipAlreadyTransferred.value_or(m_skipAlreadyTransferred);
    s.m_concurrency = c.concurrency.value_or(m_concurrency);
    s.m_confirmDeletions = c.confirmDeletions.value_or(m_confirmDeletions);
    s.m_notificationsEnabled = c.notificationsEnabled.value_or(m_notificationsEnabled);
    s.m_iphoneWifi = c.iphoneWifi.value_or(m_iphoneWifi);
    return s;
}

AppSettings AppSettings::fromJson(const Json &o) {
    // Comes before the reads, which look up keys by name and so need an object.
    json::requireObject(o, "settings");
    // Supplies the fallback passed to each read, so no default value is repeated here.
    const AppSettings d;
    AppSettings s;
    s.m_themeMode = json::readEnum<AppThemeMode>(o, "themeMode", d.m_themeMode);
    s.m_look = json::readEnum<AppLook>(o, "look", d.m_look);
    s.m_allowCellular = json::readBool(o, "allowCellular", d.m_allowCellular);
    s.m_serverEnabled = json::readBool(o, "serverEnabled", d.m_serverEnabled);
    s.m_serverPort = json::readInt(o, "serverPort", d.m_serverPort);
    s.m_serverRequiresPassword = json::readBool(o, "serverRequiresPassword", d.m_serverRequiresPassword);
    s.m_serverUsername = json::readText(o, "serverUsername", d.m_serverUsername);
    s.m_shareLibrary = json::readBool(o, "shareLibrary", d.m_shareLibrary);
    s.m_discoverable = json::readBool(o, "discoverable", d.m_discoverable);
    s.m_deviceName = json::readText(o, "deviceName", d.m_deviceName);
    s.m_skipAlreadyTransferred = json::readBool(o, "skipAlreadyTransferred", d.m_skipAlreadyTransferred);
    s.m_concurrency = json::readInt(o, "concurrency", d.m_concurrency);
    s.m_confirmDeletions = json::readBool(o, "confirmDeletions", d.m_confirmDeletions);
    s.m_notificationsEnabled = json::readBool(o, "notificationsEnabled", d.m_notificationsEnabled);
    s.m_iphoneWifi = json::readBool(o, "iphoneWifi", d.m_iphoneWifi);
    return s;
}

Json AppSettings::toJson() const {
    Json o = Json::object();
    // Enums are stored by name, not by number, so reordering the enumerators does not change the
    // meaning of saved settings.
    o["themeMode"] = json::text(toName(m_themeMode));
    o["look"] = json::text(toName(m_look));
    // Values are written even when they equal the default, so they stay recorded if a default
    // changes later.
    o["allowCellular"] = m_allowCellular;
    o["serverEnabled"] = m_serverEnabled;
    o["serverPort"] = m_serverPort;
    o["serverRequiresPassword"] = m_serverRequiresPassword;
    o["serverUsername"] = json::text(m_serverUsername);
    o["shareLibrary"] = m_shareLibrary;
    o["discoverable"] = m_discoverable;
    o["deviceName"] = json::text(m_deviceName);
    o["skipAlreadyTransferred"] = m_skipAlreadyTransferred;
    o["concurrency"] = m_concurrency;
    o["confirmDeletions"] = m_confirmDeletions;
    o["notificationsEnabled"] = m_notificationsEnabled;
    o["iphoneWifi"] = m_iphoneWifi;
    return o;
}

bool isPlaceholderDeviceName(const QString &name) {
    // Whole-name, case-sensitive comparison: "iPhone" matches, while "iphone", "Work iPhone" and
    // an empty name do not.
    return name == u"My Phone" || name == u"iPhone" || name == u"iPad" || name == u"Unknown device";
}

} // namespace mv
