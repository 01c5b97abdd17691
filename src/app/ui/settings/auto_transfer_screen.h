#pragma once

// The list of automatic-transfer rules ("Autotransfer"), a page on the root
// navigator: each rule with its destination, a switch to pause it, a swipe to delete
// it and a tap to edit it; "New rule" opens the editor on a blank rule.

#include "app/state/common/app_providers.h"
#include "app/state/settings/rule_list.h"
#include "app/ui/settings/rule_edit_screen.h"
#include "app/ui/widgets/floating_button.h"

#include <QList>
#include <QScrollArea>
#include <QPointer>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace mv {

class RuleListActions;
class SwipeToDismissRow;
class Switch;

class AutoTransferScreen : public QWidget {
    Q_OBJECT
public:
    struct Deps {
        // What the rule editor it opens reads.
        RuleEditScreen::Deps editor;
    };

    static QString title() { return QStringLiteral("Autotransfer"); }

    // On the process's services.
    explicit AutoTransferScreen(ProviderContainer &container);
    AutoTransferScreen(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~AutoTransferScreen() override;

    // Pushes a new rule list on the root navigator above `from`; answers it (none
    // without a navigator).
    static AutoTransferScreen *open(QWidget *from, ProviderContainer &container);
    static AutoTransferScreen *open(QWidget *from, ProviderContainer &container, Deps deps);

    RuleListBody body() const { return m_body; }
    QWidget *bodyView() const { return m_view; }
    // Only while rules are listed.
    FloatingButton *floatingButton() const { return m_fab; }
    // The rows in list order, keyed by rule id (`objectName` "rule:<id>").
    const QList<SwipeToDismissRow *> &rows() const { return m_rows; }
    Switch *ruleSwitch(const QString &ruleId) const;

    // Pushes the rule editor: on `rule`, or on a blank rule without one.
    void openEditor(std::optional<AutoTransferRule> rule);

private:
    void rebuild();
    // A change that leaves the same rules listed (a rule switched, one edited) touches
    // only their rows: the list keeps its place and the switch moves. False when the
    // list has to be made again.
    bool updateRows(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets);
    QWidget *buildList(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets);
    SwipeToDismissRow *ruleRow(const AutoTransferRule &rule, const std::optional<TransferTarget> &target);
    std::optional<AutoTransferRule> currentRule(const QString &id) const;

    ProviderContainer &m_container;
    Deps m_deps;
    Watch<RulesController> m_rules;
    Watch<TargetsController> m_targets;
    RuleListActions *m_actions;
    QVBoxLayout *m_holder;
    QWidget *m_view = nullptr;
    QPointer<FloatingButton> m_fab;
    QList<SwipeToDismissRow *> m_rows;
    RuleListBody m_body = RuleListBody::noDestination;
    // What the rows show now.
    QList<AutoTransferRule> m_shownRules;
    QList<TransferTarget> m_shownTargets;
    QVBoxLayout *m_listColumn = nullptr;
    QWidget *m_activeCount = nullptr;
};

} // namespace mv
