/*
 * Builds a form around a working copy of one rule and runs its slower actions as coroutines. Input
 * travels one way, from a widget's callback into the RuleDraft, and the draft's changed signal
 * leads to refresh(), which derives labels, selections, visible sections and the save button's
 * state from it. The target list is watched separately, and a change there rebuilds the target
 * rows before the same refresh(). The network, position and save tasks hold the page through a
 * QPointer and test it again after each wait, since the page can be destroyed while they are
 * suspended.
 */
#include "app/ui/settings/rule_edit_screen.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/services/platform/location_service.h"
#include "app/state/settings/rule_draft.h"
#include "app/state/settings/rules_controller.h"
#include "app/state/targets/targets_controller.h"
#include "app/ui/targets/editor_page.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/choice_row.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace mv {
namespace {

const QString kRuleEditScreenTag = QStringLiteral("auto");
constexpr char16_t kLocation = 0xe55c, kBatteryCharging = 0xe1a3;
const QString kNoNetworkName =
    QStringLiteral("Could not read the network name \u2014 location permission is required for that.");

// Installs a vertical layout on the widget, which then owns it. The zero defaults replace the
// style's own margins and spacing, so gaps on this page come only from the values passed here or
// from explicit spacing.
QVBoxLayout *column(QWidget *w, QMargins margins = {}, int spacing = 0)
{
    auto *col = new QVBoxLayout(w);
    col->setContentsMargins(margins);
    col->setSpacing(spacing);
    return col;
}

// Small, strong and muted, 10 pixels above what it heads.
QWidget *sectionLabel(const QString &text)
{
    auto *holder = new QWidget;
    auto *col = column(holder, QMargins(0, 0, 0, 10));
    auto *label = new MonoLabel(text.toUpper());
    label->strong(true).role(&AppPalette::muted);
    col->addWidget(label);
    return holder;
}

} // namespace

// An empty Deps makes the main constructor fill in both services.
RuleEditScreen::RuleEditScreen(ProviderContainer &container, std::optional<AutoTransferRule> rule)
    : RuleEditScreen(container, std::move(rule), Deps())
{
}

RuleEditScreen::RuleEditScreen(ProviderContainer &container, std::optional<AutoTransferRule> rule, Deps deps,
                               QWidget *parent)
    : QWidget(parent), m_container(container), m_deps(std::move(deps))
{
    // Both gaps are filled before the buttons exist, so the tasks can use the location source and
    // the network reader without testing them first.
    if (!m_deps.location)
        m_deps.location = &LocationService::instance();
    if (!m_deps.readNetwork)
        m_deps.readNetwork = [] { return NetworkService::instance().refresh(); };
    // The watches come before the draft because the draft's constructor takes the current target
    // list.
    m_targets = m_container.watch(targetsProvider);
    m_rules = m_container.watch(rulesProvider);
    // As a child object the draft is deleted by the QObject base, after this class's own members
    // are gone.
    m_draft = new RuleDraft(std::move(rule), m_targets->state(), this);

    auto *body = new QWidget;
    auto *col = column(body, QMargins(20, 16, 20, 28));

    // The summary of the working copy, only while its destination exists.
    auto *summary = new QWidget;
    auto *sumCol = column(summary, {}, 6);
    auto *eyebrow = new MonoLabel(QStringLiteral("This rule"));
    eyebrow->strong(true).accent(true);
    sumCol->addWidget(eyebrow);
    m_summaryText = new TextLabel(QString(), AppText::body.withSize(15), &AppPalette::text);
    m_summaryText->setMaxLines(0);
    sumCol->addWidget(m_summaryText);
    m_summary = new AppCard(summary, QMargins(18, 16, 18, 16), {}, false, true);
    m_summary->setObjectName(QStringLiteral("summary"));
    col->addWidget(m_summary);
    col->addSpacing(20);

    // When.
    col->addWidget(sectionLabel(QStringLiteral("When")));
    // refresh() pairs these rows with its own array of triggers by position, so a trigger added,
    // removed or moved here needs the same change there.
    for (AutoTrigger trigger : {AutoTrigger::wifi, AutoTrigger::schedule, AutoTrigger::instant, AutoTrigger::charging,
                                AutoTrigger::location}) {
        // Rows start unselected. Pressing one changes only the draft, and the mark follows when
        // refresh() compares each trigger with the rule's, so two rows cannot both stay marked.
        auto *row = new ChoiceRow(false, label(trigger), description(trigger), nullptr,
                                  [this, trigger] { m_draft->setTrigger(trigger); });
        row->setObjectName(QStringLiteral("trigger:") + toName(trigger));
        m_triggerRows.append(row);
        col->addWidget(row);
        col->addSpacing(8);
    }

    // Wi-Fi: the network name.
    m_wifiSettings = new QWidget;
    auto *wifiCol = column(m_wifiSettings, QMargins(0, 4, 0, 0));
    auto *ssidLine = new QHBoxLayout;
    ssidLine->setSpacing(8);
    m_ssid = new TextField(QStringLiteral("NETWORK NAME (BLANK = ANY WI-FI)"));
    // The initial text is set before the signal is connected. Even later, textEdited reports only
    // the user's edits and not setText(), so code that fills the field must also update the draft,
    // as readNetworkTask() does.
    m_ssid->setText(m_draft->rule().ssid());
    m_ssid->setMinimumHeight(m_ssid->sizeHint().height());
    // The field keeps what was typed; the rule takes it trimmed.
    connect(m_ssid->edit(), &QLineEdit::textEdited, this, [this](const QString &text) { m_draft->setSsid(text); });
    ssidLine->addWidget(m_ssid, 1);
    auto *current = new IconButton(Icons::wifi, QStringLiteral("Use the current network"), [this] { useCurrentNetwork(); });
    current->setObjectName(QStringLiteral("useCurrentNetwork"));
    ssidLine->addWidget(current, 0, Qt::AlignVCenter);
    wifiCol->addLayout(ssidLine);
    col->addWidget(m_wifiSettings);

    // Schedule: how often.
    m_scheduleSettings = new QWidget;
    auto *schedCol = column(m_scheduleSettings, QMargins(0, 8, 0, 0));
    schedCol->addWidget(sectionLabel(QStringLiteral("How often")));
    // The order is shared with the interval array in refresh(), which selects these rows by
    // position too.
    for (ScheduleInterval interval : {ScheduleInterval::hourly, ScheduleInterval::daily, ScheduleInterval::weekly}) {
        auto *row = new ChoiceRow(false, label(interval), {}, nullptr, [this, interval] { m_draft->setInterval(interval); });
        row->setObjectName(QStringLiteral("interval:") + toName(interval));
        m_intervalRows.append(row);
        schedCol->addWidget(row);
        schedCol->addSpacing(8);
    }
    col->addWidget(m_scheduleSettings);

    // Location: the place, its coordinates and the radius.
    m_locationSettings = new QWidget;
    auto *placeCol = column(m_locationSettings, QMargins(0, 4, 0, 0));
    auto *card = new QWidget;
    auto *cardCol = column(card, {}, 14);
    m_place = new TextField(QStringLiteral("PLACE NAME"));
    m_place->setText(m_draft->rule().placeName());
    m_place->setMinimumHeight(m_place->sizeHint().height());
    // As with the network name, only typing reaches the draft here.
    connect(m_place->edit(), &QLineEdit::textEdited, this, [this](const QString &text) { m_draft->setPlaceName(text); });
    cardCol->addWidget(m_place);
    auto *coordLine = new QHBoxLayout;
    auto *coordCol = new QVBoxLayout;
    coordCol->setSpacing(4);
    coordCol->addWidget(new MonoLabel(QStringLiteral("Coordinates")));
    m_coordinates = new TextLabel(QString(), AppText::mono.withSize(14).withWeight(700), &AppPalette::text);
    coordCol->addWidget(m_coordinates);
    coordLine->addLayout(coordCol, 1);
    auto *here = new QPushButton(QStringLiteral("Use here"));
    here->setObjectName(QStringLiteral("useHere"));
    here->setProperty("variant", QStringLiteral("outlined"));
    setButtonIcon(here, kLocation, &AppPalette::text);
    connect(here, &QPushButton::clicked, this, [this] { useHere(); });
    coordLine->addWidget(here, 0, Qt::AlignVCenter);
    cardCol->addLayout(coordLine);
    auto *radiusLine = new QHBoxLayout;
    radiusLine->addWidget(new MonoLabel(QStringLiteral("Radius")), 1);
    m_radiusValue = new TextLabel(QString(), AppText::mono.withSize(13).withWeight(600), &AppPalette::text);
    radiusLine->addWidget(m_radiusValue);
    cardCol->addLayout(radiusLine);
    m_radius = new QSlider(Qt::Horizontal);
    m_radius->setObjectName(QStringLiteral("radius"));
    // Positions 1–20 stand for 50–1000 m, so the slider yields only steps of 50.
    m_radius->setRange(1, static_cast<int>(RuleDraft::kMaxRadius / RuleDraft::kRadiusStep));
    m_radius->setPageStep(1);
    // Range first, then value, since a slider clamps its value to the range it has at that moment.
    // The radius is rounded to a position: 150 m gives 3, 220 m gives 4, and 30 m ends at 1, the
    // lowest. The signal is connected only afterwards, so showing an in-between radius such as 220
    // m does not rewrite it in the draft; moving the slider does.
    m_radius->setValue(static_cast<int>(std::lround(m_draft->rule().radiusMeters() / RuleDraft::kRadiusStep)));
    connect(m_radius, &QSlider::valueChanged, this,
            [this](int position) { m_draft->setRadius(position * RuleDraft::kRadiusStep); });
    cardCol->addWidget(m_radius);
    placeCol->addWidget(new AppCard(card, QMargins(16, 16, 16, 16)));
    col->addWidget(m_locationSettings);

    // Send to.
    col->addSpacing(20);
    col->addWidget(sectionLabel(QStringLiteral("Send to")));
    // The target rows get a column of their own, so that buildTargets() can replace them later
    // without disturbing their place between the sections above and below.
    auto *targets = new QWidget;
    m_targetColumn = column(targets, {}, 8);
    col->addWidget(targets);

    // Only run when.
    col->addSpacing(20);
    col->addWidget(sectionLabel(QStringLiteral("Only run when")));
    auto *conditions = new QWidget;
    auto *condCol = column(conditions);
    // The switch starts from the draft's value and writes back through its callback; refresh()
    // later sets it again from the rule.
    m_requiresWifi = new SettingSwitch(Icons::wifi, QStringLiteral("On Wi-Fi"), QStringLiteral("Never spend cellular data"),
                                       m_draft->rule().requiresWifi(), [this](bool on) { m_draft->setRequiresWifi(on); });
    m_requiresWifi->setObjectName(QStringLiteral("requiresWifi"));
    condCol->addWidget(m_requiresWifi);
    auto *divider = new DividerLine;
    divider->setObjectName(QStringLiteral("divider"));
    condCol->addWidget(divider);
    m_requiresCharging =
        new SettingSwitch(kBatteryCharging, QStringLiteral("Charging"), QStringLiteral("Avoids draining the battery"),
                          m_draft->rule().requiresCharging(), [this](bool on) { m_draft->setRequiresCharging(on); });
    m_requiresCharging->setObjectName(QStringLiteral("requiresCharging"));
    condCol->addWidget(m_requiresCharging);
    col->addWidget(new AppCard(conditions, QMargins(0, 4, 0, 4)));
    col->addStretch(1);

    // The form goes into the shared editor page layout, which hands back the bar that takes the
    // save button.
    QHBoxLayout *bar = layOutEditorPage(this, body);
    m_save = new QPushButton(m_draft->saveLabel());
    m_save->setObjectName(QStringLiteral("save"));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(m_save, 1);

    // The target rows must exist before the first refresh(), which marks the chosen one. The
    // signals are connected this late because refresh() uses nearly every widget made above,
    // m_save included, without null checks.
    buildTargets();
    connect(m_draft, &RuleDraft::changed, this, &RuleEditScreen::refresh);
    connect(m_targets.get(), &ProviderBase::changed, this, [this] {
        // Rebuilding comes first: refresh() matches rows to targets by position, and old rows
        // against a new list would mark the wrong destination.
        buildTargets();
        refresh();
    });
    // Gives the unselected rows, empty labels and trigger sections their first real state.
    refresh();
}

RuleEditScreen::~RuleEditScreen() = default;

QString RuleEditScreen::pageTitle() const { return m_draft->title(); }

std::optional<QString> RuleEditScreen::summaryText() const
{
    // isHidden() reflects the card's own flag set by setVisible(), not whether it is on screen, so
    // the answer is right even before the page itself is shown.
    if (m_summary->isHidden())
        return std::nullopt;
    return m_summaryText->text();
}

QString RuleEditScreen::coordinatesText() const { return m_coordinates->text(); }
QString RuleEditScreen::radiusText() const { return m_radiusValue->text(); }

void RuleEditScreen::buildTargets()
{
    // Deletion waits for the event loop, so a row whose own callback led here is not destroyed
    // while it is still running. Clearing the list at once keeps refresh() away from the outgoing
    // rows.
    for (ChoiceRow *row : m_targetRows)
        row->deleteLater();
    m_targetRows.clear();
    for (const TransferTarget &target : m_targets->state()) {
        // The callback captures its own copy of the id, because the target belongs to a list that
        // may be replaced while the row is still there.
        const QString id = target.id();
        auto *row = new ChoiceRow(false, target.name(), target.subtitle(), new TargetIcon(target.kind(), 36),
                                  [this, id] { m_draft->setTargetId(id); });
        row->setObjectName(QStringLiteral("target:") + id);
        m_targetRows.append(row);
        m_targetColumn->addWidget(row);
    }
}

// Copies the draft's state into the widgets. The two text fields and the slider are left out on
// purpose of order: they feed the draft themselves, and writing the trimmed network name back
// would alter the text under the user's cursor.
void RuleEditScreen::refresh()
{
    const AutoTransferRule &rule = m_draft->rule();
    const std::optional<QString> summary = m_draft->summary(m_targets->state());
    // Without a summary the card is hidden and its label keeps the old text, which is why
    // summaryText() looks at the card first.
    m_summary->setVisible(summary.has_value());
    if (summary)
        m_summaryText->setText(*summary);
    // Same order as the constructor's loop over the triggers; the row at index i stands for the
    // entry at index i.
    const std::array<AutoTrigger, 5> triggers{AutoTrigger::wifi, AutoTrigger::schedule, AutoTrigger::instant,
                                              AutoTrigger::charging, AutoTrigger::location};
    for (qsizetype i = 0; i < m_triggerRows.size(); ++i)
        m_triggerRows[i]->setSelected(triggers[i] == rule.trigger());
    const std::array<ScheduleInterval, 3> intervals{ScheduleInterval::hourly, ScheduleInterval::daily,
                                                    ScheduleInterval::weekly};
    for (qsizetype i = 0; i < m_intervalRows.size(); ++i)
        m_intervalRows[i]->setSelected(intervals[i] == rule.interval());
    const QList<TransferTarget> &targets = m_targets->state();
    // The second bound keeps the index inside the target list should it be shorter than the rows.
    // If no id matches the rule's, no row is marked.
    for (qsizetype i = 0; i < m_targetRows.size() && i < targets.size(); ++i)
        m_targetRows[i]->setSelected(targets[i].id() == rule.targetId());
    // One section at most is visible, since each test is for a different trigger. Instant and
    // charging have no settings and show none. Hidden sections keep their widgets and values, so
    // switching triggers back and forth loses nothing typed.
    m_wifiSettings->setVisible(rule.trigger() == AutoTrigger::wifi);
    m_scheduleSettings->setVisible(rule.trigger() == AutoTrigger::schedule);
    m_locationSettings->setVisible(rule.trigger() == AutoTrigger::location);
    m_coordinates->setText(m_draft->coordinatesText());
    m_radiusValue->setText(m_draft->radiusText());
    m_requiresWifi->setValue(rule.requiresWifi());
    m_requiresCharging->setValue(rule.requiresCharging());
    // A condition's icon is in the accent colour while it is on.
    for (SettingSwitch *row : {m_requiresWifi, m_requiresCharging})
        if (auto *icon = row->findChild<IconView *>())
            icon->setRole(row->value() ? &AppPalette::accent : &AppPalette::faint);
    // The m_saving part keeps the button disabled through a running save, even if an edit to the
    // draft causes another refresh().
    m_save->setEnabled(m_draft->canSave() && !m_saving);
}

void RuleEditScreen::useCurrentNetwork() { launch(readNetworkTask(QPointer<RuleEditScreen>(this)), kRuleEditScreenTag); }

// Static, with the page passed as a QPointer, so that nothing after the wait depends on an
// implicit this. The page is used freely before the wait because a QCoro task starts running at
// the call.
QCoro::Task<> RuleEditScreen::readNetworkTask(QPointer<RuleEditScreen> self)
{
    std::optional<QString> name;
    try {
        // A copy: the reading may outlive the page.
        const std::function<QCoro::Task<NetStatus>()> read = self->m_deps.readNetwork;
        QCoro::Task<NetStatus> reading = read();
        const NetStatus status = co_await std::move(reading);
        name = status.ssid;
    } catch (const std::exception &e) {
        // A failed reading is logged and leaves the name empty, so it ends in the same message as
        // a reading that returned no name.
        Log::w(kRuleEditScreenTag, QStringLiteral("network status unreadable: %1").arg(QString::fromUtf8(e.what())));
    }
    // The pointer is null if the page was destroyed during the wait; there is then no field to
    // fill and nowhere to show a message.
    if (!self)
        co_return;
    if (name && !name->isEmpty()) {
        // setText() does not raise textEdited, so the draft is told separately. Without the second
        // call the field would show a network the rule does not have.
        self->m_ssid->setText(*name);
        self->m_draft->setSsid(*name);
    } else {
        SnackBarHost::of(self)->show(kNoNetworkName);
    }
}

void RuleEditScreen::useHere() { launch(captureTask(QPointer<RuleEditScreen>(this)), kRuleEditScreenTag); }

// The reading and the draft's update are left to RuleDraft::captureHere(). This task reports only
// a denied permission; other outcomes pass without a message, and new coordinates appear when the
// draft's changed signal reaches refresh().
QCoro::Task<> RuleEditScreen::captureTask(QPointer<RuleEditScreen> self)
{
    QCoro::Task<RuleDraft::CaptureOutcome> capturing = RuleDraft::captureHere(self->m_draft, *self->m_deps.location);
    const RuleDraft::CaptureOutcome outcome = co_await std::move(capturing);
    if (self && outcome == RuleDraft::CaptureOutcome::denied)
        SnackBarHost::of(self)->show(QStringLiteral("Location permission is required"));
}

void RuleEditScreen::save()
{
    // The button is disabled in these cases too, but save() is public and can be called without
    // it. A second call during a running save does nothing.
    if (m_saving || !m_draft->canSave())
        return;
    launch(saveTask(QPointer<RuleEditScreen>(this)), kRuleEditScreenTag);
}

QCoro::Task<> RuleEditScreen::saveTask(QPointer<RuleEditScreen> self)
{
    // Set before the first suspension, so no second save can slip in. The refresh() that follows
    // is what disables the button, as m_saving emits no signal.
    self->m_saving = true;
    self->refresh();
    std::optional<QString> error;
    try {
        QCoro::Task<> saving = saveRule(*self->m_rules, self->m_draft->rule(), self->m_targets->state());
        co_await std::move(saving);
    } catch (...) {
        // The exception is kept as text and handled after the block, so that success and failure
        // both pass the test for a destroyed page first.
        error = describeError(std::current_exception());
    }
    if (!self)
        co_return;
    // Must be cleared before the refresh() in the failure branch, or the button would stay
    // disabled and the user could not try again.
    self->m_saving = false;
    if (error) {
        // The steps before the failing one stay done; the page stays for another try.
        Log::w(kRuleEditScreenTag, QStringLiteral("rule not saved: %1").arg(*error));
        SnackBarHost::of(self)->show(QStringLiteral("Could not save the rule: %1").arg(*error));
        self->refresh();
        co_return;
    }
    self->closePage();
}

void RuleEditScreen::closePage()
{
    // Pops only when this page is on top. If another page was opened over it during the save,
    // popping would close that one instead. Outside a navigator nothing happens.
    Navigator *nav = rootNavigator(this);
    if (nav && nav->top() == this)
        nav->pop();
}

} // namespace mv
