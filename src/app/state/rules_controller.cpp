/*
 * Ties the stored list of transfer rules to its repository and stamps a rule with the time it last
 * ran.
 */
#include "app/state/rules_controller.h"

#include "app/data/repos/rules_repository.h"

namespace mv {

RulesController::Deps RulesController::Deps::of(const RulesRepository &repository, Clock &clock) {
    Deps deps;
    // Both functions hold their own copy of the repository, but the clock is kept by pointer and
    // must outlive the controller.
    deps.load = [repository] { return repository.load(); };
    deps.save = [repository](QList<AutoTransferRule> rules) { return repository.save(std::move(rules)); };
    deps.clock = &clock;
    return deps;
}

RulesController::Deps RulesController::Deps::system() { return of(RulesRepository()); }

RulesController::RulesController(Deps deps, QObject *parent)
    : StoredListController<AutoTransferRule>(std::move(deps.load), std::move(deps.save), parent),
      m_clock(deps.clock) {}

QCoro::Task<> RulesController::markRan(QString id) {
    // Before the first load the state may lack the stored rules, and saving a list built from it
    // could lose them.
    if (!firstLoadDone()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    const Timestamp now = m_clock->now();
    QList<AutoTransferRule> rules = state();
    bool found = false;
    for (AutoTransferRule &rule : rules) {
        if (rule.id() == id) {
            rule = rule.copyWith({.lastRunAt = now});
            found = true;
            break;
        }
    }
    // A QCoro task starts when called, so the save is under way before the signal goes out, and
    // the signal does not wait for it to finish. An unknown id emits nothing.
    QCoro::Task<> saving = publishAndSave(std::move(rules));
    if (found)
        Q_EMIT ran(id, now);
    co_await std::move(saving);
}

} // namespace mv
