/*
 * Shows the automatic-transfer rules as a live list and routes the gestures on a row to the rule
 * actions or the editor. The rules and the targets are both watched, and a change in either runs
 * rebuild. That first tries updateRows, which alters single rows in place; otherwise it discards
 * the view and makes one of three bodies: no destination, no rules, or the list. m_shownRules,
 * m_shownTargets and m_rows record what is on screen, and the next comparison relies on rules and
 * rows matching index by index. Row callbacks keep a rule's id and work from that when they fire.
 */
#include "app/ui/settings/auto_transfer_screen.h"

#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/state/settings/rules_controller.h"
#include "app/state/targets/targets_controller.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/floating_button.h"
#include "app/ui/widgets/focus_ring.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"
#include "app/ui/widgets/swipe_to_dismiss.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kAutoTransferScreenTag = QStringLiteral("auto");
constexpr char16_t kQuestion = 0xe8fd, kAdd = 0xe145;

} // namespace

AutoTransferScreen::AutoTransferScreen(ProviderContainer &container) : AutoTransferScreen(container, Deps()) {}

AutoTransferScreen::AutoTransferScreen(ProviderContainer &container, Deps deps, QWidget *parent)
    : QWidget(parent), m_container(container), m_deps(std::move(deps))
{
    m_rules = m_container.watch(rulesProvider);
    m_targets = m_container.watch(targetsProvider);
    // The targets are fetched through a callback, so an action sees the list as it is when it
    // asks, not as it was when the screen opened.
    m_actions = new RuleListActions(*m_rules, [this] { return m_targets->state(); }, this);
    connect(m_actions, &RuleListActions::failed, this,
            [this](const QString &message) { SnackBarHost::of(this)->show(message); });
    m_holder = new QVBoxLayout(this);
    m_holder->setContentsMargins(0, 0, 0, 0);
    connect(m_rules.get(), &ProviderBase::changed, this, &AutoTransferScreen::rebuild);
    // Rows show their target's name and icon, so a renamed or deleted target has to refresh them
    // as well.
    connect(m_targets.get(), &ProviderBase::changed, this, &AutoTransferScreen::rebuild);
    // The signals tell of later changes, so the first view is made by hand.
    rebuild();
}

AutoTransferScreen::~AutoTransferScreen() = default;

AutoTransferScreen *AutoTransferScreen::open(QWidget *from, ProviderContainer &container)
{
    return open(from, container, Deps());
}

AutoTransferScreen *AutoTransferScreen::open(QWidget *from, ProviderContainer &container, Deps deps)
{
    Navigator *navigator = rootNavigator(from);
    if (!navigator) {
        Log::w(kAutoTransferScreenTag, QStringLiteral("no navigator to open the rule list"));
        return nullptr;
    }
    // Made only once a navigator is found, so the early return leaves no unowned widget behind.
    // The task from push is dropped: nothing here waits for it or reads its result.
    auto *screen = new AutoTransferScreen(container, std::move(deps));
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(screen, title());
    Q_UNUSED(pushed);
    return screen;
}

// Finds the row by the object name that ruleRow gave it. Null when the id is not listed, which
// includes the two bodies without rows, as m_rows is empty then.
Switch *AutoTransferScreen::ruleSwitch(const QString &ruleId) const
{
    for (SwipeToDismissRow *row : m_rows)
        if (row->objectName() == QStringLiteral("rule:") + ruleId)
            return row->findChild<Switch *>();
    return nullptr;
}

void AutoTransferScreen::openEditor(std::optional<AutoTransferRule> rule)
{
    Navigator *navigator = rootNavigator(this);
    if (!navigator) {
        Log::w(kAutoTransferScreenTag, QStringLiteral("no navigator to open the rule editor"));
        return;
    }
    auto *editor = new RuleEditScreen(m_container, std::move(rule), m_deps.editor);
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(editor, editor->pageTitle());
    Q_UNUSED(pushed);
}

// Searches the live rules, not m_shownRules. Empty once the rule is deleted; otherwise a copy,
// which stays valid if the list changes while the caller uses it.
std::optional<AutoTransferRule> AutoTransferScreen::currentRule(const QString &id) const
{
    for (const AutoTransferRule &rule : m_rules->state())
        if (rule.id() == id)
            return rule;
    return std::nullopt;
}

namespace {

// An effect is attached only while the row is disabled, since Qt draws a widget with an effect
// through an off-screen pixmap. Setting null or a new effect deletes the old one, so repeated
// calls do not pile up.
void dimWhenDisabled(QWidget *row, bool enabled)
{
    if (enabled) {
        row->setGraphicsEffect(nullptr);
        return;
    }
    auto *dim = new QGraphicsOpacityEffect(row);
    dim->setOpacity(0.5);
    row->setGraphicsEffect(dim);
}

} // namespace

// Whatever can refuse is checked before the first widget is touched, so a false answer leaves the
// old list whole for rebuild to replace. A change of targets refuses too, since it can alter the
// name or icon of several rows.
bool AutoTransferScreen::updateRows(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets)
{
    if (m_body != RuleListBody::rules || ruleListBody(rules, targets) != RuleListBody::rules || !m_listColumn ||
        targets != m_shownTargets || rules.size() != m_shownRules.size() || rules.size() != m_rows.size())
        return false;
    // Rows are matched by index, so the ids must agree in order: a, b, c against a, c, b fails at
    // index 1, though the same rules are listed.
    for (qsizetype i = 0; i < rules.size(); ++i)
        if (rules[i].id() != m_shownRules[i].id())
            return false;
    for (qsizetype i = 0; i < rules.size(); ++i) {
        const AutoTransferRule &rule = rules[i];
        if (rule == m_shownRules[i])
            continue;
        // Gives the shown rule the new enabled value and compares the whole: equal means that
        // nothing else differs. A rule switched off and edited in one change is not equal and gets
        // a new row below.
        if (m_shownRules[i].copyWith({.enabled = rule.enabled()}) == rule) {
            // Only switched: the switch slides, the row dims or brightens.
            if (Switch *toggle = m_rows[i]->findChild<Switch *>())
                toggle->setOn(rule.enabled());
            if (auto *row = m_rows[i]->findChild<AppRow *>())
                dimWhenDisabled(row, rule.enabled());
            continue;
        }
        SwipeToDismissRow *fresh = ruleRow(rule, ruleTarget(rule, targets));
        SwipeToDismissRow *old = m_rows[i];
        // replaceWidget returns the layout item that held the old row, and the caller owns it: the
        // delete frees that item, not the row. The row goes through deleteLater, so a handler of
        // it that is still running keeps its widget.
        delete m_listColumn->replaceWidget(old, fresh);
        m_rows[i] = fresh;
        old->hide();
        old->deleteLater();
    }
    // The cast holds because buildList sets m_activeCount to a MonoLabel together with
    // m_listColumn, which was checked for null above.
    static_cast<MonoLabel *>(m_activeCount)->setText(activeRulesText(rules));
    m_shownRules = rules;
    return true;
}

void AutoTransferScreen::rebuild()
{
    const QList<AutoTransferRule> &rules = m_rules->state();
    const QList<TransferTarget> &targets = m_targets->state();
    if (updateRows(rules, targets))
        return;
    // The row that has the focus goes with the list: its place keeps the focus, on the
    // row now there (the next one), or on the one before when it was the last.
    qsizetype focusedRow = -1;
    bool keyboard = false;
    // This has to come before the view is hidden, because hiding takes the focus away, and before
    // m_rows is cleared.
    if (QWidget *f = QApplication::focusWidget())
        for (qsizetype i = 0; i < m_rows.size(); ++i)
            if (m_rows[i]->isAncestorOf(f)) {
                focusedRow = i;
                keyboard = FocusRing::keyboardFocus(f);
                break;
            }
    // Both point into the view that is about to go; buildList sets them again if there are rules
    // to list.
    m_listColumn = nullptr;
    m_activeCount = nullptr;
    m_shownRules = rules;
    m_shownTargets = targets;
    if (m_view) {
        m_view->hide();
        m_holder->removeWidget(m_view);
        m_view->deleteLater();
        m_view = nullptr;
    }
    // The button is a child of the screen, not of m_view, so it does not go with the view.
    if (m_fab) {
        m_fab->hide();
        m_fab->deleteLater();
        m_fab = nullptr;
    }
    // The rows belong to the old view and are deleted with it, so only the pointers are dropped
    // here.
    m_rows.clear();
    m_body = ruleListBody(rules, targets);
    switch (m_body) {
    case RuleListBody::noDestination:
        m_view = new ContentWidth(
            new EmptyState(AppIcons::serverRack, QStringLiteral("Add a destination first"),
                           QStringLiteral("An autotransfer rule needs somewhere to send to. Create one on the Routes "
                                          "tab, then come back."),
                           nullptr, QStringLiteral("Nothing to send to")),
            ContentWidths::list);
        break;
    case RuleListBody::noRules: {
        auto *create = new QPushButton(QStringLiteral("Create a rule"));
        create->setObjectName(QStringLiteral("createRule"));
        setButtonIcon(create, AppIcons::plus, &AppPalette::onAccent);
        connect(create, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
        m_view = new ContentWidth(
            new EmptyState(Icons::bolt, QStringLiteral("Back up on its own"),
                           QStringLiteral("Set up a rule and Murnavelle backs up new photos without being asked \u2014 "
                                          "when you get home to your Wi-Fi, on a schedule, right after you shoot, or "
                                          "while charging."),
                           create, QStringLiteral("No rules")),
            ContentWidths::list);
        break;
    }
    case RuleListBody::rules:
        m_view = buildList(rules, targets);
        m_fab = new FloatingButton(kAdd, QStringLiteral("New rule"), [this] { openEditor(std::nullopt); }, this);
        m_fab->setObjectName(QStringLiteral("newRule"));
        break;
    }
    m_holder->addWidget(m_view);
    // Adding the view to the layout made it the topmost child, above the button created before it,
    // so the button is raised again.
    if (m_fab)
        m_fab->raise();
    if (focusedRow >= 0) {
        // With rows 0 to 2 and the focus on row 2, deleting that row leaves two, and min(2, 1)
        // picks row 1; deleting a focused row 0 gives min(0, 1), which is the former row 1. When
        // the last rule is gone the create button takes the focus, and without a destination
        // `next` stays null.
        QWidget *next = nullptr;
        if (!m_rows.isEmpty())
            next = m_rows[std::min(focusedRow, m_rows.size() - 1)]->child();
        else if (m_body == RuleListBody::noRules)
            next = m_view->findChild<QPushButton *>(QStringLiteral("createRule"));
        FocusRing::handOn(next, keyboard);
    }
}

// Appends to m_rows in the order of the rules, so rebuild has to empty it first, or the indexes
// would no longer match m_shownRules. Also sets m_activeCount and m_listColumn, which updateRows
// needs for changes in place.
QWidget *AutoTransferScreen::buildList(const QList<AutoTransferRule> &rules, const QList<TransferTarget> &targets)
{
    auto *column = new QWidget;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 8, 0, 0);
    col->setSpacing(0);
    auto *active = new MonoLabel(activeRulesText(rules));
    active->strong(true).accent(true);
    active->setObjectName(QStringLiteral("activeCount"));
    m_activeCount = active;
    m_listColumn = col;
    col->addWidget(new SectionHeader(QStringLiteral("Rules"), {}, active));
    for (const AutoTransferRule &rule : rules) {
        SwipeToDismissRow *row = ruleRow(rule, ruleTarget(rule, targets));
        m_rows.append(row);
        col->addWidget(row);
    }
    col->addSpacing(28);
    auto *behaviour = new QWidget;
    auto *bcol = new QVBoxLayout(behaviour);
    bcol->setContentsMargins(20, 0, 20, 0);
    bcol->setSpacing(10);
    bcol->addWidget(new MonoLabel(QStringLiteral("How it behaves")));
    for (const QString &text : {platform_texts::kBackgroundBehaviour.toString(),
                                QStringLiteral("Swipe a rule left to delete it. Tap the switch to pause it without losing "
                                               "its settings.")}) {
        auto *paragraph = new TextLabel(text, AppText::small.withSize(12.5), &AppPalette::faint);
        paragraph->setMaxLines(0);
        bcol->addWidget(paragraph);
    }
    col->addWidget(behaviour);
    return FloatingButton::scrollingList(column);
}

// A missing target does not hide the rule: the row gets a warning tile and a placeholder name, and
// it can still be edited, switched or deleted. A rule that has not run yet gets no "Last run"
// line, as `meta` stays null.
SwipeToDismissRow *AutoTransferScreen::ruleRow(const AutoTransferRule &rule, const std::optional<TransferTarget> &target)
{
    QWidget *leading = target ? static_cast<QWidget *>(new TargetIcon(target->kind(), 42))
                              : new IconTile(kQuestion, &AppPalette::warning, 42);
    QWidget *meta = nullptr;
    if (rule.lastRunAt()) {
        meta = new QWidget;
        auto *line = new QHBoxLayout(meta);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto *label = new MonoLabel(QStringLiteral("Last run"));
        label->size(9);
        line->addWidget(label);
        auto *time = new TextLabel(lastRunText(*rule.lastRunAt()), AppText::mono.withSize(11.5), &AppPalette::faint);
        time->setObjectName(QStringLiteral("lastRun"));
        line->addWidget(time);
        line->addStretch(1);
    }
    // The row outlives changes of its rule (a switch): it acts on the rule as it is now.
    const QString id = rule.id();
    auto *toggle = new Switch(rule.enabled());
    // The id is captured by value because `rule` is a reference that need not outlive this call.
    // If the rule has been deleted in the meantime, the lookup is empty and the toggle starts
    // nothing.
    toggle->setOnToggled([this, id](bool on) {
        if (const std::optional<AutoTransferRule> now = currentRule(id))
            launch(m_actions->setEnabled(*now, on), kAutoTransferScreenTag);
    });
    auto *row = new AppRow(leading, target ? target->name() : QStringLiteral("Missing destination"), rule.describe(),
                           meta, toggle, [this, id] {
                               if (const std::optional<AutoTransferRule> now = currentRule(id))
                                   openEditor(*now);
                           });
    // Dims the AppRow inside the swipe wrapper, the same widget that updateRows looks up, so the
    // effect set here is the one cleared there.
    dimWhenDisabled(row, rule.enabled());
    auto *swipe = new SwipeToDismissRow(row, QStringLiteral("Delete"), [this, id] { launch(m_actions->remove(id), kAutoTransferScreenTag); });
    // ruleSwitch compares against this exact name, so the prefix has to be the same in both
    // places.
    swipe->setObjectName(QStringLiteral("rule:") + id);
    return swipe;
}

} // namespace mv
