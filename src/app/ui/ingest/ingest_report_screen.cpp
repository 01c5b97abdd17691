/*
 * Shows the stored report of one ingest job and runs the actions on it: verify again, retry,
 * change the recheck interval, export. The report's provider drives refresh, which picks a body; a
 * new report first goes through prepareTask, which finds its unverified files on a pool thread,
 * and then to showReport, which rebuilds the header, the rows and their widgets. The controller's
 * changes reach refreshBusy alone, which updates the buttons and the status line. Actions run as
 * coroutines through launchGuarded, and code that touches the screen after a wait first checks
 * that it still exists.
 */
#include "app/ui/ingest/ingest_report_screen.h"

#include "app/core/errors.h"
#include "app/core/launch.h"
#include "app/core/log.h"
#include "app/core/run_in_pool.h"
#include "app/services/platform/mac_system.h"
#include "app/state/ingest/ingest_report_view.h"
#include "app/ui/ingest/ingest_report_icons.h"
#include "app/ui/ingest/ingest_report_list.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/spinner.h"
#include "app/ui/widgets/stock.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QThreadPool>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {

using namespace ingest;
using Kind = IngestReportRows::Kind;

namespace {

const QString kIngestReportScreenTag = QStringLiteral("ingest");

// Awaits the task and turns an exception into a log line and a snack bar. The parameters are taken
// by value because the coroutine outlives the call that started it, so references could dangle.
// The context may be gone by the time the task fails; then the error is just logged.
QCoro::Task<> guarded(QPointer<QWidget> context, QCoro::Task<> task, QString tag) {
    std::exception_ptr error;
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error)
        co_return;
    const QString why = describeError(error);
    Log::w(tag, QStringLiteral("action failed: %1").arg(why));
    if (context)
        SnackBarHost::of(context)->show(why);
}

// The strip under the report: the sidebar's colour with a line on top.
class BottomStrip : public PaintedView {
public:
    BottomStrip() { setProperty(SnackBarHost::kKeepClearProperty, true); }

protected:
    void paintEvent(QPaintEvent *) override {
        const AppPalette &c = colors();
        QPainter p(this);
        p.fillRect(rect(), argb(c.sidebar));
        p.fillRect(QRect(0, 0, width(), 1), argb(c.divider));
    }
};

// A label over a value, both monospaced.
QWidget *fact(const reportview::Fact &f) {
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 12, 0);
    col->setSpacing(3);
    auto *label = new MonoLabel(f.label.toUpper());
    label->size(9.5).role(&AppPalette::faint);
    col->addWidget(label);
    col->addWidget(new MonoValue(f.value));
    return box;
}

// Writes both files or neither: each goes to a temporary name, synced, and takes its
// name only when both are written; a report of that name is replaced.
QString writeBoth(const QString &jsonPath, const QByteArray &json, const QString &htmlPath, const QByteArray &html) {
    // Both files are opened and fully written before either is committed. On an early return the
    // destructors drop whatever was not committed, so a failed write leaves the target names
    // untouched.
    QSaveFile a(jsonPath), b(htmlPath);
    if (!a.open(QIODevice::WriteOnly))
        return a.errorString();
    if (!b.open(QIODevice::WriteOnly))
        return b.errorString();
    // A short write counts as a failure too: write returns the number of bytes taken, or -1.
    if (a.write(json) != json.size())
        return a.errorString();
    if (b.write(html) != html.size())
        return b.errorString();
    if (!a.commit())
        return a.errorString();
    // By now the JSON already has its final name, so it is removed when the HTML can't follow;
    // otherwise a lone JSON file would look like a finished export.
    if (!b.commit()) {
        const QString why = b.errorString();
        QFile::remove(jsonPath);
        return why;
    }
    return {};
}

} // namespace

// Starts a task for a user's action whose failure should be seen on screen. The raw pointer is
// wrapped before the task starts, so the widget may be destroyed while it runs.
void launchGuarded(QWidget *context, QCoro::Task<> task, const QString &tag) {
    launch(guarded(QPointer<QWidget>(context), std::move(task), tag), tag);
}

IngestReportScreen::IngestReportScreen(QString jobId, ProviderContainer &container)
    : IngestReportScreen(std::move(jobId), container, Deps()) {}

IngestReportScreen::IngestReportScreen(QString jobId, ProviderContainer &container, Deps deps, QWidget *parent)
    : PaintedView(parent), m_jobId(std::move(jobId)), m_container(container), m_deps(deps),
      m_bar(new AppBar(QStringLiteral("Report"))), m_stack(new QStackedWidget), m_list(new HeadedList),
      m_rows(new IngestReportRows(this)), m_bottom(new BottomStrip), m_status(new MonoLabel(QString())),
      m_verify(new QPushButton(QStringLiteral("Verify again"))), m_retry(new QPushButton(QStringLiteral("Retry failed"))) {
    setObjectName(QStringLiteral("ingestReport"));
    setProperty(Navigator::kOwnBar, true);
    // Deps may name another system to use for the folder chooser and for showing the file; left
    // null, it is the shared one.
    if (!m_deps.system)
        m_deps.system = &MacSystem::instance();
    m_controller = m_container.watch(ingestProvider);
    m_reports = m_container.watch(ingestReportProvider);
    // This is the entry for this job alone; m_reports stays watched beside it, and both are
    // connected to refresh below.
    m_report = &m_reports->at(m_jobId);

    m_bar->setOnBack([this] {
        if (Navigator *nav = rootNavigator(this))
            nav->pop();
    });
    m_export = m_bar->addTextAction(QStringLiteral("Export\u2026"), KitIcon(AppIcons::share), [this] { exportReport(); });
    m_export->setObjectName(QStringLiteral("exportReport"));
    m_export->hide();

    // The bodies: a ring while loading, a sentence, the report.
    auto *loading = new QWidget;
    auto *lc = new QVBoxLayout(loading);
    lc->addStretch(1);
    lc->addWidget(new Spinner(22, 2), 0, Qt::AlignHCenter);
    lc->addStretch(1);
    // The order of the pages matters: showBody selects them by number, 0 for loading, 1 for the
    // message and 2 for the report.
    m_stack->addWidget(loading);
    auto *messagePage = new QWidget;
    auto *mc = new QVBoxLayout(messagePage);
    mc->setContentsMargins(32, 0, 32, 0);
    m_message = new TextLabel(QString(), AppText::body, &AppPalette::muted);
    m_message->setMaxLines(0);
    m_message->setAlign(Qt::AlignHCenter);
    mc->addStretch(1);
    mc->addWidget(m_message);
    mc->addStretch(1);
    m_stack->addWidget(messagePage);

    preparePaintedList(m_list, false);
    m_list->setModel(m_rows);
    m_list->setItemDelegate(new ReportRowDelegate(m_list, m_rows));
    m_list->setMouseTracking(true);
    m_list->setFocusPolicy(Qt::StrongFocus);
    auto *reportPage = new QWidget;
    auto *rc = new QVBoxLayout(reportPage);
    rc->setContentsMargins(0, 0, 0, 0);
    rc->setSpacing(0);
    rc->addWidget(new ContentWidth(m_list, ContentWidths::list), 1);
    m_stack->addWidget(reportPage);

    auto *strip = new QHBoxLayout(m_bottom);
    strip->setContentsMargins(20, 12, 20, 12);
    strip->setSpacing(10);
    m_status->size(11).role(&AppPalette::faint);
    m_status->setObjectName(QStringLiteral("reportStatus"));
    strip->addWidget(m_status, 1);
    m_verify->setProperty("variant", QStringLiteral("outlined"));
    m_verify->setObjectName(QStringLiteral("verifyAgain"));
    m_retry->setObjectName(QStringLiteral("retryFailed"));
    strip->addWidget(m_verify);
    strip->addWidget(m_retry);
    connect(m_verify, &QPushButton::clicked, this, [this] { verifyAgain(); });
    connect(m_retry, &QPushButton::clicked, this, [this] { retryFailed(); });
    m_bottom->hide();

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(m_bar);
    col->addWidget(m_stack, 1);
    col->addWidget(m_bottom);

    connect(m_report, &ProviderBase::changed, this, &IngestReportScreen::refresh);
    connect(m_reports.get(), &ProviderBase::changed, this, &IngestReportScreen::refresh);
    // Progress of a run changes the controller often, so it leads to the light refreshBusy and not
    // to a rebuild of the report.
    connect(m_controller.get(), &ProviderBase::changed, this, &IngestReportScreen::refreshBusy);
    // The signals tell of later changes only; this call shows the state the provider has already.
    refresh();
}

IngestReportScreen::~IngestReportScreen() = default;

// The label may hold text in other states too, so the body decides whether it counts as a message.
QString IngestReportScreen::message() const { return m_body == Body::missing || m_body == Body::failed ? m_message->text() : QString(); }

QWidget *IngestReportScreen::header() const { return m_list->header(); }

// The lines belong to the list's rows and go when those are replaced; the guarded pointers turn
// null then, and such entries are skipped.
QList<ReportLine *> IngestReportScreen::destinationLines() const {
    QList<ReportLine *> out;
    for (const QPointer<ReportLine> &l : m_lines)
        if (l)
            out << l.data();
    return out;
}

QString IngestReportScreen::statusText() const { return m_status->text(); }

bool IngestReportScreen::filterOn() const { return m_rows->filter(); }

// Switches the page and everything that depends on it, so that the export action and the bottom
// strip are there just with a report.
void IngestReportScreen::showBody(Body body, const QString &message) {
    m_body = body;
    m_message->setText(message);
    m_stack->setCurrentIndex(body == Body::loading ? 0 : body == Body::report ? 2 : 1);
    const bool report = body == Body::report;
    m_export->setVisible(report);
    m_bottom->setVisible(report);
    // Leaving the report also forgets it. With m_preparing reset, a prepareTask still waiting
    // finds that its report no longer matches and ends without bringing the page back.
    if (!report) {
        m_bar->setTitle(QStringLiteral("Report"));
        m_shown.reset();
        m_preparing.reset();
    }
}

// Reads the provider's state in a fixed order: loading, error, no such job, report. A report
// already on screen survives the loading state, but an error or a missing job replaces it.
void IngestReportScreen::refresh() {
    const AsyncValue<std::shared_ptr<const IngestReport>> &state = m_report->state();
    if (state.loading) {
        // A report shown stays while it is read again.
        if (m_body != Body::report)
            showBody(Body::loading);
        return;
    }
    if (state.error) {
        showBody(Body::failed, *state.error);
        return;
    }
    const std::shared_ptr<const IngestReport> report = state.value.value_or(nullptr);
    if (!report) {
        showBody(Body::missing, reportview::kNoJob);
        return;
    }
    // Reports are compared by pointer: a change signal that brings the same object again costs
    // nothing, while a report read anew is another object and is shown afresh.
    if (report != m_shown || m_body != Body::report)
        prepare(report);
}

// Several signals may arrive while one report is being prepared; the pointer kept here makes the
// repeats return at once. It is set before the launch because the task compares against it when it
// resumes.
void IngestReportScreen::prepare(std::shared_ptr<const IngestReport> report) {
    if (report == m_preparing)
        return;
    m_preparing = report;
    launch(prepareTask(std::move(report)), kIngestReportScreenTag);
}

// Goes through the files off the main thread, so a large report doesn't block the window. The
// lambda holds its own shared pointer, which keeps the report alive in the pool even if the screen
// closes or moves on to another one.
QCoro::Task<> IngestReportScreen::prepareTask(std::shared_ptr<const IngestReport> report) {
    QPointer<IngestReportScreen> self(this);
    QCoro::Task<QList<int>> finding =
        runInPool(*QThreadPool::globalInstance(), [report] { return reportview::notVerifiedFiles(*report); });
    QList<int> notVerified = co_await std::move(finding);
    // A newer report, or none, may have come meanwhile.
    if (!self || self->m_preparing != report)
        co_return;
    self->m_preparing.reset();
    self->showReport(std::move(report), std::move(notVerified));
}

// Puts a prepared report on screen. The steps depend on each other: the rows must exist before
// widgets can be set on them, and the widgets before the layout asks for heights, the busy state
// reaches the new retry buttons and the tab order is built.
void IngestReportScreen::showReport(std::shared_ptr<const IngestReport> report, QList<int> notVerified) {
    // This has to be worked out before m_shown is overwritten. Only a report that replaces a
    // visible one keeps the scroll position; the first one starts at the top.
    const bool again = m_shown && m_body == Body::report;
    const int scrolled = again ? m_list->verticalScrollBar()->value() : 0;
    m_shown = report;
    // Kept with the report, as refreshBusy needs it for the status text at each change of the
    // controller.
    m_lastChecked = reportview::lastChecked(*report);
    m_bar->setTitle(report->saved().record.sourceName);
    m_list->setHeader(makeHeader(*report));
    // The filter chosen by the user is passed in again, so a reread report doesn't drop it.
    m_rows->setReport(report, reportview::filterOn(m_chosenFilter, *report), std::move(notVerified));
    placeRowWidgets();
    // Row heights come from the widgets just set, so the layout is done now, before the scroll
    // position is put back; the scroll bar would cut a value beyond its range.
    m_list->doItemsLayout();
    showBody(Body::report);
    if (again)
        m_list->verticalScrollBar()->setValue(scrolled);
    m_retry->setVisible(!report->failures().isEmpty());
    refreshBusy();
    orderFocus();
}

// Builds a new header for each report and points m_title, m_explanation and m_recheck at its
// widgets, so these change together with the header.
QWidget *IngestReportScreen::makeHeader(const IngestReport &report) {
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(20, 20, 20, 12);
    col->setSpacing(0);
    auto *kicker = new MonoLabel(reportview::kicker(report));
    kicker->size(10.5).role(&AppPalette::muted);
    col->addWidget(kicker);
    col->addSpacing(10);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    IconView *icon = nullptr;
    switch (reportview::headIcon(report)) {
    case reportview::HeadIcon::safe: icon = new IconView(AppIcons::patchCheckFill, 28, &AppPalette::success); break;
    case reportview::HeadIcon::failed: icon = new IconView(AppIcons::errorFill, 28, &AppPalette::danger); break;
    case reportview::HeadIcon::box: icon = new IconView(AppIcons::storageBox, 28, &AppPalette::muted); break;
    }
    icon->setObjectName(QStringLiteral("reportIcon"));
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    m_title = new TextLabel(reportview::headTitle(report), AppText::headline, &AppPalette::text);
    m_title->setMaxLines(2);
    titleRow->addWidget(m_title, 1);
    col->addLayout(titleRow);
    col->addSpacing(8);
    m_explanation = new TextLabel(reportview::explanation(report), AppText::body, &AppPalette::muted);
    m_explanation->setMaxLines(0);
    col->addWidget(m_explanation);
    col->addSpacing(16);

    auto *facts = new QWidget;
    auto *flow = new FlowLayout(facts, 20, 12);
    for (const reportview::Fact &f : reportview::facts(report))
        flow->addWidget(fact(f));
    col->addWidget(facts);

    // Cleared first: when this report offers no recheck, orderFocus must not find the box of an
    // earlier header.
    m_recheck = nullptr;
    if (reportview::offersRecheck(report)) {
        col->addSpacing(16);
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(new TextLabel(QStringLiteral("Check these copies again"), AppText::body, &AppPalette::text));
        m_recheck = new QComboBox;
        m_recheck->setObjectName(QStringLiteral("recheckInterval"));
        for (const reportview::RecheckChoice &choice : reportview::recheckChoices())
            m_recheck->addItem(choice.label);
        // The stored interval is selected before the signal is connected, and activated fires for
        // the user's choices alone, so building the header never saves a setting.
        m_recheck->setCurrentIndex(reportview::recheckIndex(report.saved().record.reverifyDays));
        connect(m_recheck, &QComboBox::activated, this, [this](int index) { chooseRecheck(index); });
        row->addWidget(m_recheck);
        row->addStretch(1);
        col->addLayout(row);
    }
    return box;
}

// Sets widgets on the header and destination rows of the model, which must already hold m_shown.
// Failure rows are passed over, as the delegate paints them, and the loop ends at the files
// header, so its length doesn't grow with the number of files.
void IngestReportScreen::placeRowWidgets() {
    const IngestReport &report = *m_shown;
    m_lines.clear();
    m_chip = nullptr;
    for (int r = 0; r < m_rows->rowCount(); ++r) {
        const IngestReportRows::Row row = m_rows->row(r);
        QWidget *widget = nullptr;
        switch (row.kind) {
        case Kind::failuresHeader:
        case Kind::destinationsHeader:
            widget = new SectionHeader(m_rows->index(r).data().toString());
            break;
        case Kind::filesHeader: {
            m_chip = new Chip(reportview::kFilterLabel, m_rows->filter());
            m_chip->setStrongSelection(true);
            m_chip->setObjectName(QStringLiteral("notVerifiedOnly"));
            // The tap asks the rows for the current filter and flips it, rather than remembering
            // the state from when the chip was made.
            m_chip->setOnTap([this] { setFilter(!m_rows->filter()); });
            widget = new SectionHeader(QStringLiteral("Files"), {}, m_chip);
            break;
        }
        case Kind::destination: {
            const DestinationSummary &s = report.summaries().at(row.index);
            IconButton *retry = nullptr;
            if (s.count(Outcome::failed) > 0) {
                // The id is copied for the button's callback, since s refers into the report,
                // which may be replaced while the button waits for a click.
                const QString id = s.id;
                retry = new IconButton(AppIcons::arrowRepeat, reportview::kRetryDestinationTip,
                                       [this, id] { retryDestination(id); });
                retry->setObjectName(QStringLiteral("retryDestination"));
            }
            // The muted box is the starting point; a failed destination changes both icon and
            // colour, a verified one just the icon.
            KitIcon icon = AppIcons::storageBox;
            ColorRole role = &AppPalette::muted;
            switch (reportview::destinationIcon(s, int(report.saved().files.size()))) {
            case reportview::DestinationIcon::failed:
                icon = AppIcons::errorFill;
                role = &AppPalette::danger;
                break;
            case reportview::DestinationIcon::verified: icon = AppIcons::patchCheck; break;
            case reportview::DestinationIcon::box: break;
            }
            auto *line = new ReportLine(icon, role, s.name, reportview::destinationLine(s), std::nullopt, retry);
            m_lines << line;
            widget = line;
            break;
        }
        default: break;
        }
        if (widget) {
            widget->setAutoFillBackground(false);
            m_list->setIndexWidget(m_rows->index(r), widget);
        }
        // The widgets stand above the files: none past their header.
        if (row.kind == Kind::filesHeader)
            break;
    }
}

// Links the controls in reading order, top to bottom, because header and row widgets are made anew
// with each report. With a recheck box and one failed destination the chain is back, export, box,
// that retry, chip, list, verify, retry failed: eight widgets joined by seven pairs.
void IngestReportScreen::orderFocus() {
    QList<QWidget *> chain{m_bar->backButton(), m_export};
    if (m_recheck)
        chain << m_recheck;
    for (const QPointer<ReportLine> &l : std::as_const(m_lines))
        if (l && l->trailing())
            chain << l->trailing();
    if (m_chip)
        chain << m_chip;
    chain << m_list << m_verify << m_retry;
    // Absent widgets are taken out first, so that the pairs join the neighbours on either side of
    // the gap.
    chain.removeAll(nullptr);
    for (int i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Disables verify and each retry while the controller is busy, and writes the status line. It can
// run before a report is shown, and then leaves the status as it is.
void IngestReportScreen::refreshBusy() {
    IngestController *controller = m_controller.get();
    const bool busy = controller->busy();
    m_verify->setEnabled(!busy);
    m_retry->setEnabled(!busy);
    for (const QPointer<ReportLine> &l : std::as_const(m_lines))
        if (l && l->trailing())
            l->trailing()->setEnabled(!busy);
    if (m_shown)
        m_status->setText(reportview::bottomStatus(controller->state(), *m_shown, m_lastChecked));
}

// The choice is stored even with no report on screen; showReport applies it to the next one.
void IngestReportScreen::setFilter(bool on) {
    m_chosenFilter = on;
    if (!m_shown)
        return;
    m_rows->setFilter(on);
    if (m_chip)
        m_chip->setSelected(on);
}

void IngestReportScreen::verifyAgain() {
    // The controller is asked again at the click, so a second run isn't started whatever state the
    // button was in.
    if (m_controller->busy())
        return;
    launchGuarded(this, verifyTask(), kIngestReportScreenTag);
}

// Runs the check through the controller and reports its result in a snack bar. No result means
// there is nothing to tell, and a closed screen has nowhere to show it. An exception passes on to
// guarded.
QCoro::Task<> IngestReportScreen::verifyTask() {
    QPointer<IngestReportScreen> self(this);
    IngestController *controller = m_controller.get();
    QCoro::Task<std::optional<ReverifyResult>> checking = controller->reverify(m_jobId);
    const std::optional<ReverifyResult> result = co_await std::move(checking);
    if (!result || !self)
        co_return;
    SnackBarHost::of(self)->show(reportview::reverifyMessage(*result));
}

void IngestReportScreen::retryFailed() {
    if (m_controller->busy())
        return;
    // Without a destination the resume covers the whole job.
    launchGuarded(this, m_controller->resume(m_jobId), kIngestReportScreenTag);
}

void IngestReportScreen::retryDestination(const QString &destinationId) {
    if (m_controller->busy())
        return;
    // The id limits the resume to this destination; the others are left out of it.
    launchGuarded(this, m_controller->resume(m_jobId, destinationId), kIngestReportScreenTag);
}

// The box was filled from the same list, so its index picks the matching choice; -1 or an index
// past the end is ignored.
void IngestReportScreen::chooseRecheck(int index) {
    const QList<reportview::RecheckChoice> &choices = reportview::recheckChoices();
    if (index < 0 || index >= choices.size())
        return;
    launchGuarded(this, recheckTask(choices[index].days), kIngestReportScreenTag);
}

// Nothing is read from the screen after the wait, so no check for its existence is needed. Having
// no message of its own, it shows something just when saving fails.
QCoro::Task<> IngestReportScreen::recheckTask(std::optional<int> days) {
    QCoro::Task<> setting = m_controller->setRecheck(m_jobId, days);
    co_await std::move(setting);
}

void IngestReportScreen::exportReport() {
    if (!m_shown)
        return;
    launchGuarded(this, exportTask(), kIngestReportScreenTag);
}

// Asks for a folder, writes the JSON and HTML there, then has the host show the JSON. What it
// needs is copied out of the screen before the first wait, so an export under way is finished and
// logged even if the page is closed.
QCoro::Task<> IngestReportScreen::exportTask() {
    QPointer<IngestReportScreen> self(this);
    // The report is held from here on: if a newer one arrives while the folder chooser is open,
    // the one the user asked to export is still written.
    const std::shared_ptr<const IngestReport> report = m_shown;
    MacSystem *system = m_deps.system;
    std::optional<QString> folder;
    try {
        QCoro::Task<std::optional<QString>> picking = system->pickFolder(QStringLiteral("Save the report in"));
        folder = co_await std::move(picking);
    } catch (const NotImplementedError &) {
        // No folder chooser here: nothing to do.
        co_return;
    }
    // The user closed the chooser without a folder, which is not an error, so it passes silently.
    if (!folder)
        co_return;
    // Both files share one base name and differ in the extension alone, so they stay together in
    // the folder.
    const QString base = reportview::exportBaseName(*report);
    const QString jsonPath = QDir(*folder).filePath(base + QStringLiteral(".json"));
    const QString htmlPath = QDir(*folder).filePath(base + QStringLiteral(".html"));
    QString failure;
    try {
        // Turning the report into JSON and HTML happens inside the lambda too, so neither that nor
        // the disk work holds up the window.
        QCoro::Task<QString> writing = runInPool(fileSystemPool(), [report, jsonPath, htmlPath] {
            return writeBoth(jsonPath, report->toJsonString(), htmlPath, report->toHtml().toUtf8());
        });
        failure = co_await std::move(writing);
        if (failure.isEmpty()) {
            QCoro::Task<MethodReply> revealing = system->channel().invokeMethod(
                QStringLiteral("file.reveal"), Value(ValueMap{{"path", jsonPath}}));
            const MethodReply reply = co_await std::move(revealing);
            // A host that cannot show files leaves them saved all the same.
            if (reply.isError())
                failure = reply.message.isEmpty() ? reply.code : reply.message;
        }
    } catch (...) {
        // An exception becomes plain text here, so it takes the same way to the log and the snack
        // bar as an error returned by writeBoth.
        failure = describeError(std::current_exception());
    }
    if (!failure.isEmpty())
        Log::w(kIngestReportScreenTag, QStringLiteral("report export failed: %1").arg(failure));
    else
        Log::i(kIngestReportScreenTag, QStringLiteral("report exported to %1").arg(jsonPath));
    // Checked after the logging, so the log has the outcome even when there is no page left to
    // show it on.
    if (!self)
        co_return;
    if (failure.isEmpty())
        SnackBarHost::of(self)->show(reportview::savedMessage(base));
    else
        SnackBarHost::of(self)->show(reportview::saveFailedMessage(failure));
}

} // namespace mv
