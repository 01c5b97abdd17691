#pragma once

#include "app/core/providers.h"
#include "app/data/models/app_settings.h"
#include "app/data/repos/save_queue.h"
#include "app/state/common/first_load.h"

#include <QCoro/QCoroTask>

#include <functional>

namespace mv {

class SettingsRepository;

// Owns the user's settings: publishes every change at once, then saves it.
class SettingsController : public StateHolder<AppSettings> {
    Q_OBJECT
public:
    // Where the settings are kept and whom they are passed on to.
    struct Deps {
        std::function<QCoro::Task<AppSettings>()> load;
        std::function<QCoro::Task<>(AppSettings)> save;
        std::function<QString()> computerName;
        std::function<void(bool)> setNotificationsEnabled;
        // Sent without waiting; the host bridge logs its own channel errors.
        std::function<void(bool)> setIPhoneWifi;

        // The preference store, DeviceInfo, Notifications and the host bridge.
        static Deps system();
        // `repository` for load and save; the others from the system.
        static Deps withRepository(const SettingsRepository &repository);
    };

    explicit SettingsController(Deps deps, QObject *parent = nullptr);

    // Reads the store once per process (later calls wait for that read, or try again
    // after it failed) and answers the published settings.
    QCoro::Task<AppSettings> load();
    // Publishes `settings`, passes them on, then saves them after every earlier save.
    // Waits first for the store's first read; a failed read is tried once more and,
    // failing again, is thrown before anything is published or saved.
    QCoro::Task<> update(AppSettings settings);
    // `update(change(current settings))`, the current settings taken after the first read.
    QCoro::Task<> patch(std::function<AppSettings(const AppSettings &)> change);

private:
    QCoro::Task<> read();
    QCoro::Task<> ensureLoaded();
    void passOn(const AppSettings &settings);

    Deps m_deps;
    FirstLoad m_firstLoad;
    SaveQueue m_saves;
};

} // namespace mv
