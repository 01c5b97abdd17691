#pragma once

#include "app/data/models/auto_transfer_rule.h"
#include "app/data/models/transfer_target.h"
#include "clock/timestamp.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace mv {

class RulesController;

// What the rule list shows: nothing can be sent anywhere, no rule yet, or the rules.
enum class RuleListBody { noDestination, noRules, rules };
RuleListBody ruleListBody(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets);

// "<enabled> of <all> active".
QString activeRulesText(const QList<AutoTransferRule> &rules);
// "dd/MM/yyyy · HH:mm" in local time.
QString lastRunText(Timestamp at);
// The rule's destination: the first with its id; none once it was deleted.
std::optional<TransferTarget> ruleTarget(const AutoTransferRule &rule, const QList<TransferTarget> &targets);

// The list's own changes: a switch or a delete, then the service and the background
// schedule handed the new list. A save that fails leaves the list, the service and
// the schedule on the old rules; a failing step is logged (tag "auto") and announced
// by `failed`.
class RuleListActions : public QObject {
    Q_OBJECT
public:
    using Targets = std::function<QList<TransferTarget>()>;

    RuleListActions(RulesController &rules, Targets targets, QObject *parent = nullptr);

    QCoro::Task<> setEnabled(AutoTransferRule rule, bool enabled);
    QCoro::Task<> remove(QString id);

Q_SIGNALS:
    // "Could not save the rules: <error>".
    void failed(const QString &message);

private:
    QCoro::Task<> applyThenReconfigure(std::function<QCoro::Task<>()> change);
    void report(const QString &error);

    QPointer<RulesController> m_rules;
    Targets m_targets;
};

} // namespace mv
