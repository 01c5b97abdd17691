#pragma once

#include "app/core/providers.h"
#include "app/data/stores/preference_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace mv {

// What the Activity tab says, once, about a database that was found damaged, kept
// aside and replaced by a new one, here or in a background pass: the kept copies lie
// beside the database, and the preference store remembers the newest one told of,
// so that no later start tells it again. The text, none when there is nothing to say.
class DatabaseNoticeController : public StateHolder<std::optional<QString>> {
    Q_OBJECT
public:
    static constexpr char kToldKey[] = "damaged_database_told";

    DatabaseNoticeController(QString databasePath, PreferenceStore preferences, QObject *parent = nullptr);

    // Looks for a kept copy newer than the one last told of and publishes its text.
    QCoro::Task<> refresh();
    // The text was in front of the user: later starts do not show it again. It stays
    // up for the rest of this session until dismissed.
    QCoro::Task<> markShown();
    // The user closed it.
    void dismiss();

    static QString textFor(const QString &keptAs);

private:
    QString m_databasePath;
    PreferenceStore m_preferences;
    QString m_shown;  // the kept copy the text is about
    QString m_stored; // the one the preference store knows as told
};

} // namespace mv
