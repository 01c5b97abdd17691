/*
 * Holds the destinations as published state and writes the whole list back after each change. A
 * change first waits for the initial load, then edits a copy of the state, publishes it and queues
 * the save. Removal goes on to clear the secrets and the sent-records.
 */
#include "app/state/targets_controller.h"

#include "app/data/db/app_database.h"
#include "app/data/repos/targets_repository.h"

namespace mv {

// The repository is copied into each closure, while the database is captured as a pointer and has
// to outlive them.
TargetsController::Deps TargetsController::Deps::of(const TargetsRepository &repository, AppDatabase *database) {
    Deps deps;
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
    : StateHolder<QList<TransferTarget>>({}, parent), m_deps(std::move(deps)) {}

QCoro::Task<> TargetsController::read() {
    QCoro::Task<QList<TransferTarget>> loading = m_deps.load();
    QList<TransferTarget> targets = co_await std::move(loading);
    publish(std::move(targets));
}

QCoro::Task<QList<TransferTarget>> TargetsController::load() {
    QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
    co_await std::move(joined);
    // Taken from the state after the wait, so a change published in the meantime is part of the
    // answer.
    QList<TransferTarget> current = state();
    co_return current;
}

// Guards the stored list: a change applied to the empty initial state would be saved over the
// destinations already in the store.
QCoro::Task<> TargetsController::ensureLoaded() {
    if (m_firstLoad.done())
        co_return;
    QCoro::Task<> joined = m_firstLoad.joinRetrying([this] { return read(); });
    co_await std::move(joined);
}

QCoro::Task<> TargetsController::publishAndSave(QList<TransferTarget> targets) {
    publish(targets);
    // The queued work owns copies of the save function and the list, so it writes the list as it
    // was at this call, even if newer changes are published before its turn.
    const auto save = m_deps.save;
    std::function<QCoro::Task<>()> work = [save, targets] { return save(targets); };
    QCoro::Task<> saving = m_saves.run(std::move(work));
    co_await std::move(saving);
}

QCoro::Task<> TargetsController::upsert(TransferTarget target) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    // Read only after the load. From here to the publish nothing suspends, since a QCoro task
    // starts running at once, so another change on this thread cannot slip in between and be lost.
    QList<TransferTarget> targets = state();
    const auto found = std::find_if(targets.begin(), targets.end(),
                                    [&](const TransferTarget &t) { return t.id() == target.id(); });
    // With ids a, b, c, a new b stays second, while d goes to the end.
    if (found != targets.end())
        *found = target;
    else
        targets.append(target);
    QCoro::Task<> saving = publishAndSave(std::move(targets));
    co_await std::move(saving);
}

QCoro::Task<> TargetsController::remove(QString id) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    QList<TransferTarget> targets = state();
    // Drops every entry with this id. An unknown id changes nothing, yet the save and the clean-up
    // below still run.
    targets.removeIf([&](const TransferTarget &t) { return t.id() == id; });
    QCoro::Task<> saving = publishAndSave(std::move(targets));
    co_await std::move(saving);
    QCoro::Task<> secrets = m_deps.deleteSecrets(id);
    co_await std::move(secrets);
    QCoro::Task<> records = m_deps.clearTransferred(id);
    co_await std::move(records);
}

} // namespace mv
