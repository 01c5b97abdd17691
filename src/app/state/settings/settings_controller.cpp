/*
 * Holds the settings as published state and keeps three parties in step: the listeners, the system
 * services and the store. A first read fills the state; writes wait for that read, publish, pass
 * the values on and only then queue the save. A patch is a write built from the current state. All
 * outside access goes through the functions in Deps.
 */
#include "app/state/settings/settings_controller.h"

#include "app/core/launch.h"
#include "app/data/repos/settings_repository.h"
#include "app/services/platform/device_info.h"
#include "app/services/platform/mac_system.h"
#include "app/services/platform/notifications.h"

#include <QPointer>

namespace mv {

SettingsController::Deps SettingsController::Deps::withRepository(const SettingsRepository &repository) {
    Deps deps;
    // The lambdas hold their own copy of the repository, so they outlive the argument, which
    // `system` passes as a temporary.
    deps.load = [repository] { return repository.load(); };
    deps.save = [repository](AppSettings settings) { return repository.save(std::move(settings)); };
    deps.computerName = [] { return DeviceInfo::instance().name(); };
    deps.setNotificationsEnabled = [](bool on) { Notifications::instance().setEnabled(on); };
    deps.setIPhoneWifi = [](bool on) { launch(MacSystem::instance().setIPhoneWifi(on), QStringLiteral("app")); };
    return deps;
}

SettingsController::Deps SettingsController::Deps::system() { return withRepository(SettingsRepository()); }

SettingsController::SettingsController(Deps deps, QObject *parent)
    : StateHolder<AppSettings>(AppSettings::defaults(), parent), m_deps(std::move(deps)) {}

// These two functions may be left empty and are then skipped; load and save are called without
// such a check and must be set.
void SettingsController::passOn(const AppSettings &settings) {
    if (m_deps.setNotificationsEnabled)
        m_deps.setNotificationsEnabled(settings.notificationsEnabled());
    if (m_deps.setIPhoneWifi)
        m_deps.setIPhoneWifi(settings.iphoneWifi());
}

QCoro::Task<> SettingsController::read() {
    // Runs on its own (the first load drives it): the controller may be gone by the
    // time the store answers.
    const QPointer<SettingsController> self(this);
    QCoro::Task<AppSettings> loading = m_deps.load();
    AppSettings settings = co_await std::move(loading);
    if (!self)
        co_return;
    // Only published: the store keeps the old name until the next save.
    if (isPlaceholderDeviceName(settings.deviceName()) && m_deps.computerName) {
        const QString name = m_deps.computerName();
        // A blank name, such as two spaces, leaves the placeholder in place. Trimming serves the
        // test only; the name is taken as given.
        if (!name.trimmed().isEmpty())
            settings = settings.copyWith({.deviceName = name});
    }
    publish(settings);
    passOn(settings);
}

QCoro::Task<AppSettings> SettingsController::load() {
    QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
    co_await std::move(joined);
    // Taken after the wait, so the caller gets the state as it is now, including changes published
    // since the read.
    AppSettings current = state();
    co_return current;
}

QCoro::Task<> SettingsController::ensureLoaded() {
    if (m_firstLoad.done())
        co_return;
    QCoro::Task<> joined = m_firstLoad.joinRetrying([this] { return read(); });
    co_await std::move(joined);
}

QCoro::Task<> SettingsController::update(AppSettings settings) {
    // Without this wait, a read still under way would finish later and publish the stored values
    // over the new ones.
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    publish(settings);
    passOn(settings);
    const auto save = m_deps.save;
    // The queued work has its own copies, so a later update cannot alter what this save writes.
    std::function<QCoro::Task<>()> work = [save, settings] { return save(settings); };
    QCoro::Task<> saving = m_saves.run(std::move(work));
    co_await std::move(saving);
}

QCoro::Task<> SettingsController::patch(std::function<AppSettings(const AppSettings &)> change) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    // Once the first load is done, nothing suspends between reading the state here and the publish
    // in `update`. Two patches in a row therefore build on each other: a new port, then a new
    // name, keeps both.
    AppSettings next = change(state());
    QCoro::Task<> updating = update(std::move(next));
    co_await std::move(updating);
}

} // namespace mv
