#pragma once

#include "app/state/common/app_providers.h"
#include "app/state/transfers/job_items_model.h"
#include "app/ui/widgets/painted.h"

#include <QCoro/QCoroTask>

#include <functional>

class QStackedWidget;

namespace mv {

class AppBar;
class DatabaseNoticePanel;
class HistoryList;
class JobSnapshotPacer;
class JobView;
class ThumbnailCache;
class TransferEngine;

// The Activity tab: the engine's one job while it runs, is paused or has finished,
// file by file, with pause, resume and stop; "Done" first offers to delete the
// originals the job collected. Without a job, the finished runs or the introduction.
// Snapshots reach the screen at most once a frame, and the newest always does.
class TransfersTab : public PaintedView {
    Q_OBJECT
public:
    struct Deps {
        // The shell's tab switch; the container's goToTab when empty.
        std::function<void(ShellTab)> goToTab;
        ThumbnailCache *thumbnails = nullptr; // the shared cache when null
    };

    explicit TransfersTab(ProviderContainer &container);
    TransfersTab(ProviderContainer &container, TransferEngine &engine, QWidget *parent = nullptr);
    TransfersTab(ProviderContainer &container, TransferEngine &engine, Deps deps, QWidget *parent = nullptr);
    ~TransfersTab() override;

    AppBar *bar() const { return m_bar; }
    // The job view while a job shows, else null.
    JobView *jobView() const;
    // The history list while no job shows, else null.
    HistoryList *history() const;
    JobItemsModel *model() const { return m_model; }
    // Whether the bar's "Clear" shows.
    bool clearShown() const;
    // The note on a database that was found damaged and replaced.
    DatabaseNoticePanel *databaseNotice() const { return m_notice; }

    // What the buttons do.
    void pause();
    void resume();
    void stop();
    QCoro::Task<> done();
    QCoro::Task<> clear();

private:
    void showJob();
    QCoro::Task<> offerDeletion();
    void refreshHistory();

    ProviderContainer &m_container;
    TransferEngine &m_engine;
    Deps m_deps;
    JobItemsModel *m_model;
    JobSnapshotPacer *m_pacer;
    AppBar *m_bar;
    QWidget *m_clear;
    Watch<DatabaseNoticeController> m_noticeState;
    DatabaseNoticePanel *m_notice;
    QStackedWidget *m_stack;
    JobView *m_job;
    HistoryList *m_history;
};

} // namespace mv
