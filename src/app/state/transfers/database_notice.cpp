/*
 * Finds the newest kept copy of a damaged database and publishes a text about it unless the
 * preferences say it was already told. The refresh remembers which copy the text is about, and
 * markShown relies on that to store its name. Dismissing only clears the text and stores nothing.
 */
#include "app/state/transfers/database_notice.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/data/db/damaged_database.h"

#include <QFileInfo>

namespace mv {
namespace {
const QString kDatabaseNoticeTag = QStringLiteral("app");
}

DatabaseNoticeController::DatabaseNoticeController(QString databasePath, PreferenceStore preferences,
                                                   QObject *parent)
    : StateHolder(std::nullopt, parent), m_databasePath(std::move(databasePath)),
      m_preferences(std::move(preferences)) {}

QString DatabaseNoticeController::textFor(const QString &keptAs) {
    const QFileInfo kept(keptAs);
    return QStringLiteral("Murnavelle’s database was damaged and could not be read. It was kept as %1 in %2, and a "
                          "new one was started. The history of earlier runs is gone; photos already at a "
                          "destination are found there and not copied again.")
        .arg(kept.fileName(), kept.absolutePath());
}

QCoro::Task<> DatabaseNoticeController::refresh() {
    // The controller may be deleted during either wait, so this pointer is checked before members
    // are touched again.
    QPointer<DatabaseNoticeController> self(this);
    // Copied so that the pool thread does not reach into the controller.
    const QString path = m_databasePath;
    QCoro::Task<QStringList> listing = runInPool(fileSystemPool(), [path] { return damagedDatabaseCopies(path); });
    const QStringList copies = co_await std::move(listing);
    if (!self || copies.isEmpty())
        co_return;
    // Relies on the listing putting the newest copy last.
    const QString newest = copies.last();
    std::optional<QString> told;
    // A failed read leaves `told` empty, so the notice still goes out after the failure is logged.
    std::exception_ptr error;
    try {
        QCoro::Task<std::optional<QString>> reading = m_preferences.getString(QString::fromLatin1(kToldKey));
        told = co_await std::move(reading);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // Told twice rather than never.
    if (error)
        Log::w(kDatabaseNoticeTag, QStringLiteral("could not read which damaged database was told of: %1").arg(describeError(error)));
    // The preference holds a bare file name, while m_shown holds the path as listed. The second
    // test keeps a repeated refresh from bringing back a text that was dismissed.
    if (told == QFileInfo(newest).fileName() || newest == m_shown)
        co_return;
    m_stored = told.value_or(QString());
    m_shown = newest;
    publish(textFor(newest));
}

QCoro::Task<> DatabaseNoticeController::markShown() {
    // Empty until a refresh has published something, so there is nothing to record yet.
    if (m_shown.isEmpty())
        co_return;
    const QString name = QFileInfo(m_shown).fileName();
    if (name == m_stored)
        co_return;
    // Set before the wait, so a second call during the write returns early instead of writing
    // again.
    m_stored = name;
    try {
        QCoro::Task<> storing = m_preferences.setString(QString::fromLatin1(kToldKey), name);
        co_await std::move(storing);
    } catch (...) {
        Log::w(kDatabaseNoticeTag, QStringLiteral("could not remember that the damaged database was told of: %1")
                         .arg(describeError(std::current_exception())));
    }
}

// Leaves m_shown as it is, which is what stops the next refresh from publishing the same copy.
void DatabaseNoticeController::dismiss() {
    if (state())
        publish(std::nullopt);
}

} // namespace mv
