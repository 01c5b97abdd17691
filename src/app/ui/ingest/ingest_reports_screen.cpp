/*
 * Lists the ingest jobs held by a watched provider, opens the report of the one picked, and checks
 * a folder against the checksums.b3 inside it. Each change of the provider refills the model and
 * switches between an empty page and the list; a click or a key press on a row leads to the same
 * open step, which pushes a report screen on the navigator. The folder check is a coroutine: pick
 * a folder, look for the checksum file, verify behind a progress dialog, then show the result. A
 * cancel token links the dialog's Cancel button to the running check.
 */
#include "app/ui/ingest/ingest_reports_screen.h"

#include "app/core/errors.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/explorer/cancel_token.h"
#include "app/services/platform/mac_system.h"
#include "app/state/ingest/ingest_history_view.h"
#include "app/ui/declutter/scan_progress_bar.h"
#include "app/ui/ingest/ingest_report_icons.h"
#include "app/ui/ingest/ingest_report_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/modal_options.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/stock.h"

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace mv {

using namespace ingest;

namespace {

const QString kIngestReportsScreenTag = QStringLiteral("ingest");

// The list of jobs: a click, or Enter or Space on the keyboard's row, opens one.
class JobsList : public QListView {
public:
    // Must be set before a key can reach the list, since calling an empty std::function throws.
    std::function<void(int)> open;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        const int key = e->key();
        // Without a current row the key falls through to QListView, so open() never gets row -1
        // from here.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && currentIndex().isValid()) {
            open(currentIndex().row());
            return;
        }
        QListView::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent *e) override {
        // Arriving by keyboard with no current row picks the first one, so Enter works at once. An
        // empty list keeps none.
        if (!currentIndex().isValid() && model() && model()->rowCount() > 0)
            setCurrentIndex(model()->index(0, 0));
        QListView::focusInEvent(e);
        // The delegate paints the current row's background only while the view has focus, so
        // gaining or losing focus needs a repaint.
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent *e) override {
        QListView::focusOutEvent(e);
        viewport()->update();
    }
};

// stat() follows symbolic links, so a link to a regular file counts. A missing or unreachable path
// makes stat() fail and gives false.
bool isRegularFile(const QString &path) {
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Outside the coroutine: a braced list must not live in a coroutine frame.
Dialog *openProgress(QWidget *over, const QString &name, FolderCheckProgress *content) {
    Dialog *dialog = Dialog::open(over, historyview::progressTitle(name), content, {QStringLiteral("Cancel")});
    dialog->setObjectName(QStringLiteral("folderCheckProgress"));
    // With dismissal off, the user leaves the check through Cancel, which also cancels the token.
    setDismissible(dialog, false);
    QPushButton *cancel = dialog->action(0);
    cancel->setProperty("variant", QStringLiteral("outlined"));
    // A style sheet rule that depends on a property is not re-evaluated when the property changes;
    // unpolish and polish make the new variant take effect.
    cancel->style()->unpolish(cancel);
    cancel->style()->polish(cancel);
    return dialog;
}

// A null check means the verification failed, and the body is then built from error. The pointer
// is read only during this call, so it may point at the caller's local.
Dialog *openResult(QWidget *over, const FolderCheck *check, const QString &error) {
    auto *text = new TextLabel(check ? historyview::resultBody(*check) : historyview::errorBody(error), AppText::body,
                               &AppPalette::muted);
    text->setObjectName(QStringLiteral("folderCheckBody"));
    text->setMaxLines(0);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    text->setAutoFillBackground(false);
    scroll->setWidget(text);
    const int natural = text->heightForWidth(372);
    // Fits the text but leaves room in the window, scrolling beyond that. In a window 800 high the
    // limit is 540: text of 100 gets 102, text of 900 gets 540. In a window 300 high the limit is
    // 120, not 40.
    scroll->setFixedHeight(std::clamp(natural + 2, 20, std::max(120, over->window()->height() - 260)));
    Dialog *dialog = Dialog::open(over, historyview::resultTitle(check), scroll, {QStringLiteral("OK")});
    dialog->setObjectName(QStringLiteral("folderCheckResult"));
    return dialog;
}

} // namespace

// ---- FolderCheckProgress ----

FolderCheckProgress::FolderCheckProgress(QWidget *parent)
    : PaintedView(parent), m_bar(new ScanProgressBar), m_text(new TextLabel(historyview::progressText(0, 0), AppText::body, &AppPalette::muted)) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 4, 0, 0);
    col->setSpacing(12);
    col->addWidget(m_bar);
    m_text->setObjectName(QStringLiteral("folderCheckCount"));
    col->addWidget(m_text);
    // Counting starts at construction, so progress reported within the first kRepaintMs waits for
    // the timer.
    m_appliedAt = UiClock::current().nowMs();
}

QString FolderCheckProgress::text() const { return m_text->text(); }

// Stores the newest counts at once but limits how often they reach the screen. A call that comes
// too early leaves the painting to a timer, which reads the fields when it fires and so shows the
// latest values.
void FolderCheckProgress::setProgress(int done, int total) {
    m_done = done;
    m_total = total;
    const std::int64_t now = UiClock::current().nowMs();
    if (now - m_appliedAt >= kRepaintMs) {
        apply();
        return;
    }
    // One timer serves a whole burst of calls. If the last update was 30 ms ago, it waits
    // kRepaintMs - 30, so the final counts of a burst still appear.
    if (!m_pending || !m_pending->pending())
        m_pending = UiClock::current().singleShot(std::chrono::milliseconds(kRepaintMs - (now - m_appliedAt)), this,
                                                  [this] { apply(); });
}

void FolderCheckProgress::apply() {
    // A direct update already shows what the waiting timer would have shown.
    if (m_pending)
        m_pending->cancel();
    m_appliedAt = UiClock::current().nowMs();
    const QString text = historyview::progressText(m_done, m_total);
    // With a total of 0 there is no fraction, which also avoids dividing by zero; 5 of 20 gives
    // 0.25.
    const std::optional<double> value = m_total > 0 ? std::optional<double>(double(m_done) / m_total) : std::nullopt;
    // Only an update that alters the text or the bar is counted in m_changes.
    if (text == m_text->text() && value == m_bar->value())
        return;
    ++m_changes;
    m_text->setText(text);
    m_bar->setValue(value);
}

// ---- the folder check ----

QCoro::Task<> verifyFolderFlow(QWidget *context, FolderCheckDeps deps) {
    // The widget can be destroyed during any co_await, so it is reached through this guarded
    // pointer and tested again after each wait before use.
    QPointer<QWidget> self(context);
    MacSystem *system = deps.system ? deps.system : &MacSystem::instance();
    std::optional<QString> folder;
    // Where picking a folder is not implemented the flow ends quietly. Any other error leaves the
    // coroutine and reaches whoever runs the task.
    try {
        QCoro::Task<std::optional<QString>> picking = system->pickFolder(historyview::kPickTitle);
        folder = co_await std::move(picking);
    } catch (const NotImplementedError &) {
        co_return;
    }
    if (!folder || !self)
        co_return;
    const QString name = historyview::folderName(*folder);
    // Judged by stat alone: a folder or a pipe of that name is never opened.
    const QString listPath = QDir(*folder).filePath(QStringLiteral("checksums.b3"));
    // Runs on the file system pool because stat() can block for long on a slow or network volume.
    QCoro::Task<bool> judging = runInPool(fileSystemPool(), [listPath] { return isRegularFile(listPath); });
    const bool listed = co_await std::move(judging);
    if (!self)
        co_return;
    if (!listed) {
        SnackBarHost::of(self)->show(historyview::noChecksums(name));
        co_return;
    }

    const std::shared_ptr<CancelToken> token = CancelToken::create();
    auto *progress = new FolderCheckProgress;
    QPointer<FolderCheckProgress> shown(progress);
    QPointer<Dialog> dialog = openProgress(self, name, progress);
    // The lambda shares ownership of the token, and the connection ends with the context widget.
    QObject::connect(dialog->action(0), &QPushButton::clicked, self.data(), [self, token] {
        token->cancel();
        if (self)
            SnackBarHost::of(self)->show(historyview::kCancelled);
    });
    Log::i(kIngestReportsScreenTag, QStringLiteral("checking %1 against its checksums.b3").arg(*folder));

    std::optional<FolderCheck> result;
    QString error;
    try {
        // The progress widget may go before the check does, so the callback tests its guarded
        // pointer on each report.
        QCoro::Task<FolderCheck> checking = verifyFolder(
            *folder,
            [shown](int done, int total) {
                if (shown)
                    shown->setProgress(done, total);
            },
            token, deps.hasher);
        result = co_await std::move(checking);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    // Tested before the result and the error, so a cancelled check shows neither, however
    // verifyFolder ended.
    if (token->cancelled()) {
        Log::i(kIngestReportsScreenTag, QStringLiteral("folder check of %1 cancelled").arg(*folder));
        co_return;
    }
    if (dialog)
        dialog->finish(std::nullopt);
    // The outcome is logged before the widget is tested, so it is recorded even when the screen
    // has gone.
    if (result)
        Log::i(kIngestReportsScreenTag, QStringLiteral("folder check of %1: %2 ok, %3 changed, %4 missing")
                         .arg(*folder)
                         .arg(result->ok)
                         .arg(result->changed.size())
                         .arg(result->missing.size()));
    else
        Log::w(kIngestReportsScreenTag, QStringLiteral("folder check of %1 failed: %2").arg(*folder, error));
    if (!self)
        co_return;
    Dialog *answer = openResult(self, result ? &*result : nullptr, error);
    QCoro::Task<std::optional<QVariant>> closing = answer->result();
    co_await std::move(closing);
}

// ---- IngestHistoryDelegate ----

IngestHistoryDelegate::IngestHistoryDelegate(QListView *view, IngestHistoryModel *model)
    : QStyledItemDelegate(view), m_view(view), m_model(model) {}

QSize IngestHistoryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    return {option.rect.width(), kHeight};
}

// Lays out a row from both ends: icon on the left, chevron on the right, and the two text lines in
// what remains.
void IngestHistoryDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const AppPalette &c = AppColors::of(m_view);
    const QRectF r = option.rect;
    p->save();
    if (m_view->hasFocus() && m_view->currentIndex() == index)
        p->fillRect(r, argb(c.highest));
    const bool finished = index.data(IngestHistoryModel::FinishedRole).toBool();
    const double icon = 22;
    paintAppIcon(*p, QRectF(r.left() + kPadX, r.top() + (r.height() - icon) / 2, icon, icon),
                 finished ? AppIcons::storageBox : AppIcons::pause, icon, argb(c.muted));
    const double chevron = 18;
    const double right = r.right() + 1 - kPadX;
    paintAppIcon(*p, QRectF(right - chevron, r.top() + (r.height() - chevron) / 2, chevron, chevron),
                 AppIcons::chevronRight, chevron, argb(c.faint));
    const double x = r.left() + kPadX + icon + 16;
    // Keeps at least 10 of width, so a very narrow row never gives the text a negative rectangle.
    const double w = std::max(10.0, right - chevron - 12 - x);
    const TextStyle title = AppText::rowTitle.withSize(14);
    const TextStyle sub = AppText::mono.withSize(11);
    const double th = lineHeight(title), sh = lineHeight(sub);
    // Centres both lines and the gap of 4 as one block. In a row 64 high, lines of 20 and 14 start
    // 13 below its top.
    const double top = r.top() + (r.height() - th - 4 - sh) / 2;
    drawText(*p, QRectF(x, top, w, th), index.data().toString(), title, argb(c.text));
    drawText(*p, QRectF(x, top + th + 4, w, sh), index.data(IngestHistoryModel::SubtitleRole).toString(), sub,
             argb(c.faint));
    p->fillRect(QRectF(r.left() + kPadX, r.bottom(), r.width() - 2 * kPadX, 1), argb(c.divider));
    p->restore();
}

// ---- IngestReportsScreen ----

IngestReportsScreen::IngestReportsScreen(ProviderContainer &container) : IngestReportsScreen(container, Deps()) {}

IngestReportsScreen::IngestReportsScreen(ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_container(container), m_deps(std::move(deps)),
      m_bar(new AppBar(QStringLiteral("Ingest reports"))), m_stack(new QStackedWidget),
      m_model(new IngestHistoryModel(this)) {
    setObjectName(QStringLiteral("ingestReports"));
    setProperty(Navigator::kOwnBar, true);
    // The default factory captures the container's address and the system pointer rather than this
    // screen, so the container must outlive it.
    if (!m_deps.report)
        m_deps.report = [container = &m_container, system = m_deps.check.system](const QString &jobId) {
            return new IngestReportScreen(jobId, *container, IngestReportScreen::Deps{system});
        };
    m_bar->setOnBack([this] {
        if (Navigator *nav = rootNavigator(this))
            nav->pop();
    });
    m_verifyFolder = m_bar->addTextAction(QStringLiteral("Verify a folder\u2026"), KitIcon(AppIcons::checklist),
                                          [this] { verifyFolder(); });
    m_verifyFolder->setObjectName(QStringLiteral("verifyFolder"));

    m_empty = new EmptyState(AppIcons::storageBox, QStringLiteral("Nothing ingested yet"), historyview::kNoJobs, nullptr,
                             QStringLiteral("History"));
    m_empty->setObjectName(QStringLiteral("noIngests"));
    // Page order matters: refresh() and emptyState() rely on the empty page being index 0 and the
    // list index 1.
    m_stack->addWidget(m_empty);
    auto *jobs = new JobsList;
    jobs->open = [this](int row) { openJob(row); };
    m_list = jobs;
    m_list->setObjectName(QStringLiteral("ingestJobs"));
    preparePaintedList(m_list, true);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new IngestHistoryDelegate(m_list, m_model));
    m_list->setFocusPolicy(Qt::StrongFocus);
    m_list->setCursor(Qt::PointingHandCursor);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { openJob(index.row()); });
    m_stack->addWidget(new ContentWidth(m_list, ContentWidths::list));

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(m_stack, 1);

    m_jobs = m_container.watch(ingestJobsProvider);
    connect(m_jobs.get(), &ProviderBase::changed, this, &IngestReportsScreen::refresh);
    // Shows the state the provider already holds; the signal covers later changes.
    refresh();
}

IngestReportsScreen::~IngestReportsScreen() = default;

EmptyState *IngestReportsScreen::emptyState() const { return m_stack->currentIndex() == 0 ? m_empty : nullptr; }

void IngestReportsScreen::refresh() {
    const AsyncValue<QList<IngestJobRecord>> &state = m_jobs->state();
    // While the list loads it counts as empty; a list shown stays while it is read again.
    if (state.loading && m_model->rowCount() > 0)
        return;
    // A state with no value, as on a first load or a failure that left none, becomes an empty list
    // and so brings up the empty page.
    m_model->setJobs(state.value.value_or(QList<IngestJobRecord>()));
    m_stack->setCurrentIndex(m_model->rowCount() == 0 ? 0 : 1);
}

// Both the click and the key handler end here. The row and the navigator are checked before the
// report is built, so no screen is created that nothing would take.
void IngestReportsScreen::openJob(int row) {
    if (row < 0 || row >= m_model->rowCount())
        return;
    Navigator *navigator = rootNavigator(this);
    if (!navigator)
        return;
    const QString id = m_model->jobs().at(row).id;
    // Nothing here waits for the report to close, and the value it may return is dropped.
    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(m_deps.report(id), QStringLiteral("Ingest report"));
    Q_UNUSED(pushed);
}

// The flow gets its own copy of the check dependencies, and errors it does not handle itself end
// up in launchGuarded.
void IngestReportsScreen::verifyFolder() { launchGuarded(this, verifyFolderFlow(this, m_deps.check), kIngestReportsScreenTag); }

} // namespace mv
