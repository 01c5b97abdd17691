#pragma once

// Settings kept in memory for tests: they load `initial`, save nowhere and touch no
// system setting.

#include "app/state/settings/settings_controller.h"

#include <QCoro/QCoroTask>

namespace mv::test {

inline SettingsController::Deps memorySettings(AppSettings initial = AppSettings::defaults(),
                                               QString computerName = QStringLiteral("test"))
{
    SettingsController::Deps d;
    d.load = [initial]() -> QCoro::Task<AppSettings> {
        AppSettings settings = initial;
        co_return settings;
    };
    d.save = [](AppSettings) -> QCoro::Task<> { co_return; };
    d.computerName = [computerName] { return computerName; };
    d.setNotificationsEnabled = [](bool) {};
    d.setIPhoneWifi = [](bool) {};
    return d;
}

} // namespace mv::test
