#pragma once

// The ingest dialog: which destinations get a copy of the chosen entries of one
// source, the folder made at each, how files are arranged below it, verification and
// what happens to a file already there. It checks the destinations and starts the
// ingest; the dialog stays open through both and closes only once the start is taken.

#include "app/core/providers.h"
#include "app/data/stores/preference_store.h"
#include "app/services/explorer/explorer_entry.h"
#include "app/services/explorer/explorer_source.h"
#include "app/services/ingest/ingest_preflight.h"
#include "app/state/ingest/ingest_sheet_state.h"
#include "app/ui/widgets/app_icon.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QPushButton;
class QVBoxLayout;

namespace mv {

class Chip;
class Dialog;
class IconButton;
class MacSystem;
class SegmentedButton;
class Spinner;
class SettingSwitch;
class TargetsController;
class TextField;
class TextLabel;

struct IngestSheetDeps {
    std::optional<PreferenceStore> preferences; // the standard store when none
    MacSystem *system = nullptr;                // the process's when null
    // How the destinations are checked (transports, spool folder); the defaults when empty.
    std::function<ingest::PreflightOptions()> preflight;
    // Today in local time; the clock's when empty.
    std::function<QDate()> today;
};

// Shows the dialog over `over`'s window; completes when it closes.
QCoro::Task<> showIngestSheet(QWidget *over, QList<ExplorerEntry> entries, ExplorerSource source);
QCoro::Task<> showIngestSheet(QWidget *over, ProviderContainer &container, QList<ExplorerEntry> entries,
                              ExplorerSource source, IngestSheetDeps deps);

// The dialog's content.
class IngestSheet : public QWidget {
    Q_OBJECT
public:
    IngestSheet(ProviderContainer &container, QList<ExplorerEntry> entries, ExplorerSource source,
                IngestSheetDeps deps, QWidget *parent = nullptr);
    ~IngestSheet() override;

    // The dialog it sits in: Cancel dismisses it, a taken Start finishes it.
    void attach(Dialog *dialog);

    const IngestSheetState &state() const { return m_state; }
    QPushButton *mainButton() const { return m_main; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *addFolderButton() const { return m_addFolder; }
    TextField *rootField() const { return m_root; }
    SettingSwitch *verifySwitch() const { return m_verify; }
    SegmentedButton *conflictControl() const { return m_conflict; }
    QList<Chip *> layoutChips() const { return m_layoutChips; }
    // A destination row's parts by id; null when it has no such row or part.
    QCheckBox *rowCheck(const QString &id) const;
    Chip *sizeOnlyChip(const QString &id) const;
    IconButton *removeButton(const QString &id) const;
    TextLabel *rowSubtitle(const QString &id) const;
    QStringList rowIds() const;
    QString previewText() const;
    // The lines shown now, empty when hidden.
    QString spoolLine() const;
    QString reportLine() const;
    QString blockedLine() const;
    QString holdLine() const;
    QString errorLine() const;
    bool restored() const { return m_restored; }

    QCoro::Task<> restore();
    QCoro::Task<> check();
    QCoro::Task<> start();
    QCoro::Task<> addFolder();

    struct Row;

private:
    QList<TransferTarget> targets() const;
    std::optional<ExplorerSource> liveSource() const;
    bool ingestBusyNow() const;
    IngestMainButton mainState() const;
    void change(const std::function<void(IngestSheetState &)> &apply);
    void syncRows();
    void sync();
    Row *makeRow(const QString &id, KitIcon icon, const QString &title, const QString &subtitle, bool canSizeOnly,
                 bool removable, std::optional<TargetKind> kind);
    QCoro::Task<> remember();

    ProviderContainer &m_container;
    QList<ExplorerEntry> m_entries;
    ExplorerSource m_source;
    IngestSheetDeps m_deps;
    MacSystem *m_system;
    PreferenceStore m_prefs;
    IngestSheetState m_state;
    QPointer<Dialog> m_dialog;
    bool m_restored = false;
    bool m_starting = false;

    Watch<TargetsController> m_targets;
    Watch<ComputedProvider<QList<ExplorerSource>>> m_sources;

    TextLabel *m_spool;
    QVBoxLayout *m_rowsBox;
    QList<Row *> m_rows;
    QPushButton *m_addFolder;
    TextField *m_root;
    QList<Chip *> m_layoutChips;
    TextLabel *m_preview;
    SettingSwitch *m_verify;
    SegmentedButton *m_conflict;
    TextLabel *m_report;
    TextLabel *m_blocked;
    TextLabel *m_hold;
    TextLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_main;
    Spinner *m_ring;
};

} // namespace mv
