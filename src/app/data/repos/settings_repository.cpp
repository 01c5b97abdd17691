/*
 * Loads and saves the app settings as one JSON text under one preference key. load() gives the
 * defaults both when nothing is stored and when the text cannot be decoded, but only the second
 * case logs a warning and marks the file as damaged. save() replaces the whole text through a
 * process-wide queue.
 */
#include "app/data/repos/settings_repository.h"

#include "app/core/log.h"

#include "app/data/repos/save_queue.h"
#include "app/data/repos/stored_json.h"

namespace mv {

namespace {
SaveQueue &settingsQueue() {
    static SaveQueue queue;
    return queue;
}
} // namespace

SettingsRepository::SettingsRepository(PreferenceStore preferences) : m_preferences(std::move(preferences)) {}

QCoro::Task<AppSettings> SettingsRepository::load() const {
    // Copied so that the steps after a co_await do not need this repository to be alive.
    const PreferenceStore preferences = m_preferences;
    const std::optional<QString> text = co_await preferences.getString(QString::fromLatin1(kKey));
    // Nothing stored is a normal state, such as before the first save, so there is no warning.
    if (!text)
        co_return AppSettings::defaults();
    std::optional<AppSettings> decoded = decodeStored<AppSettings>(*text);
    if (decoded)
        co_return *decoded;
    // The next save replaces the text: the user's file is copied before that.
    Log::w(QStringLiteral("app"), QStringLiteral("Stored settings could not be read; the defaults are used, and %1 "
                                                 "is copied before it is next written")
                                      .arg(preferences.filePath()));
    QCoro::Task<> marking = preferences.markDamaged();
    co_await std::move(marking);
    co_return AppSettings::defaults();
}

QCoro::Task<> SettingsRepository::save(AppSettings settings) const {
    const PreferenceStore preferences = m_preferences;
    // Encoded before queueing, so a waiting save writes the settings as they were at the call.
    const QString text = encodeStored(settings.toJson());
    return settingsQueue().run([preferences, text]() -> QCoro::Task<> {
        return preferences.setString(QString::fromLatin1(kKey), text);
    });
}

} // namespace mv
