/*
 * Works out what the rule list displays and carries out its switch and delete. Both changes wrap
 * their controller call in a function and pass it to `applyThenReconfigure`, which awaits it and
 * then hands the resulting list to the service and schedule. Exceptions from either step are
 * caught there and turned into the `failed` signal, so a caller awaiting the task does not see
 * them.
 */
#include "app/state/settings/rule_list.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/state/settings/rule_draft.h"
#include "app/state/settings/rules_controller.h"

#include <QDateTime>

#include <algorithm>
#include <exception>

namespace mv {

RuleListBody ruleListBody(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets) {
    // Checked first, so existing rules are not shown either while there is no target.
    if (targets.isEmpty())
        return RuleListBody::noDestination;
    return rules.isEmpty() ? RuleListBody::noRules : RuleListBody::rules;
}

QString activeRulesText(const QList<AutoTransferRule> &rules) {
    const auto active = std::count_if(rules.begin(), rules.end(), [](const AutoTransferRule &r) { return r.enabled(); });
    return QStringLiteral("%1 of %2 active").arg(active).arg(rules.size());
}

QString lastRunText(Timestamp at) {
    return QDateTime::fromMSecsSinceEpoch(at.ms()).toLocalTime().toString(QStringLiteral("dd/MM/yyyy \u00B7 HH:mm"));
}

std::optional<TransferTarget> ruleTarget(const AutoTransferRule &rule, const QList<TransferTarget> &targets) {
    for (const TransferTarget &t : targets) {
        if (t.id() == rule.targetId())
            return t;
    }
    return std::nullopt;
}

RuleListActions::RuleListActions(RulesController &rules, Targets targets, QObject *parent)
    : QObject(parent), m_rules(&rules), m_targets(std::move(targets)) {}

QCoro::Task<> RuleListActions::setEnabled(AutoTransferRule rule, bool enabled) {
    RulesController *rules = m_rules;
    AutoTransferRule changed = rule.copyWith({.enabled = enabled});
    // Captures the controller's plain pointer, which may be null here; `applyThenReconfigure`
    // tests `m_rules` before it calls the function.
    std::function<QCoro::Task<>()> change = [rules, changed] { return rules->upsert(changed); };
    QCoro::Task<> applying = applyThenReconfigure(std::move(change));
    co_await std::move(applying);
}

QCoro::Task<> RuleListActions::remove(QString id) {
    RulesController *rules = m_rules;
    std::function<QCoro::Task<>()> change = [rules, id] { return rules->remove(id); };
    QCoro::Task<> applying = applyThenReconfigure(std::move(change));
    co_await std::move(applying);
}

QCoro::Task<> RuleListActions::applyThenReconfigure(std::function<QCoro::Task<>()> change) {
    QPointer<RuleListActions> self(this);
    if (!m_rules)
        co_return;
    std::exception_ptr error;
    try {
        QCoro::Task<> applying = change();
        co_await std::move(applying);
        // Either object may have gone during the await. `self` must be tested first, because
        // `m_rules` is a member of the object it guards.
        if (self && m_rules) {
            // The targets are asked for at this point, after the save, so the service gets the
            // destinations as they are now and not as they were when the change began.
            QCoro::Task<> reconfiguring = reconfigureAutoTransfer(m_rules->state(), m_targets());
            co_await std::move(reconfiguring);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Once this object is gone the error is dropped, neither logged nor signalled, as `report`
    // needs a living sender.
    if (error && self)
        report(describeError(error));
}

void RuleListActions::report(const QString &error) {
    Log::w(QStringLiteral("auto"), QStringLiteral("could not save the rules: %1").arg(error));
    Q_EMIT failed(QStringLiteral("Could not save the rules: %1").arg(error));
}

} // namespace mv
