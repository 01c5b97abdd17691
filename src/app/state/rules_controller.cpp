#include "app/state/rules_controller.h"

#include "app/data/repos/rules_repository.h"

namespace mv {

RulesController::Deps RulesController::Deps::of(const RulesRepository &repository, Clock &clock) {
    Deps deps;
    deps.load = [repository] { return repository.load(); };
    deps.save = [repository](QList<AutoTransferRule> rules) { return repository.save(std::move(rules)); };
    deps.clock = &clock;
    return deps;
}

RulesController::Deps RulesController::Deps::system() { return of(RulesRepository()); }

RulesController::RulesController(Deps deps, QObject *parent)
    : StateHolder<QList<AutoTransferRule>>({}, parent), m_deps(std::move(deps)) {}

QCoro::Task<> RulesController::read() {
    QCoro::Task<QList<AutoTransferRule>> loading = m_deps.load();
    QList<AutoTransferRule> rules = co_await std::move(loading);
    publish(std::move(rules));
}

QCoro::Task<QList<AutoTransferRule>> RulesController::load() {
    QCoro::Task<> joined = m_firstLoad.join([this] { return read(); });
    co_await std::move(joined);
    QList<AutoTransferRule> current = state();
    co_return current;
}

QCoro::Task<> RulesController::ensureLoaded() {
    if (m_firstLoad.done())
        co_return;
    QCoro::Task<> joined = m_firstLoad.joinRetrying([this] { return read(); });
    co_await std::move(joined);
}

QCoro::Task<> RulesController::publishAndSave(QList<AutoTransferRule> rules) {
    publish(rules);
    const auto save = m_deps.save;
    std::function<QCoro::Task<>()> work = [save, rules] { return save(rules); };
    QCoro::Task<> saving = m_saves.run(std::move(work));
    co_await std::move(saving);
}

QCoro::Task<> RulesController::upsert(AutoTransferRule rule) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    QList<AutoTransferRule> rules = state();
    const auto found =
        std::find_if(rules.begin(), rules.end(), [&](const AutoTransferRule &r) { return r.id() == rule.id(); });
    if (found != rules.end())
        *found = rule;
    else
        rules.append(rule);
    QCoro::Task<> saving = publishAndSave(std::move(rules));
    co_await std::move(saving);
}

QCoro::Task<> RulesController::remove(QString id) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    QList<AutoTransferRule> rules = state();
    rules.removeIf([&](const AutoTransferRule &r) { return r.id() == id; });
    QCoro::Task<> saving = publishAndSave(std::move(rules));
    co_await std::move(saving);
}

QCoro::Task<> RulesController::markRan(QString id) {
    if (!m_firstLoad.done()) {
        QCoro::Task<> loaded = ensureLoaded();
        co_await std::move(loaded);
    }
    const Timestamp now = m_deps.clock->now();
    QList<AutoTransferRule> rules = state();
    bool found = false;
    for (AutoTransferRule &rule : rules) {
        if (rule.id() == id) {
            rule = rule.copyWith({.lastRunAt = now});
            found = true;
            break;
        }
    }
    QCoro::Task<> saving = publishAndSave(std::move(rules));
    if (found)
        Q_EMIT ran(id, now);
    co_await std::move(saving);
}

} // namespace mv
