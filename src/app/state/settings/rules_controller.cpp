/*
 * Binds the generic stored list to the rules repository and adds the run stamp. Changes and saving
 * are left to the base class; `markRan` also signals the run.
 */
#include "app/state/settings/rules_controller.h"

#include "app/data/repos/rules_repository.h"

#include <algorithm>

namespace mv {

RulesController::Deps RulesController::Deps::of(const RulesRepository &repository, Clock &clock) {
    Deps deps;
    // Each function holds its own copy of the repository, so the argument may go away afterwards.
    // The clock is kept by pointer and must outlive the controller.
    deps.load = [repository] { return repository.load(); };
    deps.save = [repository](QList<AutoTransferRule> rules) { return repository.save(std::move(rules)); };
    deps.clock = &clock;
    return deps;
}

RulesController::Deps RulesController::Deps::system() { return of(RulesRepository()); }

RulesController::RulesController(Deps deps, QObject *parent)
    : StoredListController<AutoTransferRule>(std::move(deps.load), std::move(deps.save), parent),
      m_clock(deps.clock) {}

QCoro::Task<> RulesController::upsert(AutoTransferRule rule) { return upsertItem(std::move(rule)); }

QCoro::Task<> RulesController::remove(QString id) { return removeItem(std::move(id)); }

QCoro::Task<> RulesController::markRan(QString id) {
    // Before the first load the list may lack the rule, and the search below would miss it.
    if (!firstLoadDone()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    // Taken once, so the stored `lastRunAt` and the signalled time are equal.
    const Timestamp now = m_clock->now();
    const bool found = std::any_of(state().begin(), state().end(), [&](const AutoTransferRule &r) { return r.id() == id; });
    // The service measures the next period from this run whether or not the list
    // could be saved.
    QCoro::Task<> saving = commit([id, now](QList<AutoTransferRule> rules) {
        for (AutoTransferRule &rule : rules) {
            if (rule.id() == id) {
                rule = rule.copyWith({.lastRunAt = now});
                break;
            }
        }
        return rules;
    });
    if (found)
        Q_EMIT ran(id, now);
    // Awaited after the signal; a failed save still reaches the caller.
    co_await std::move(saving);
}

} // namespace mv
