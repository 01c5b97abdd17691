#pragma once

#include "app/data/models/app_settings.h"
#include "app/data/stores/preference_store.h"

#include <QCoro/QCoroTask>

namespace mv {

// Keeps the AppSettings as one JSON text under "app_settings_v1". Holds no state:
// every caller makes its own; saves of the whole process run one at a time.
class SettingsRepository {
public:
    static constexpr char kKey[] = "app_settings_v1";

    explicit SettingsRepository(PreferenceStore preferences = PreferenceStore());

    // All defaults when nothing is stored or the stored text does not read (not JSON,
    // not an object, a value of the wrong type). A text that does not read is logged,
    // and the preference file is copied before the next save replaces it.
    QCoro::Task<AppSettings> load() const;
    // Throws PreferenceError when the text could not be stored.
    QCoro::Task<> save(AppSettings settings) const;

private:
    PreferenceStore m_preferences;
};

} // namespace mv
