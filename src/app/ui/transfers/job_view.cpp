/*
 * Lays out the page of the current job and fills it from the model. The constructor builds the
 * widgets once; refresh() then reads the job and writes its state, progress, counters, error and
 * buttons into them. Only the header row is made anew, by rebuildHeader(), when something it shows
 * has changed. The card is the header of the file list, whose rows are painted by an
 * ItemRowDelegate. Button presses go out through the actions given at construction.
 */
#include "app/ui/transfers/job_view.h"

#include "app/core/format.h"
#include "app/state/transfers/job_items_model.h"
#include "app/ui/transfers/item_row.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/tinted_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace mv {
namespace {

constexpr char16_t kPause = 0xe034, kPlay = 0xe037, kStop = 0xe047, kJobCheck = 0xe5ca, kJobBolt = 0xea0b;

// A line in the divider colour.
class JobRule : public PaintedView {
public:
    JobRule() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), argb(colors().divider));
    }
};

// The button is made without a parent; the layout it is added to gives it one. The owner is the
// context of the connection, so the click handler ends with the owner.
QPushButton *makeButton(const QString &text, bool filled, QWidget *owner, std::function<void()> onClick)
{
    auto *b = new QPushButton(text);
    if (!filled)
        b->setProperty("variant", QStringLiteral("outlined"));
    QObject::connect(b, &QPushButton::clicked, owner, [onClick = std::move(onClick)] {
        if (onClick)
            onClick();
    });
    return b;
}

// Decides the buttons in refresh(): a live job can be stopped, and one that is not live offers
// Done.
bool isLive(JobState s) { return s == JobState::running || s == JobState::paused; }

} // namespace

// The switch has no default; a state it does not name reads as queued. rebuildHeader() compares
// these labels to notice a new state, so two states must not share one.
QString jobStateLabel(JobState state)
{
    switch (state) {
    case JobState::running: return QStringLiteral("Running");
    case JobState::paused: return QStringLiteral("Paused");
    case JobState::completed: return QStringLiteral("Complete");
    case JobState::failed: return QStringLiteral("Failed");
    case JobState::cancelled: return QStringLiteral("Stopped");
    }
    return QStringLiteral("Queued");
}

// Answers a pointer to a palette member and not a colour, so the colour is looked up when needed
// and follows the theme.
ColorRole jobStateRole(JobState state)
{
    switch (state) {
    case JobState::running: return &AppPalette::accent;
    case JobState::paused: return &AppPalette::warning;
    case JobState::completed: return &AppPalette::accent;
    case JobState::failed: return &AppPalette::danger;
    case JobState::cancelled: return &AppPalette::faint;
    }
    return &AppPalette::faint;
}

JobStat::JobStat(const QString &label, QWidget *parent)
    : PaintedView(parent), m_value(new TextLabel(QStringLiteral("0"), AppText::mono.withSize(17).withWeight(700)))
{
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(new MonoLabel(label));
    col->addWidget(m_value);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void JobStat::setValue(const QString &value, std::optional<Argb> color)
{
    // The colour is handed on even when there is none, so that the one given with the previous
    // value is not kept.
    m_value->setText(value);
    m_value->setColor(color);
}

QString JobStat::value() const { return m_value->text(); }

Argb JobStat::valueColor() const { return m_value->resolvedColor(); }

JobProgressBar::JobProgressBar(QWidget *parent)
    : PaintedView(parent), m_frames(this, [this](std::int64_t now) {
          // Repaints for as long as the value moves. The update comes before the stop, so the
          // frame that finds the animation over still draws its end.
          update();
          if (!m_value.running(now))
              m_frames.stop();
      })
{
    setFixedHeight(4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void JobProgressBar::setProgress(double progress, ColorRole role)
{
    // NaN is caught first because clamp would let it through, and as NaN equals nothing, the
    // comparison with the last target would fail each time and restart the animation. Other values
    // are held to the range, so 1.3 becomes 1.
    const double target = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    // A change of state can alter the colour while the progress stays, as when a job is paused, so
    // this repaints before the early return below.
    if (role != m_role) {
        m_role = role;
        update();
    }
    // refresh() also calls this when the progress has not moved; an animation already on its way
    // to the same target is left to run.
    if (target == m_target)
        return;
    m_target = target;
    m_value.animateTo(target, now());
    m_frames.start();
}

void JobProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    p.setBrush(argb(colors().raised));
    p.drawRoundedRect(r, 2, 2);
    // The animated value is clamped on its own, so the fill cannot leave the track. At 0.25 a bar
    // 400 px wide is filled for 100 px; at zero no fill is drawn.
    const double v = std::clamp(m_value.value(now()), 0.0, 1.0);
    if (v > 0) {
        p.setBrush(argb(colors().*m_role));
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * v, r.height()), 2, 2);
    }
}

JobView::JobView(JobItemsModel *model, Actions actions, ThumbnailCache *cache, QWidget *parent)
    : PaintedView(parent), m_model(model), m_actions(std::move(actions))
{
    auto *inner = new QWidget;
    auto *col = new QVBoxLayout(inner);
    col->setContentsMargins(18, 16, 18, 18);
    col->setSpacing(0);

    // Left empty here; rebuildHeader() gives it a layout and widgets once there is a job.
    m_header = new QWidget;
    col->addWidget(m_header);
    col->addSpacing(16);

    auto *progressRow = new QHBoxLayout;
    progressRow->setSpacing(2);
    m_percent = new TextLabel(QStringLiteral("0"), AppText::monoLarge, &AppPalette::text);
    progressRow->addWidget(m_percent, 0, Qt::AlignBottom);
    auto *sign = new TextLabel(QStringLiteral("%"), AppText::small, &AppPalette::faint);
    progressRow->addWidget(sign, 0, Qt::AlignBottom);
    progressRow->addStretch(1);
    m_count = new TextLabel(QStringLiteral("0 / 0"), AppText::mono.withWeight(700), &AppPalette::muted);
    progressRow->addWidget(m_count, 0, Qt::AlignBottom);
    col->addLayout(progressRow);
    col->addSpacing(10);

    m_bar = new JobProgressBar;
    col->addWidget(m_bar);
    col->addSpacing(16);
    col->addWidget(new JobRule);
    col->addSpacing(14);

    auto *stats = new QHBoxLayout;
    stats->setSpacing(8);
    const QString names[4] = {QStringLiteral("Sent"), QStringLiteral("Skipped"), QStringLiteral("Failed"),
                              QStringLiteral("Data")};
    // The order of the names fixes the indexes that refresh() writes to: 0 sent, 1 skipped, 2
    // failed, 3 data.
    for (int i = 0; i < 4; ++i) {
        m_stats[i] = new JobStat(names[i]);
        stats->addWidget(m_stats[i], 1);
    }
    col->addLayout(stats);

    m_error = new TextLabel(QString(), AppText::body, &AppPalette::text);
    m_error->setMaxLines(0);
    auto *errorPanel = new TintedPanel(QStringLiteral("Error"), &AppPalette::danger);
    errorPanel->column()->addWidget(m_error);
    m_errorPanel = errorPanel;
    col->addSpacing(14);
    col->addWidget(m_errorPanel);
    m_errorPanel->hide();

    col->addSpacing(16);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // All four buttons are made here and share one row; refresh() decides which of them are
    // visible. The handlers read m_actions at the click, not now.
    m_pause = makeButton(QStringLiteral("Pause"), false, this, [this] { m_actions.pause(); });
    m_resume = makeButton(QStringLiteral("Resume"), false, this, [this] { m_actions.resume(); });
    m_stop = makeButton(QStringLiteral("Stop"), false, this, [this] { m_actions.stop(); });
    m_done = makeButton(QStringLiteral("Done"), true, this, [this] { m_actions.done(); });
    // Icons with the kit's gap to the text, in the colours of the theme shown.
    setButtonIcon(m_pause, kPause, &AppPalette::text);
    setButtonIcon(m_resume, kPlay, &AppPalette::text);
    setButtonIcon(m_stop, kStop, &AppPalette::text);
    setButtonIcon(m_done, kJobCheck, &AppPalette::onAccent);
    buttons->addWidget(m_pause, 1);
    buttons->addWidget(m_resume, 1);
    buttons->addWidget(m_stop, 1);
    buttons->addWidget(m_done, 1);
    col->addLayout(buttons);

    m_card = new AppCard(inner, QMargins(0, 0, 0, 0));

    // The card and the "Files" header scroll with the files, as one page.
    auto *header = new QWidget;
    auto *head = new QVBoxLayout(header);
    head->setContentsMargins(0, 8, 0, 0);
    head->setSpacing(0);
    head->addWidget(m_card);
    head->addSpacing(8);
    m_files = new MonoLabel(QStringLiteral("0 queued"));
    head->addWidget(new SectionHeader(QStringLiteral("Files"), {}, m_files));

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(16, 0, 16, 0);
    page->setSpacing(0);
    m_list = new HeadedList;
    preparePaintedList(m_list, true);
    m_list->setModel(m_model);
    // The list is the delegate's parent and frees it. It is also the view whose viewport the
    // delegate repaints and whose scrolling it follows.
    m_rows = new ItemRowDelegate(m_list, m_model, cache);
    m_list->setItemDelegate(m_rows);
    m_list->setHeader(header);
    page->addWidget(m_list, 1);

    // Comes last because it writes to the labels, bar, card and buttons made above. Without a job
    // it returns early and the starting texts stay.
    refresh();
}

JobView::~JobView() = default;

void JobView::changeEvent(QEvent *e)
{
    // The header's marks and the counters take their colours when
    // made: a new theme, or a first one when the view joins the window, makes them again.
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange || e->type() == QEvent::ParentChange) {
        // Makes rebuildHeader() go on although the job has not changed; it compares only the job's
        // values and would not notice a new theme.
        m_headerBuilt = false;
        refresh();
    }
    PaintedView::changeEvent(e);
}

void JobView::rebuildHeader()
{
    if (!m_job)
        return;
    const bool glow = m_job->state() == JobState::running;
    const QString label = jobStateLabel(m_job->state());
    // Returns when the header already shows these values, so ordinary progress updates do not
    // throw away and remake its widgets. A new value shown in the header must be added to this
    // comparison, or it will go stale.
    if (m_headerBuilt && label == m_stateLabel && glow == m_glow && m_auto == m_job->automatic() &&
        m_targetName == m_job->targetName())
        return;
    m_headerBuilt = true;
    m_stateLabel = label;
    m_stateRole = jobStateRole(m_job->state());
    m_glow = glow;
    m_auto = m_job->automatic();
    m_targetName = m_job->targetName();

    // The old layout goes first, since a widget takes no second layout while it has one. Deleting
    // a layout leaves its widgets alive, so they are deleted after it. Direct children are enough,
    // as each takes its own children along, and the loop runs over a list that the deletions do
    // not change.
    delete m_header->layout();
    for (QWidget *w : m_header->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        delete w;
    auto *row = new QHBoxLayout(m_header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new StatusDot(m_stateRole, 8, glow), 0, Qt::AlignVCenter);
    row->addWidget(new TextLabel(m_targetName, AppText::title, &AppPalette::text), 1, Qt::AlignVCenter);
    if (m_auto)
        row->addWidget(new StatusPill(QStringLiteral("Auto"), &AppPalette::muted, KitIcon(kJobBolt)), 0, Qt::AlignVCenter);
    row->addWidget(new StatusPill(label, m_stateRole, {}, true), 0, Qt::AlignVCenter);
}

void JobView::refresh()
{
    // The job is kept in a member because rebuildHeader() reads it there.
    m_job = m_model->job();
    if (!m_job)
        return;
    const TransferJob &job = *m_job;
    // Must run before the bar is updated, as it sets m_stateRole, the colour the bar is given
    // below.
    rebuildHeader();
    const bool running = job.state() == JobState::running;
    if (running != m_selected) {
        m_selected = running;
        m_card->setSelected(running);
    }
    const double progress = JobItemsModel::clampedProgress(job.progress());
    // Rounded to the nearest whole number, so 0.996 already reads 100 while files may still be
    // open; the count beside it is exact.
    m_percent->setText(QString::number(std::lround(progress * 100)));
    m_count->setText(QStringLiteral("%1 / %2").arg(job.completed()).arg(job.items().size()));
    m_bar->setProgress(progress, m_stateRole);
    const AppPalette &c = colors();
    m_stats[0]->setValue(QString::number(job.succeeded()));
    // A zero is drawn faint so that it recedes. Any skipped files bring back the label's own
    // colour, whereas failures turn to the danger colour.
    m_stats[1]->setValue(QString::number(job.skipped()), job.skipped() == 0 ? std::optional<Argb>(c.faint) : std::nullopt);
    m_stats[2]->setValue(QString::number(job.failed()), job.failed() == 0 ? c.faint : c.danger);
    m_stats[3]->setValue(formatBytes(job.bytesSent()));
    m_error->setText(job.error().value_or(QString()));
    // An error that is present but empty is treated like none, so the panel never opens without a
    // message.
    m_errorPanel->setVisible(job.error().has_value() && !job.error()->isEmpty());
    const bool live = isLive(job.state());
    // Those that come show first: a focused one that goes hands the focus on to the
    // button that takes its place (Pause to Resume), not to the top of the window.
    const std::pair<QPushButton *, bool> shown[] = {{m_pause, job.state() == JobState::running},
                                                    {m_resume, job.state() == JobState::paused},
                                                    {m_stop, live},
                                                    {m_done, !live}};
    // When a running job is paused, Resume becomes visible in this pass and Pause is hidden in the
    // next, while Stop stays. When it ends, Done appears before Pause and Stop go.
    for (const auto &[button, on] : shown)
        if (on)
            button->setVisible(true);
    for (const auto &[button, on] : shown)
        if (!on)
            button->setVisible(false);
    m_files->setText(QStringLiteral("%1 queued").arg(job.items().size()));
}

// The sign is a label of its own on the page, so it is added here to give the text as it is read.
QString JobView::percentText() const { return m_percent->text() + QLatin1Char('%'); }

QString JobView::countText() const { return m_count->text(); }

QString JobView::filesNote() const { return m_files->text(); }

// Goes by the panel, not the label. Asked relative to this view, so the answer holds even while
// the view itself is not on screen.
QString JobView::errorText() const { return m_errorPanel->isVisibleTo(this) ? m_error->text() : QString(); }

// Lists the offered buttons from left to right, as they stand in the row: Pause and Stop for a
// running job, Resume and Stop for a paused one, else Done alone.
QList<QPushButton *> JobView::buttons() const
{
    QList<QPushButton *> out;
    for (QPushButton *b : {m_pause, m_resume, m_stop, m_done})
        if (b->isVisibleTo(this))
            out << b;
    return out;
}

} // namespace mv
