#pragma once

#include "app/services/ingest/ingest_reverify.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class QPushButton;
class QStackedWidget;

namespace mv {

class AppBar;
class EmptyState;
class IngestHistoryModel;
class MacSystem;
class ScanProgressBar;
class TextLabel;

// What the folder check works with; each left empty is the process's.
struct FolderCheckDeps {
    MacSystem *system = nullptr;
    ingest::FileHasher hasher; // hashes on a worker by default
};

// Asks for a folder and checks its files against its "checksums.b3": the progress in
// a dialog only its Cancel closes, then what matched, changed or went missing. A
// folder without the list (or whose list is no regular file) is refused before
// anything is read. The picker's own failures are thrown, bar a missing picker.
QCoro::Task<> verifyFolderFlow(QWidget *context, FolderCheckDeps deps);

// The folder check's progress: a bar (running without a value until the list is
// read) over "<done> of <total> files"; shown anew at most every 100 ms.
class FolderCheckProgress : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kRepaintMs = 100;
    explicit FolderCheckProgress(QWidget *parent = nullptr);
    void setProgress(int done, int total);
    QString text() const;
    ScanProgressBar *bar() const { return m_bar; }
    // How many times the shown progress changed.
    int shownChanges() const { return m_changes; }

private:
    void apply();
    ScanProgressBar *m_bar;
    TextLabel *m_text;
    int m_done = 0, m_total = 0;
    std::int64_t m_appliedAt = -1;
    std::shared_ptr<TimerHandle> m_pending;
    int m_changes = 0;
};

// Every stored ingest, newest first, each opening its report; and "Verify a folder…".
class IngestReportsScreen : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        FolderCheckDeps check;
        // The page of one report; IngestReportScreen on the container by default.
        std::function<QWidget *(const QString &jobId)> report;
    };

    explicit IngestReportsScreen(ProviderContainer &container);
    IngestReportsScreen(ProviderContainer &container, Deps deps, QWidget *parent = nullptr);
    ~IngestReportsScreen() override;

    AppBar *bar() const { return m_bar; }
    QListView *list() const { return m_list; }
    IngestHistoryModel *model() const { return m_model; }
    // The text shown while there are no jobs, else null.
    EmptyState *emptyState() const;
    QPushButton *verifyFolderButton() const { return m_verifyFolder; }

    void openJob(int row);
    void verifyFolder();

private:
    void refresh();

    ProviderContainer &m_container;
    Deps m_deps;
    Watch<FutureProvider<QList<ingest::IngestJobRecord>>> m_jobs;
    AppBar *m_bar;
    QPushButton *m_verifyFolder;
    QStackedWidget *m_stack;
    EmptyState *m_empty;
    QListView *m_list;
    IngestHistoryModel *m_model;
};

class IngestHistoryDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 68, kPadX = 20;
    IngestHistoryDelegate(QListView *view, IngestHistoryModel *model);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    QListView *m_view;
    IngestHistoryModel *m_model;
};

} // namespace mv
