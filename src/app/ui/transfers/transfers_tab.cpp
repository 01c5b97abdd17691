/*
 * Connects the transfer engine to the screen and the buttons back to the engine. A job change goes
 * from the engine to the pacer, whose shown signal runs showJob(); that reads the job from the
 * model and picks the history page or the job page. Pause and resume are plain calls, while stop,
 * clear and done run as launched coroutines. Those that use the tab after waiting hold it through
 * a QPointer, because it can be destroyed in the meantime.
 */
#include "app/ui/transfers/transfers_tab.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/platform_texts.h"
#include "app/services/transfer/transfer_engine.h"
#include "app/ui/transfers/database_notice_panel.h"
#include "app/ui/transfers/history_list.h"
#include "app/ui/transfers/job_snapshot_pacer.h"
#include "app/ui/transfers/job_view.h"
#include "app/ui/widgets/list_width.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/stock.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kTransfersTabTag = QStringLiteral("transfer");
constexpr char16_t kClearAll = 0xe0b8;
constexpr int kListWidth = 880;

QString deleteTitle(int n)
{
    if (n == 1)
        return QStringLiteral("Delete 1 original?");
    return QStringLiteral("Delete %1 originals?").arg(n);
}

QString deletedText(int n)
{
    if (n == 1)
        return QStringLiteral("1 original deleted");
    return QStringLiteral("%1 originals deleted").arg(n);
}

// Outside the coroutine: its list of actions must not live in a coroutine frame.
Dialog *askToDelete(QWidget *over, int n)
{
    // The order of the buttons matters: offerDeletion() takes answer 1, "Delete", as consent.
    return Dialog::open(over, deleteTitle(n), platform_texts::kDeleteOriginalsQuestion.toString(),
                        {QStringLiteral("Keep them"), QStringLiteral("Delete")}, Dialog::Last::danger);
}

// No job is not a finished job. Any state other than running or paused counts as finished,
// including one added to JobState later.
bool finished(const std::shared_ptr<const TransferJob> &job)
{
    return job && job->state() != JobState::running && job->state() != JobState::paused;
}

} // namespace

TransfersTab::TransfersTab(ProviderContainer &container) : TransfersTab(container, TransferEngine::instance()) {}

TransfersTab::TransfersTab(ProviderContainer &container, TransferEngine &engine, QWidget *parent)
    : TransfersTab(container, engine, Deps(), parent)
{
}

// Members are initialised in the order the class declares them, so m_model must stay declared
// before m_pacer, which is built from it.
TransfersTab::TransfersTab(ProviderContainer &container, TransferEngine &engine, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_engine(engine), m_deps(std::move(deps)),
      m_model(new JobItemsModel(this)), m_pacer(new JobSnapshotPacer(*m_model, this)),
      m_bar(new AppBar(QStringLiteral("Activity"))), m_stack(new QStackedWidget)
{
    // Has to be filled in before HistoryList is built with it below. The default keeps a pointer
    // to the container, which must therefore outlive the tab.
    if (!m_deps.goToTab)
        m_deps.goToTab = [container = &m_container](ShellTab tab) { goToTab(*container, tab); };
    m_clear = m_bar->addAction(kClearAll, QStringLiteral("Clear"), [this] { launch(clear(), kTransfersTabTag); });

    JobView::Actions actions;
    actions.pause = [this] { pause(); };
    actions.resume = [this] { resume(); };
    actions.stop = [this] { stop(); };
    actions.done = [this] { launch(done(), kTransfersTabTag); };
    m_job = new JobView(m_model, std::move(actions), m_deps.thumbnails);
    m_history = new HistoryList(m_container, m_deps.goToTab);
    // The order sets the page numbers showJob() uses: 0 is the history, 1 the job.
    m_stack->addWidget(new ListWidth(m_history, kListWidth));
    m_stack->addWidget(new ListWidth(m_job, kListWidth));

    m_noticeState = m_container.watch(databaseNoticeProvider);
    // The panel's two callbacks keep this raw pointer, so the controller has to live as long as
    // they can be called.
    DatabaseNoticeController *notice = m_noticeState.get();
    m_notice = new DatabaseNoticePanel([notice] { launch(notice->markShown(), kTransfersTabTag); },
                                       [notice] { notice->dismiss(); });
    // 880 − 32 = 848: the list's width less the margin of 16 on either side.
    auto *noticeRow = new ListWidth(m_notice, kListWidth - 32);
    noticeRow->layout()->setContentsMargins(16, 8, 16, 0);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(noticeRow);
    col->addWidget(m_stack, 1);
    // Hides the whole row rather than the panel alone, so that its top margin of 8 goes too. It is
    // called once by hand below, because the signal only reports later changes.
    const auto showNotice = [this, noticeRow] {
        noticeRow->setVisible(m_noticeState->state().has_value());
        m_notice->setText(m_noticeState->state());
    };
    connect(notice, &ProviderBase::changed, this, showNotice);
    showNotice();

    connect(&m_engine, &TransferEngine::jobChanged, m_pacer, &JobSnapshotPacer::push);
    connect(m_pacer, &JobSnapshotPacer::shown, this, &TransfersTab::showJob);
    // What the engine holds now shows at once; later snapshots come a frame at a time.
    m_model->setJob(m_engine.current());
    showJob();
}

TransfersTab::~TransfersTab() = default;

// The model's job decides here, as in showJob(), so this and history() are never both set or both
// null.
JobView *TransfersTab::jobView() const { return m_model->job() ? m_job : nullptr; }

HistoryList *TransfersTab::history() const { return m_model->job() ? nullptr : m_history; }

bool TransfersTab::clearShown() const { return m_clear->isVisibleTo(this); }

void TransfersTab::showJob()
{
    const std::shared_ptr<const TransferJob> &job = m_model->job();
    m_clear->setVisible(finished(job));
    if (job) {
        // The card is brought up to date before its page is raised, so the previous job does not
        // show for a moment.
        m_job->refresh();
        m_stack->setCurrentIndex(1);
    } else {
        m_stack->setCurrentIndex(0);
    }
}

void TransfersTab::pause() { m_engine.pause(); }

void TransfersTab::resume() { m_engine.resume(); }

// Returns at once; the cancelling goes on in the launched task.
void TransfersTab::stop() { launch(m_engine.cancel(), kTransfersTabTag); }

void TransfersTab::refreshHistory() { m_container.read(historyProvider).invalidate(); }

QCoro::Task<> TransfersTab::clear()
{
    QPointer<TransfersTab> self(this);
    TransferEngine *engine = &m_engine;
    QCoro::Task<> clearing = engine->clear();
    co_await std::move(clearing);
    // The engine clears the job even if the tab has gone by now; only the refresh needs the tab.
    if (self)
        self->refreshHistory();
}

QCoro::Task<> TransfersTab::done()
{
    QPointer<TransfersTab> self(this);
    TransferEngine *engine = &m_engine;
    // The offer comes before the clearing, while the engine still holds the job and its pending
    // originals. Whatever the outcome, a refusal or a failed deletion included, the job is cleared
    // next. The engine is kept in a local because the tab may be gone after the first wait.
    QCoro::Task<> offering = offerDeletion();
    co_await std::move(offering);
    QCoro::Task<> clearing = engine->clear();
    co_await std::move(clearing);
    if (self)
        self->refreshHistory();
}

QCoro::Task<> TransfersTab::offerDeletion()
{
    QPointer<TransfersTab> self(this);
    TransferEngine *engine = &m_engine;
    const QStringList ids = engine->pendingDeletions();
    if (ids.isEmpty())
        co_return;
    const int n = int(ids.size());
    // With the setting off, the originals are deleted without a question.
    if (m_container.read(settingsProvider).state().confirmDeletions()) {
        Dialog *dialog = askToDelete(this, n);
        QCoro::Task<std::optional<QVariant>> answering = dialog->result();
        const std::optional<QVariant> answer = co_await std::move(answering);
        // If the tab goes while the question is open, nothing is deleted.
        if (!self)
            co_return;
        // Closed without a choice counts as no.
        if (!answer || answer->toInt() != 1)
            co_return;
    }
    int deleted = 0;
    std::exception_ptr error;
    try {
        QCoro::Task<int> flushing = engine->flushPendingDeletions();
        deleted = co_await std::move(flushing);
    } catch (...) {
        // Keeping the exception here stops it from reaching done(), where it would skip the
        // clearing.
        error = std::current_exception();
    }
    if (error) {
        // The originals stay where they are; the job is still cleared after this.
        const QString why = describeError(error);
        // The log gets the reason even when the tab is gone and no message can be shown.
        Log::w(kTransfersTabTag, QStringLiteral("could not delete originals: %1").arg(why));
        if (self)
            SnackBarHost::of(self)->show(QStringLiteral("Could not delete originals: %1").arg(why));
        co_return;
    }
    // Reports the count the engine returned, not the n that was asked about: if 5 were offered and
    // it returns 4, the message says 4.
    if (self)
        SnackBarHost::of(self)->show(deletedText(deleted));
}

} // namespace mv
