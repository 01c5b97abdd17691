/*
 * Builds the form for copying chosen entries to ticked destinations and drives it from one state
 * object, m_state. User edits go through change(), which alters the state and then redraws with
 * syncRows() for the destination list and sync() for the rest. Provider changes redraw the same
 * way, so the widgets follow the state and the main button is worked out afresh each time. The
 * button first runs check(), which collects the files and stores a report, and then start(), which
 * needs those files. Both are coroutines that can outlive the form, so they test a QPointer after
 * each wait before touching a member again.
 */
#include "app/ui/ingest/ingest_sheet.h"

#include "app/core/errors.h"
#include "app/core/format.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/services/ingest/folder_transport.h"
#include "app/services/platform/mac_system.h"
#include "app/state/common/app_providers.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/state/targets/targets_controller.h"
#include "app/ui/targets/target_icon.h"
#include "app/ui/widgets/focus_order.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/stock.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kIngestSheetTag = QStringLiteral("ingest");

TextLabel *smallLabel(const QString &text) {
    auto *l = new TextLabel(text, AppText::labelStrong, &AppPalette::muted);
    return l;
}

// Starts hidden, so an empty message takes no room in the column until showLine() gives it text. A
// line limit of 0 is used for messages that may need to wrap.
TextLabel *line(ColorRole role, const TextStyle &style = AppText::small) {
    auto *l = new TextLabel(QString(), style, role);
    l->setMaxLines(0);
    l->hide();
    return l;
}

// An empty text hides the label, which is how callers clear a line. Leaving out the role keeps the
// colour the label already has; only the hold line passes one, since it switches between warning
// and danger.
void showLine(TextLabel *label, const QString &text, ColorRole role = nullptr) {
    label->setText(text);
    if (role)
        label->setRole(role);
    label->setVisible(!text.isEmpty());
}

// A passed check gets the same faint colour as a plain subtitle, so only warnings and blocked
// destinations stand out in the list.
ColorRole levelRole(ingest::CheckLevel level) {
    switch (level) {
    case ingest::CheckLevel::blocked:
        return &AppPalette::danger;
    case ingest::CheckLevel::warning:
        return &AppPalette::warning;
    case ingest::CheckLevel::ok:
        break;
    }
    return &AppPalette::faint;
}

// The order here is the order of the segments in the conflict control. The constructor turns a
// segment index into a rule and sync() turns the rule back into an index, both through this list,
// so rename is index 2 in both directions. Reordering it also means changing the initial index
// given to the control.
QList<ingest::ConflictRule> conflictRules() {
    return {ingest::ConflictRule::skip, ingest::ConflictRule::skipIfSame, ingest::ConflictRule::rename,
            ingest::ConflictRule::overwrite};
}

} // namespace

// One destination: tick box, icon, title, subtitle (or its check's message), the
// "Size only" chip of a remote destination and the remove button of a folder.
struct IngestSheet::Row {
    QString id;
    // Parent of the row's other widgets, so deleting it deletes them too. The Row record itself is
    // plain memory and is freed separately.
    QWidget *view = nullptr;
    QCheckBox *check = nullptr;
    TextLabel *title = nullptr;
    TextLabel *subtitle = nullptr;
    // The subtitle without a check's message. It is kept apart from the label because syncRows()
    // overwrites the label while a report is shown and needs this text to put back and to compare
    // with.
    QString plainSubtitle;
    // Null for folder rows and local targets, so it has to be tested before use.
    Chip *sizeOnly = nullptr;
    IconButton *remove = nullptr;
};

// Uses the root container and default dependencies, and waits for the other overload to finish.
QCoro::Task<> showIngestSheet(QWidget *over, QList<ExplorerEntry> entries, ExplorerSource source) {
    QCoro::Task<> showing = showIngestSheet(over, ProviderContainer::root(), std::move(entries), std::move(source), {});
    co_await std::move(showing);
}

QCoro::Task<> showIngestSheet(QWidget *over, ProviderContainer &container, QList<ExplorerEntry> entries,
                              ExplorerSource source, IngestSheetDeps deps) {
    // Read before the source is moved into the sheet on the next line; afterwards the name could
    // be gone.
    const QString title = QStringLiteral("Ingest from ") + source.name;
    auto *sheet = new IngestSheet(container, std::move(entries), std::move(source), std::move(deps));
    Dialog *dialog = Dialog::openForm(over, title, sheet);
    // Cancel and a successful start both reach the dialog through this pointer, so it is set
    // before the stored choices are loaded. Loading runs on its own, and the form is already
    // usable with its defaults meanwhile.
    sheet->attach(dialog);
    launch(sheet->restore(), kIngestSheetTag);
    QCoro::Task<std::optional<QVariant>> closing = dialog->result();
    // Waits for the dialog to close and drops its result, so callers can't tell a cancel from a
    // start.
    co_await std::move(closing);
}

// The system and preference members are initialised from m_deps, not from the moved parameter, so
// m_deps must stay declared before them in the class. The body likewise reads m_entries and
// m_source, because the parameters of those values have been moved from.
IngestSheet::IngestSheet(ProviderContainer &container, QList<ExplorerEntry> entries, ExplorerSource source,
                         IngestSheetDeps deps, QWidget *parent)
    : QWidget(parent), m_container(container), m_entries(std::move(entries)), m_source(std::move(source)),
      m_deps(std::move(deps)), m_system(m_deps.system ? m_deps.system : &MacSystem::instance()),
      m_prefs(m_deps.preferences.value_or(PreferenceStore())) {
    setObjectName(QStringLiteral("ingestSheet"));
    const QDate today = m_deps.today ? m_deps.today() : QDate::currentDate();
    m_state.root = ingestDefaultRoot(today, m_source.name);

    // Both watches must be in place before syncRows() and sync() run at the end of the
    // constructor, since targets() and liveSource() read through them.
    m_targets = m_container.watch(targetsProvider);
    m_sources = m_container.watch(explorerSourcesProvider);
    connect(m_targets.get(), &ProviderBase::changed, this, [this] {
        // A destination edited after the check may no longer be what was checked.
        m_state.destinationsChanged();
        syncRows();
        sync();
    });
    connect(m_sources.get(), &ProviderBase::changed, this, &IngestSheet::sync);
    // The main button depends on whether an ingest is already running, so a change in that
    // controller has to redraw it even when nothing in this form was touched.
    connect(&m_container.read(ingestProvider), &ProviderBase::changed, this, &IngestSheet::sync);

    auto *col = new QVBoxLayout(this);
    // Room on the right for the scroll bar, which is drawn over the content.
    col->setContentsMargins(0, 0, 12, 0);
    col->setSpacing(10);

    auto *intro = new TextLabel(ingestIntroText(m_entries, m_source.name), AppText::body, &AppPalette::muted);
    intro->setMaxLines(0);
    col->addWidget(intro);

    m_spool = line(&AppPalette::warning);
    m_spool->setObjectName(QStringLiteral("ingestSpoolLine"));
    col->addWidget(m_spool);

    col->addSpacing(4);
    col->addWidget(smallLabel(QStringLiteral("Destinations")));
    m_rowsBox = new QVBoxLayout;
    m_rowsBox->setSpacing(2);
    col->addLayout(m_rowsBox);

    m_addFolder = new QPushButton(platform_texts::kIngestAddFolder.toString());
    m_addFolder->setObjectName(QStringLiteral("ingestAddFolder"));
    m_addFolder->setProperty("variant", QStringLiteral("text"));
    connect(m_addFolder, &QPushButton::clicked, this, [this] { launch(addFolder(), kIngestSheetTag); });
    col->addWidget(m_addFolder, 0, Qt::AlignLeft);

    m_root = new TextField(QStringLiteral("Folder to create at each destination"), QString(),
                           QStringLiteral("Leave empty to write straight into each destination."));
    m_root->setObjectName(QStringLiteral("ingestRoot"));
    m_root->setText(m_state.root);
    // textEdited fires for typing but not for setText(), so filling the field from the state just
    // above does not come back as a user edit. Capturing the text by reference is fine because
    // change() runs the function before it returns.
    connect(m_root->edit(), &QLineEdit::textEdited, this,
            [this](const QString &text) { change([&text](IngestSheetState &s) { s.setRoot(text); }); });
    col->addWidget(m_root);

    col->addWidget(smallLabel(QStringLiteral("Folders at each destination")));
    auto *chips = new QWidget;
    auto *flow = new FlowLayout(chips);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const IngestLayout &layout : ingestLayouts()) {
        // The key is copied into the handler because the chip lives on after this loop. Chips are
        // appended in the order of ingestLayouts(), which sync() relies on when it pairs them up
        // by index.
        auto *chip = new Chip(layout.label, false, [this, key = layout.key] {
            change([&key](IngestSheetState &s) { s.setLayout(key); });
        });
        chip->setObjectName(QStringLiteral("ingestLayout_") + layout.key);
        flow->addWidget(chip);
        m_layoutChips << chip;
    }
    col->addWidget(chips);
    m_preview = new TextLabel(QString(), AppText::mono.withSize(AppText::small.size), &AppPalette::muted);
    m_preview->setObjectName(QStringLiteral("ingestPreview"));
    m_preview->setMaxLines(2);
    col->addWidget(m_preview);

    m_verify = new SettingSwitch(AppIcons::shield, QStringLiteral("Verify every copy"),
                                 QStringLiteral("Hash each file as it\u2019s read (BLAKE3) and check every copy "
                                                "against it. Needed before the card can be called safe to format."),
                                 true, [this](bool on) { change([on](IngestSheetState &s) { s.setVerify(on); }); });
    m_verify->setObjectName(QStringLiteral("ingestVerify"));
    // In line with the rows above rather than indented as in a settings list.
    m_verify->layout()->setContentsMargins(4, 10, 0, 10);
    col->addWidget(m_verify);

    col->addWidget(smallLabel(QStringLiteral("If a file is already there")));
    QStringList segments;
    for (ingest::ConflictRule rule : conflictRules())
        segments << ingest::label(rule);
    m_conflict = new SegmentedButton(segments, 2, [this](int index) {
        // An index outside the list falls back to rename, so a stray value can't turn into
        // overwrite.
        const ingest::ConflictRule rule = conflictRules().value(index, ingest::ConflictRule::rename);
        change([rule](IngestSheetState &s) { s.setConflict(rule); });
    });
    m_conflict->setObjectName(QStringLiteral("ingestConflict"));
    col->addWidget(m_conflict, 0, Qt::AlignLeft);

    m_report = line(&AppPalette::text, AppText::mono.withSize(AppText::small.size));
    m_report->setObjectName(QStringLiteral("ingestReportLine"));
    col->addWidget(m_report);
    m_blocked = line(&AppPalette::danger);
    m_blocked->setObjectName(QStringLiteral("ingestBlockedLine"));
    col->addWidget(m_blocked);
    m_hold = line(&AppPalette::warning);
    m_hold->setObjectName(QStringLiteral("ingestHoldLine"));
    col->addWidget(m_hold);
    m_error = line(&AppPalette::danger);
    m_error->setObjectName(QStringLiteral("ingestErrorLine"));
    col->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("ingestCancel"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    // m_dialog is empty until attach() is called and again once the dialog is gone; in either case
    // the click does nothing.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_dialog)
            m_dialog->dismiss();
    });
    buttons->addWidget(m_cancel);
    m_main = new QPushButton;
    m_main->setObjectName(QStringLiteral("ingestMain"));
    m_main->setMinimumWidth(160);
    // A child of the button rather than an item in a layout, so that it can sit in the middle of
    // it; sync() sets its position and shows it while the button is busy.
    m_ring = new Spinner(18, 2, m_main);
    m_ring->setColor(std::nullopt);
    m_ring->hide();
    // The action is worked out at the click instead of being remembered from the last redraw, so
    // one button serves as both check and start without the two getting mixed up.
    connect(m_main, &QPushButton::clicked, this, [this] {
        if (mainState().action == IngestMainButton::Action::start)
            launch(start(), kIngestSheetTag);
        else
            launch(check(), kIngestSheetTag);
    });
    buttons->addWidget(m_main);
    col->addLayout(buttons);

    syncRows();
    sync();
}

// Frees only the Row records. Their widgets belong to the sheet's widget tree and are deleted by
// Qt.
IngestSheet::~IngestSheet() {
    qDeleteAll(m_rows);
}

void IngestSheet::attach(Dialog *dialog) { m_dialog = dialog; }

QList<TransferTarget> IngestSheet::targets() const { return m_targets->state(); }

// Looks the source up again by id and returns the current entry, not the copy made when the dialog
// opened. An empty result means the source is no longer listed.
std::optional<ExplorerSource> IngestSheet::liveSource() const {
    for (const ExplorerSource &s : m_sources->state())
        if (s.id == m_source.id)
            return s;
    return std::nullopt;
}

bool IngestSheet::ingestBusyNow() const { return m_container.read(ingestProvider).busy(); }

// Label, click handler and the final test in start() all ask here, so they judge by the same
// rules. It is computed from current values on each call and nothing is cached.
IngestMainButton IngestSheet::mainState() const {
    return m_state.mainButton(targets(), ingestBusyNow(), liveSource(), m_source.name);
}

// The path for edits made in the form. The function is called at once and not stored, so callers
// may capture local variables by reference. Altering m_state without this leaves the widgets
// showing old values until the next redraw.
void IngestSheet::change(const std::function<void(IngestSheetState &)> &apply) {
    apply(m_state);
    syncRows();
    sync();
}

IngestSheet::Row *IngestSheet::makeRow(const QString &id, KitIcon icon, const QString &title,
                                       const QString &subtitle, bool canSizeOnly, bool removable,
                                       std::optional<TargetKind> kind) {
    auto *row = new Row;
    row->id = id;
    row->plainSubtitle = subtitle;
    row->view = new QWidget;
    row->view->setObjectName(QStringLiteral("ingestRow"));
    auto *h = new QHBoxLayout(row->view);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(10);
    row->check = new QCheckBox;
    row->check->setAccessibleName(title);
    // clicked is emitted for a user's click but not for setChecked(), so when syncRows() sets the
    // box from the state it does not trigger another change. With toggled it would.
    connect(row->check, &QCheckBox::clicked, this,
            [this, id](bool on) { change([&id, on](IngestSheetState &s) { s.setTicked(id, on); }); });
    h->addWidget(row->check, 0, Qt::AlignVCenter);
    // Saved targets get the icon of their kind; folders added in this dialog have no kind and get
    // the plain tile.
    if (kind)
        h->addWidget(new TargetIcon(*kind, 28), 0, Qt::AlignVCenter);
    else
        h->addWidget(new IconTile(icon, &AppPalette::accent, 28), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    row->title = new TextLabel(title, AppText::rowTitle);
    texts->addWidget(row->title);
    row->subtitle = new TextLabel(subtitle, AppText::small, &AppPalette::faint);
    row->subtitle->setMaxLines(2);
    texts->addWidget(row->subtitle);
    h->addLayout(texts, 1);
    if (canSizeOnly) {
        row->sizeOnly = new Chip(QStringLiteral("Size only"), false, [this, id] {
            // The new value is the opposite of what the state holds, not of how the chip looks, so
            // the two can't drift apart.
            const bool on = !m_state.sizeOnly.contains(id);
            change([&id, on](IngestSheetState &s) { s.setSizeOnly(id, on); });
        });
        Tooltip::attach(row->sizeOnly, QStringLiteral("Compare sizes instead of reading the copy back"));
        h->addWidget(row->sizeOnly, 0, Qt::AlignVCenter);
    }
    if (removable) {
        // Recovers the path from the row's id by dropping its first four characters. Only folder
        // rows are removable and their ids come from ingestFolderId(), so this depends on that
        // function putting exactly four characters before the path.
        const QString path = id.mid(4);
        row->remove = new IconButton(AppIcons::close, QStringLiteral("Remove from this list"), [this, path] {
            change([&path](IngestSheetState &s) { s.removeFolder(path); });
        }, 14, 30);
        h->addWidget(row->remove, 0, Qt::AlignVCenter);
    }
    return row;
}

// Brings the destination list in line with the state in two passes: first which rows exist and in
// what order, then what each one shows. The first pass is skipped when the list is unchanged, so a
// simple tick does not rebuild the layout.
void IngestSheet::syncRows() {
    // The ids and texts the list should show, in order.
    struct Want {
        QString id, title, subtitle;
        bool sizeOnly, removable;
        std::optional<TargetKind> kind;
    };
    QList<Want> wants;
    for (const QString &path : m_state.folders) {
        // The last part of the path is the title: "/Volumes/Backup" gives "Backup". A path such as
        // "/" has no last part, so the full path is used and the row is never left without a
        // title.
        const QString name = QFileInfo(path).fileName();
        wants.append({ingestFolderId(path), name.isEmpty() ? path : name, path, false, true, std::nullopt});
    }
    for (const TransferTarget &t : targets()) {
        QString subtitle = label(t.kind());
        if (!t.host().isEmpty())
            subtitle += QStringLiteral(" \u00B7 ") + t.host();
        wants.append({t.id(), t.name(), subtitle, t.kind() != TargetKind::localFolder, false, t.kind()});
    }

    // Compares with plainSubtitle and not with the visible label, which may hold a check's
    // message; otherwise each redraw with a report would count as a changed list.
    bool same = wants.size() == m_rows.size();
    for (int i = 0; same && i < wants.size(); ++i)
        same = m_rows[i]->id == wants[i].id && m_rows[i]->title->text() == wants[i].title &&
               m_rows[i]->plainSubtitle == wants[i].subtitle;
    if (!same) {
        // Rows are reused by id, so a tick made from the keyboard keeps its focus.
        QHash<QString, Row *> old;
        for (Row *r : m_rows)
            old.insert(r->id, r);
        QList<Row *> rows;
        for (const Want &w : wants) {
            // take() also removes the row from the old set, so what remains there after the loop
            // are the rows that are no longer wanted.
            Row *r = old.take(w.id);
            if (r && (r->title->text() != w.title || r->plainSubtitle != w.subtitle)) {
                r->title->setText(w.title);
                r->plainSubtitle = w.subtitle;
            }
            if (!r)
                r = makeRow(w.id, AppIcons::folder, w.title, w.subtitle, w.sizeOnly, w.removable, w.kind);
            rows << r;
        }
        for (Row *r : old) {
            // A row removed by its own button is still on the stack; delete it later.
            r->view->hide();
            r->view->deleteLater();
            delete r;
        }
        while (m_rowsBox->count() > 0)
            delete m_rowsBox->takeAt(0);
        for (Row *r : rows)
            m_rowsBox->addWidget(r->view);
        m_rows = rows;
        if (m_rows.isEmpty()) {
            auto *none = new TextLabel(QStringLiteral("No destinations yet. Add a folder to ingest to."), AppText::small,
                                       &AppPalette::faint);
            m_rowsBox->addWidget(none);
        }
    }

    // Per-row state: tick, size-only chip, and the check's message while a report is shown.
    QHash<QString, const ingest::DestinationCheck *> checks;
    if (m_state.report)
        for (const ingest::DestinationCheck &c : m_state.report->checks)
            checks.insert(c.plan.id(), &c);
    for (Row *r : m_rows) {
        const bool ticked = m_state.selected.contains(r->id);
        if (r->check->isChecked() != ticked)
            r->check->setChecked(ticked);
        if (r->sizeOnly) {
            // The choice only matters for a ticked destination while copies are verified, so the
            // chip is hidden otherwise. Hiding it leaves the stored choice alone, and it shows up
            // again with the same value.
            r->sizeOnly->setVisible(m_state.verify && ticked);
            r->sizeOnly->setSelected(m_state.sizeOnly.contains(r->id));
        }
        if (const ingest::DestinationCheck *c = checks.value(r->id)) {
            r->subtitle->setText(c->message);
            r->subtitle->setRole(levelRole(c->level));
        } else {
            r->subtitle->setText(r->plainSubtitle);
            r->subtitle->setRole(&AppPalette::faint);
        }
    }
}

// Redraws everything outside the destination rows from the state. It changes no choices itself, so
// it can be called at any time after construction.
void IngestSheet::sync() {
    for (int i = 0; i < m_layoutChips.size(); ++i)
        m_layoutChips[i]->setSelected(ingestLayouts().value(i).key == m_state.layout);
    m_preview->setText(m_state.layoutPreview(m_entries, m_source, QDateTime::currentDateTime()));
    if (m_verify->value() != m_state.verify)
        m_verify->setValue(m_state.verify);
    const int conflict = static_cast<int>(conflictRules().indexOf(m_state.conflict));
    if (m_conflict->selected() != conflict)
        m_conflict->setSelected(conflict);

    const std::optional<ingest::PreflightReport> &report = m_state.report;
    showLine(m_spool, report && report->spool ? report->spool->message : QString());
    showLine(m_report, report ? QStringLiteral("%1 files \u00B7 %2").arg(formatCount(report->files), formatBytes(report->bytes))
                          : QString());
    showLine(m_blocked, report && report->blocked() ? QStringLiteral("Fix the destinations marked in red to start.")
                                                : QString());
    showLine(m_error, m_state.error.value_or(QString()));

    // One line serves both kinds of message, and danger wins when both are present. With neither,
    // the empty text hides it.
    const IngestMainButton button = mainState();
    if (button.danger)
        showLine(m_hold, *button.danger, &AppPalette::danger);
    else if (button.warning)
        showLine(m_hold, *button.warning, &AppPalette::warning);
    else
        showLine(m_hold, QString());
    m_main->setText(button.busy ? QString() : button.label);
    m_main->setAccessibleName(button.busy ? QStringLiteral("Checking destinations") : button.label);
    // Busy, it keeps the focus for when it is ready again: no tick box takes it meanwhile.
    setEnabledKeepingFocus(m_main, button.enabled && !m_starting);
    m_ring->setVisible(button.busy);
    if (button.busy) {
        // Centres the ring by hand: in a button 160 wide, a ring 18 wide starts at (160 - 18) / 2
        // = 71.
        const QSize s = m_ring->sizeHint();
        m_ring->setGeometry((m_main->width() - s.width()) / 2, (m_main->height() - s.height()) / 2, s.width(),
                            s.height());
    }
}

QCheckBox *IngestSheet::rowCheck(const QString &id) const {
    for (Row *r : m_rows)
        if (r->id == id)
            return r->check;
    return nullptr;
}

Chip *IngestSheet::sizeOnlyChip(const QString &id) const {
    for (Row *r : m_rows)
        if (r->id == id)
            return r->sizeOnly;
    return nullptr;
}

IconButton *IngestSheet::removeButton(const QString &id) const {
    for (Row *r : m_rows)
        if (r->id == id)
            return r->remove;
    return nullptr;
}

TextLabel *IngestSheet::rowSubtitle(const QString &id) const {
    for (Row *r : m_rows)
        if (r->id == id)
            return r->subtitle;
    return nullptr;
}

QStringList IngestSheet::rowIds() const {
    QStringList ids;
    for (Row *r : m_rows)
        ids << r->id;
    return ids;
}

QString IngestSheet::previewText() const { return m_preview->text(); }
// This and the getters below use isHidden(), which tells whether the label itself was hidden.
// isVisible() would also be false while the dialog is not on screen, even for a line that has
// text.
QString IngestSheet::spoolLine() const { return m_spool->isHidden() ? QString() : m_spool->text(); }
QString IngestSheet::reportLine() const { return m_report->isHidden() ? QString() : m_report->text(); }
QString IngestSheet::blockedLine() const { return m_blocked->isHidden() ? QString() : m_blocked->text(); }
QString IngestSheet::holdLine() const { return m_hold->isHidden() ? QString() : m_hold->text(); }
QString IngestSheet::errorLine() const { return m_error->isHidden() ? QString() : m_error->text(); }

// Loads the choices kept from an earlier ingest and applies them in one go. The store is copied
// into a local because the sheet may be destroyed during one of the reads.
QCoro::Task<> IngestSheet::restore() {
    QPointer<IngestSheet> self(this);
    const PreferenceStore prefs = m_prefs;
    IngestStoredChoices stored;
    try {
        QCoro::Task<std::optional<QStringList>> folders = prefs.getStringList(ingest_prefs::folders);
        stored.folders = co_await std::move(folders);
        QCoro::Task<std::optional<QStringList>> destinations = prefs.getStringList(ingest_prefs::destinations);
        stored.destinations = co_await std::move(destinations);
        QCoro::Task<std::optional<QString>> conflict = prefs.getString(ingest_prefs::conflict);
        stored.conflict = co_await std::move(conflict);
        QCoro::Task<std::optional<QString>> layout = prefs.getString(ingest_prefs::layout);
        stored.layout = co_await std::move(layout);
        QCoro::Task<std::optional<bool>> verify = prefs.getBool(ingest_prefs::verify);
        stored.verify = co_await std::move(verify);
        QCoro::Task<std::optional<QStringList>> sizeOnly = prefs.getStringList(ingest_prefs::sizeOnly);
        stored.sizeOnly = co_await std::move(sizeOnly);
    } catch (...) {
        Log::w(kIngestSheetTag, QStringLiteral("reading the ingest choices failed: %1").arg(describeError(std::current_exception())));
        // Drops what was read before the failure, so a half-read set is never applied. The form
        // then goes on as if nothing had been stored, and still counts as restored.
        stored = {};
    }
    if (!self)
        co_return;
    m_state.restore(stored);
    m_restored = true;
    syncRows();
    sync();
}

// Collects the files, resolves the destinations and runs the preflight, then offers the report to
// the state. It returns at once when the source has no backend or a check is already running.
QCoro::Task<> IngestSheet::check() {
    QPointer<IngestSheet> self(this);
    // Holding the backend here keeps it alive while files are being collected, even if the sheet
    // and its own copy of the source go away.
    const std::shared_ptr<ExplorerBackend> backend = m_source.backend;
    if (!backend || m_state.checking)
        co_return;
    // Taken before the first wait. acceptReport() gets it back at the end, so a report made for
    // choices that have since changed can be turned down.
    const quint64 startedAt = m_state.generation();
    m_state.checking = true;
    m_state.error.reset();
    sync();
    const ingest::PreflightOptions options = m_deps.preflight ? m_deps.preflight() : ingest::PreflightOptions();
    // Copied so that the error text below can be built without the sheet, which may be gone by the
    // time an exception arrives.
    const QString sourceName = m_source.name;
    std::optional<ingest::PreflightReport> report;
    std::optional<QString> failure;
    try {
        // The file list is collected by the first check that gets this far and reused by later
        // ones, so checking again after changing a destination does not read the source's folders
        // again.
        if (!m_state.files) {
            QCoro::Task<QList<ingest::IngestFile>> collecting = ingest::collectFiles(*backend, m_entries);
            QList<ingest::IngestFile> files = co_await std::move(collecting);
            if (!self)
                co_return;
            m_state.files = std::move(files);
        }
        QCoro::Task<QList<ingest::DestinationPlan>> resolving = ingest::resolveMacFolders(m_state.plans(targets()));
        QList<ingest::DestinationPlan> plans = co_await std::move(resolving);
        if (!self)
            co_return;
        // A copy of the list in the coroutine itself, so the preflight does not depend on m_state
        // while it runs.
        const QList<ingest::IngestFile> files = *m_state.files;
        QCoro::Task<ingest::PreflightReport> checking = ingest::preflight(files, std::move(plans), options);
        report = co_await std::move(checking);
    } catch (...) {
        failure = IngestSheetState::readError(sourceName, describeError(std::current_exception()));
    }
    if (!self)
        co_return;
    if (report && !m_state.acceptReport(startedAt, std::move(*report)))
        Log::i(kIngestSheetTag, QStringLiteral("a check overtaken by a change was dropped"));
    if (failure)
        m_state.error = failure;
    // Reached after success, failure and a dropped report alike, so the button can't stay busy
    // while the sheet exists.
    m_state.checking = false;
    syncRows();
    sync();
}

// Works on copies of the store and the choices and touches no member after the first wait, which
// is why it needs no QPointer. The values are written one after another, so a failure midway
// leaves the earlier ones stored.
QCoro::Task<> IngestSheet::remember() {
    const PreferenceStore prefs = m_prefs;
    const IngestStoredChoices choices = m_state.remembered();
    try {
        QCoro::Task<> a = prefs.setStringList(ingest_prefs::folders, choices.folders.value_or(QStringList()));
        co_await std::move(a);
        QCoro::Task<> b = prefs.setStringList(ingest_prefs::destinations, choices.destinations.value_or(QStringList()));
        co_await std::move(b);
        QCoro::Task<> c = prefs.setString(ingest_prefs::conflict, choices.conflict.value_or(QString()));
        co_await std::move(c);
        QCoro::Task<> d = prefs.setString(ingest_prefs::layout, choices.layout.value_or(QString()));
        co_await std::move(d);
        QCoro::Task<> e = prefs.setBool(ingest_prefs::verify, choices.verify.value_or(true));
        co_await std::move(e);
        QCoro::Task<> f = prefs.setStringList(ingest_prefs::sizeOnly, choices.sizeOnly.value_or(QStringList()));
        co_await std::move(f);
    } catch (...) {
        // The choices are a convenience for the next opening; the ingest goes on.
        Log::w(kIngestSheetTag, QStringLiteral("storing the ingest choices failed: %1").arg(describeError(std::current_exception())));
    }
}

// Stores the choices, resolves the destinations and hands the ingest to the controller. Without
// collected files, or while another start is under way, it does nothing.
QCoro::Task<> IngestSheet::start() {
    QPointer<IngestSheet> self(this);
    if (!m_state.files || m_starting)
        co_return;
    // Set before the first wait, and sync() then disables the main button, so a second click can't
    // begin another start while the choices are being stored.
    m_starting = true;
    sync();
    QCoro::Task<> remembering = remember();
    co_await std::move(remembering);
    if (!self)
        co_return;
    QCoro::Task<QList<ingest::DestinationPlan>> resolving = ingest::resolveMacFolders(m_state.plans(targets()));
    QList<ingest::DestinationPlan> plans;
    std::optional<QString> failure;
    try {
        plans = co_await std::move(resolving);
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (!self)
        co_return;
    // Cleared before the branches below, so that each one that keeps the dialog open redraws with
    // the main button usable again.
    m_starting = false;
    if (failure) {
        m_state.error = QStringLiteral("Couldn\u2019t start: ") + *failure;
        sync();
        co_return;
    }
    // Looked at again in the same turn as the start: the busy controller or a source
    // gone meanwhile keep the dialog open with the line that says why.
    const IngestMainButton button = mainState();
    const std::optional<ExplorerSource> live = liveSource();
    if (!button.enabled || button.action != IngestMainButton::Action::start || !IngestSheetState::readable(live) ||
        plans.isEmpty()) {
        sync();
        co_return;
    }
    std::optional<IngestStartRequest> request = m_state.startRequest(std::move(plans), *live);
    if (!request) {
        sync();
        co_return;
    }
    // Fetched before the dialog is finished. After finish() only this reference and the local
    // request are used, so the start does not need the sheet to still exist.
    IngestController &controller = m_container.read(ingestProvider);
    if (m_dialog)
        m_dialog->finish(QVariant(true));
    launch(controller.start(std::move(*request)), kIngestSheetTag);
}

QCoro::Task<> IngestSheet::addFolder() {
    QPointer<IngestSheet> self(this);
    std::optional<QString> picked;
    try {
        QCoro::Task<std::optional<QString>> picking = m_system->pickFolder(QStringLiteral("Choose where to ingest to"));
        picked = co_await std::move(picking);
    } catch (...) {
        const QString why = describeError(std::current_exception());
        Log::w(kIngestSheetTag, QStringLiteral("folder picker failed: %1").arg(why));
        // The message bar is looked up through the sheet, so it is shown only if the sheet is
        // still there; the log line above is written either way.
        if (self)
            SnackBarHost::of(this)->show(QStringLiteral("Couldn\u2019t choose a folder: ") + why);
        co_return;
    }
    // A cancelled picker gives no path, and an empty one is treated the same: the destinations
    // stay as they were and no message appears.
    if (!self || !picked || picked->isEmpty())
        co_return;
    const QString path = *picked;
    change([&path](IngestSheetState &s) { s.addFolder(path); });
}

} // namespace mv
