#pragma once

#include "app/core/theme.h" // AppThemeMode, AppLook
#include "app/data/models/enum_names.h"
#include "app/data/models/json.h"

#include <QString>

#include <optional>

namespace mv {


template <> struct EnumNames<AppThemeMode> {
    static constexpr std::array<const char *, 3> names{"system", "light", "dark"};
};
template <> struct EnumNames<AppLook> {
    static constexpr std::array<const char *, 3> names{"darkroom", "paper", "graphite"};
};

// "Auto", "Light", "Dark".
QString label(AppThemeMode mode);
QString label(AppLook look);
QString description(AppLook look);

// All of the user's settings, one immutable value (changed by copyWith).
class AppSettings {
public:
    // Fields to change in copyWith; the ones left empty keep their value.
    struct Changes {
        std::optional<AppThemeMode> themeMode{};
        std::optional<AppLook> look{};
        std::optional<bool> allowCellular{};
        std::optional<bool> serverEnabled{};
        std::optional<int> serverPort{};
        std::optional<bool> serverRequiresPassword{};
        std::optional<QString> serverUsername{};
        std::optional<bool> shareLibrary{};
        std::optional<bool> discoverable{};
        std::optional<QString> deviceName{};
        std::optional<bool> skipAlreadyTransferred{};
        std::optional<int> concurrency{};
        std::optional<bool> confirmDeletions{};
        std::optional<bool> notificationsEnabled{};
        std::optional<bool> iphoneWifi{};
    };

    // All defaults.
    AppSettings() = default;
    static const AppSettings &defaults();

    AppThemeMode themeMode() const { return m_themeMode; }
    AppLook look() const { return m_look; }
    bool allowCellular() const { return m_allowCellular; }
    bool serverEnabled() const { return m_serverEnabled; }
    int serverPort() const { return m_serverPort; }
    bool serverRequiresPassword() const { return m_serverRequiresPassword; }
    const QString &serverUsername() const { return m_serverUsername; }
    bool shareLibrary() const { return m_shareLibrary; }
    bool discoverable() const { return m_discoverable; }
    const QString &deviceName() const { return m_deviceName; }
    bool skipAlreadyTransferred() const { return m_skipAlreadyTransferred; }
    int concurrency() const { return m_concurrency; }
    bool confirmDeletions() const { return m_confirmDeletions; }
    bool notificationsEnabled() const { return m_notificationsEnabled; }
    bool iphoneWifi() const { return m_iphoneWifi; }

    AppSettings copyWith(const Changes &changes) const;

    // Throws ModelJsonError on a value of the wrong type; unknown keys are ignored.
    static AppSettings fromJson(const Json &object);
    Json toJson() const;

    friend bool operator==(const AppSettings &, const AppSettings &) = default;

private:
    AppThemeMode m_themeMode = AppThemeMode::system;
    AppLook m_look = AppLook::darkroom;
    bool m_allowCellular = false;
    bool m_serverEnabled = true;
    int m_serverPort = 5580;
    bool m_serverRequiresPassword = true;
    QString m_serverUsername = QStringLiteral("murnavelle");
    bool m_shareLibrary = false;
    bool m_discoverable = true;
    QString m_deviceName = QStringLiteral("My Phone");
    bool m_skipAlreadyTransferred = true;
    int m_concurrency = 3;
    bool m_confirmDeletions = true;
    bool m_notificationsEnabled = true;
    bool m_iphoneWifi = true;
};

// Names a phone or an unset field gives ("My Phone", "iPhone", "iPad", "Unknown
// device"); this computer's own name stands in for them.
bool isPlaceholderDeviceName(const QString &name);

} // namespace mv
