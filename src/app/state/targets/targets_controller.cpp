/*
 * Keeps the list of destinations by handing its load and save functions to StoredListController,
 * and adds the clean-up of what belongs to one destination. The outside work goes through the
 * functions in Deps, which `of` binds to a repository and a database.
 */
#include "app/state/targets/targets_controller.h"

#include "app/data/db/app_database.h"
#include "app/data/repos/targets_repository.h"

namespace mv {

TargetsController::Deps TargetsController::Deps::of(const TargetsRepository &repository, AppDatabase *database) {
    Deps deps;
    // Each closure holds its own copy of the repository, so the reference passed in may end first.
    // The database is held as a bare pointer and must outlive the closures.
    deps.load = [repository] { return repository.load(); };
    deps.save = [repository](QList<TransferTarget> targets) { return repository.save(std::move(targets)); };
    deps.deleteSecrets = [repository](QString id) { return repository.deleteSecrets(std::move(id)); };
    deps.clearTransferred = [database](QString id) { return database->clearTransferred(std::move(id)); };
    return deps;
}

TargetsController::Deps TargetsController::Deps::system() {
    return of(TargetsRepository(), &AppDatabase::instance());
}

TargetsController::TargetsController(Deps deps, QObject *parent)
    : StoredListController<TransferTarget>(std::move(deps.load), std::move(deps.save), parent),
      m_deleteSecrets(std::move(deps.deleteSecrets)), m_clearTransferred(std::move(deps.clearTransferred)) {}

QCoro::Task<> TargetsController::upsert(TransferTarget target) { return upsertItem(std::move(target)); }

QCoro::Task<> TargetsController::clearTransferred(QString id) { return m_clearTransferred(std::move(id)); }

// The steps run strictly in turn, and an exception escaping one skips those after it. `id` is
// copied into each call because the next step still needs it.
QCoro::Task<> TargetsController::remove(QString id) {
    QCoro::Task<> removing = removeItem(id);
    co_await std::move(removing);
    QCoro::Task<> secrets = m_deleteSecrets(id);
    co_await std::move(secrets);
    QCoro::Task<> records = m_clearTransferred(id);
    co_await std::move(records);
}

} // namespace mv
