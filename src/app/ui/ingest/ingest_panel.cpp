/*
 * Shows the current ingest run as a headline with buttons and one row per destination, or, when
 * there is no run, a banner offering an unfinished one. State flows one way: a provider changes,
 * sync() has panelView or resumeBannerView turn the state into a plain view struct, and the
 * widgets copy it out. Clicks go back to the ingest controller, whose change brings the next sync.
 * Buttons and rows are reused between syncs where possible. The kept m_view supplies the ids a
 * click acts on, so it has to match what is on screen.
 */
#include "app/ui/ingest/ingest_panel.h"

#include "app/core/launch.h"
#include "app/state/common/app_providers.h"
#include "app/state/ingest/ingest_controller.h"
#include "app/ui/devices/devices_tab.h"
#include "app/ui/widgets/app_icons_more.h"
#include "app/ui/widgets/button_icon.h"
#include "app/ui/widgets/device_icons.h"
#include "app/ui/widgets/icon_button.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/stock.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {
namespace {

const QString kIngestPanelTag = QStringLiteral("ingest");
constexpr AppIcon kVerifiedBadge{"patch-check"};

// The result is a pointer to a palette member and not a colour, so it holds for whichever palette
// is in use.
ColorRole toneRole(IngestPanelTone tone) {
    switch (tone) {
    case IngestPanelTone::danger:
        return &AppPalette::danger;
    case IngestPanelTone::success:
        return &AppPalette::success;
    case IngestPanelTone::warning:
        return &AppPalette::warning;
    case IngestPanelTone::accent:
        break;
    }
    return &AppPalette::accent;
}

KitIcon statusIcon(IngestPanelIcon icon) {
    switch (icon) {
    case IngestPanelIcon::failed:
        return AppIcons::errorCircle;
    case IngestPanelIcon::verified:
        return kVerifiedBadge;
    case IngestPanelIcon::done:
        return AppIcons::checkCircle;
    case IngestPanelIcon::downloading:
        break;
    }
    return AppIcons::download;
}

} // namespace

// The lane's 4-point bar: accent, or danger once a file failed.
class LaneBar : public PaintedView {
public:
    using PaintedView::PaintedView;
    // Plain fields that do not repaint by themselves: whoever sets them must call update(), as
    // setView does.
    double fraction = 0;
    bool danger = false;
    QSize sizeHint() const override { return {120, 4}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF r(rect());
        p.setBrush(argb(colors().raised));
        p.drawRoundedRect(r, 2, 2);
        p.setBrush(argb(danger ? colors().danger : colors().accent));
        // Clamped, so a fraction outside 0 to 1 neither overruns the track nor gives a negative
        // width. A fraction of 0.25 fills 30 of a 120 wide bar.
        p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * std::clamp(fraction, 0.0, 1.0), r.height()), 2, 2);
    }
};

// ---- IngestLaneRow ----

IngestLaneRow::IngestLaneRow(std::function<void(const QString &)> onRetry, QWidget *parent)
    : PaintedView(parent), m_onRetry(std::move(onRetry)) {
    setObjectName(QStringLiteral("ingestLane"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(48, 2, 12, 2);
    row->setSpacing(12);
    auto *nameBox = new QWidget;
    // The fixed width makes the bars of all rows start at the same place, 48 + 170 + 12 = 230,
    // whether or not "First" takes some of the name's room.
    nameBox->setFixedWidth(170);
    auto *names = new QHBoxLayout(nameBox);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(6);
    m_name = new TextLabel(QString(), AppText::label);
    m_name->setObjectName(QStringLiteral("ingestLaneName"));
    m_name->setAttribute(Qt::WA_TransparentForMouseEvents, false); // for the folder's full path
    names->addWidget(m_name, 1);
    m_first = new TextLabel(QStringLiteral("First"), AppText::labelStrong, &AppPalette::accent);
    Tooltip::attach(m_first, QStringLiteral("Read from the source straight into here; the others copy from it."));
    m_first->hide();
    names->addWidget(m_first);
    row->addWidget(nameBox, 0, Qt::AlignVCenter);

    auto *figures = new QVBoxLayout;
    figures->setSpacing(4);
    m_bar = new LaneBar;
    m_bar->setFixedHeight(4);
    m_bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    figures->addWidget(m_bar);
    // The line's labels let the pointer through; the box under them takes the hover.
    m_lineBox = new QWidget;
    m_lineBox->setObjectName(QStringLiteral("ingestLaneLineBox"));
    auto *line = new QHBoxLayout(m_lineBox);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    m_line = new TextLabel(QString(), AppText::mono.withSize(AppText::small.size), &AppPalette::faint);
    m_line->setObjectName(QStringLiteral("ingestLaneLine"));
    line->addWidget(m_line);
    // The failed count stays whole when the line is cut at a narrow width.
    m_failed = new TextLabel(QString(), AppText::mono.withSize(AppText::small.size), &AppPalette::danger);
    m_failed->setObjectName(QStringLiteral("ingestLaneFailed"));
    m_failed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_failed->hide();
    line->addWidget(m_failed);
    line->addStretch(1);
    // The failures' tooltip is built when the pointer rests on the line, not per snapshot.
    m_lineBox->installEventFilter(this);
    figures->addWidget(m_lineBox);
    row->addLayout(figures, 1);

    auto *slot = new QWidget;
    // The slot keeps its width while the button is hidden, so the bar does not change length when
    // a retry becomes possible.
    slot->setFixedWidth(36);
    auto *slotBox = new QHBoxLayout(slot);
    slotBox->setContentsMargins(0, 0, 0, 0);
    m_retry = new IconButton(AppIcons::arrowClockwise, QStringLiteral("Try the failed files again, to this destination only"),
                             [this] {
                                 // The id is read from m_view at the time of the click, so a
                                 // reused row retries the lane it shows now.
                                 if (m_onRetry)
                                     m_onRetry(m_view.id);
                             }, 16, 30);
    m_retry->hide();
    slotBox->addWidget(m_retry);
    row->addWidget(slot, 0, Qt::AlignVCenter);
}

void IngestLaneRow::setView(const IngestLaneView &view) {
    // Kept whole, because the retry button and the hover handler read the id and the tooltip from
    // it later.
    m_view = view;
    m_name->setText(view.name);
    // A tip whose text is unchanged is left in place. Otherwise the old one goes, and deleting
    // null is fine when there was none; an empty nameTip attaches nothing in its stead.
    if (Tooltip *tip = m_name->findChild<Tooltip *>(QString(), Qt::FindDirectChildrenOnly);
        !tip || tip->text() != view.nameTip) {
        delete tip;
        if (!view.nameTip.isEmpty())
            Tooltip::attach(m_name, view.nameTip);
    }
    m_first->setVisible(view.landing);
    m_bar->fraction = view.fraction;
    m_bar->danger = view.danger;
    // The bar has no setters, so its repaint is asked for here after both fields are set.
    m_bar->update();
    QString head = view.line, tail;
    const QString sep = QStringLiteral(" \u00B7 ");
    // Splits off a closing failure count: "340 files · 3 failed" becomes "340 files" and " · 3
    // failed". The separator goes with the tail, so the two labels still read as one line. A line
    // without a separator, such as "3 failed", stays whole in the first label. This rests on the
    // exact ending " failed", so rewording it where the line is made means changing it here too.
    if (view.line.endsWith(QStringLiteral(" failed")))
        if (const qsizetype at = view.line.lastIndexOf(sep); at > 0) {
            head = view.line.left(at);
            tail = view.line.mid(at);
        }
    m_line->setText(head);
    m_line->setRole(view.danger ? &AppPalette::danger : &AppPalette::faint);
    m_failed->setText(tail);
    m_failed->setVisible(!tail.isEmpty());
    m_retry->setVisible(view.retry);
}

QString IngestLaneRow::lineText() const { return m_view.line; }

double IngestLaneRow::fraction() const { return m_bar->fraction; }

bool IngestLaneRow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_lineBox && event->type() == QEvent::Enter && !m_view.tooltip.isEmpty()) {
        Tooltip *tip = m_lineBox->findChild<Tooltip *>(QString(), Qt::FindDirectChildrenOnly);
        // The tip is kept as long as its text still matches, so entering the line again builds
        // nothing new.
        if (!tip || tip->text() != m_view.tooltip) {
            delete tip;
            tip = Tooltip::attach(m_lineBox, m_view.tooltip);
        }
        // Shown by hand, since a tip attached during this very Enter cannot count on receiving it.
        tip->showNow();
    } else if (watched == m_lineBox && event->type() == QEvent::Leave) {
        if (Tooltip *tip = m_lineBox->findChild<Tooltip *>(QString(), Qt::FindDirectChildrenOnly))
            tip->hideNow();
    }
    return PaintedView::eventFilter(watched, event);
}

// ---- IngestResumeBanner ----

IngestResumeBanner::IngestResumeBanner(ProviderContainer &container, QWidget *parent)
    : PaintedView(parent), m_container(container) {
    setObjectName(QStringLiteral("ingestResumeBanner"));
    m_unfinished = m_container.watch(unfinishedIngestsProvider);
    m_sources = m_container.watch(explorerSourcesProvider);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 12, 10);
    row->setSpacing(12);
    row->addWidget(new IconView(AppIcons::pauseFill, 20, &AppPalette::warning), 0, Qt::AlignVCenter);
    m_text = new TextLabel(QString(), AppText::body);
    // Two lines leave room for a longer sentence before it is cut.
    m_text->setMaxLines(2);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    m_discard = new QPushButton(QStringLiteral("Discard"));
    m_discard->setProperty("variant", QStringLiteral("text"));
    connect(m_discard, &QPushButton::clicked, this, [this] {
        // Checked at the click, because sync() may have emptied the view since the button was last
        // shown.
        if (m_view)
            launch(m_container.read(ingestProvider).discard(m_view->jobId), kIngestPanelTag);
    });
    row->addWidget(m_discard, 0, Qt::AlignVCenter);
    m_resume = new QPushButton(QStringLiteral("Resume"));
    connect(m_resume, &QPushButton::clicked, this, [this] {
        if (m_view)
            launch(m_container.read(ingestProvider).resume(m_view->jobId), kIngestPanelTag);
    });
    row->addWidget(m_resume, 0, Qt::AlignVCenter);
    connect(m_unfinished.get(), &ProviderBase::changed, this, &IngestResumeBanner::sync);
    connect(m_sources.get(), &ProviderBase::changed, this, &IngestResumeBanner::sync);
    sync();
}

QString IngestResumeBanner::text() const { return m_view ? m_view->text : QString(); }

// The view is cleared first, so a list that is loading or has no value leaves it empty. That hides
// the banner and turns both buttons into no-ops, even if a value from before the reload is still
// there.
void IngestResumeBanner::sync() {
    const AsyncValue<QList<ingest::IngestJobRecord>> &jobs = m_unfinished->state();
    m_view.reset();
    if (!jobs.loading && jobs.value)
        m_view = resumeBannerView(*jobs.value, m_sources->state());
    if (m_view)
        m_text->setText(m_view->text);
    // Only the banner's own opinion: IngestPanel::sync runs after it and hides the banner again
    // while a run is on show.
    setVisible(m_view.has_value());
}

void IngestResumeBanner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), argb(colors().sidebar));
    p.fillRect(QRectF(0, 0, width(), 1), argb(colors().divider));
}

// ---- IngestPanel ----

IngestPanel::IngestPanel(ProviderContainer &container, std::function<void(const QString &)> onEject, QWidget *parent)
    : PaintedView(parent), m_container(container), m_onEject(std::move(onEject)) {
    setObjectName(QStringLiteral("ingestPanel"));
    m_ingest = m_container.watch(ingestProvider);
    m_sources = m_container.watch(explorerSourcesProvider);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    m_strip = new QWidget;
    auto *strip = new QVBoxLayout(m_strip);
    strip->setContentsMargins(0, 10, 0, 10);
    strip->setSpacing(6);
    auto *head = new QHBoxLayout;
    head->setContentsMargins(16, 0, 12, 0);
    head->setSpacing(12);
    m_icon = new IconView(AppIcons::download, 20, &AppPalette::accent);
    head->addWidget(m_icon, 0, Qt::AlignVCenter);
    m_headline = new TextLabel(QString(), AppText::rowTitle);
    m_headline->setObjectName(QStringLiteral("ingestHeadline"));
    head->addWidget(m_headline, 1, Qt::AlignVCenter);
    m_buttonsBox = new QWidget;
    auto *buttons = new QHBoxLayout(m_buttonsBox);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    head->addWidget(m_buttonsBox, 0, Qt::AlignVCenter);
    strip->addLayout(head);
    m_lanesBox = new QVBoxLayout;
    m_lanesBox->setSpacing(4);
    strip->addLayout(m_lanesBox);
    col->addWidget(m_strip);
    // Made before the connections below. Qt calls slots in the order they were connected, so the
    // banner's sync, connected in its constructor, runs first and the panel has the last word on
    // visibility.
    m_banner = new IngestResumeBanner(m_container);
    col->addWidget(m_banner);

    connect(m_ingest.get(), &ProviderBase::changed, this, &IngestPanel::sync);
    connect(m_sources.get(), &ProviderBase::changed, this, &IngestPanel::sync);
    // After the banner's own update, which does not know whether a run is shown.
    connect(&m_container.read(unfinishedIngestsProvider), &ProviderBase::changed, this, &IngestPanel::sync);
    // The signals report later changes only, so the state that already exists is taken over here.
    sync();
}

// isHidden reads the strip's own flag. isVisible would also be false while the panel or its window
// is not shown, and would give the wrong answer then.
bool IngestPanel::stripShown() const { return !m_strip->isHidden(); }

QString IngestPanel::headline() const { return m_headline->text(); }

// m_buttons and m_buttonSpecs run in parallel: index i means the same button in both. A kind that
// is not on the strip gives null.
QWidget *IngestPanel::button(IngestPanelButton::Kind kind) const {
    for (int i = 0; i < m_buttonSpecs.size(); ++i)
        if (m_buttonSpecs[i].kind == kind)
            return m_buttons.value(i);
    return nullptr;
}

// Read from the layout and not from m_lanes, because the hash has no order and the layout holds
// the rows as displayed.
QList<IngestLaneRow *> IngestPanel::laneRows() const {
    QList<IngestLaneRow *> rows;
    for (int i = 0; i < m_lanesBox->count(); ++i)
        if (auto *r = qobject_cast<IngestLaneRow *>(m_lanesBox->itemAt(i)->widget()))
            rows << r;
    return rows;
}

QWidget *IngestPanel::makeButton(const IngestPanelButton &spec) {
    using Kind = IngestPanelButton::Kind;
    // The kind is copied into the handler. spec refers to an entry of the view, which the next
    // sync replaces while the button may live on.
    const auto pressIt = [this, kind = spec.kind] { press(kind); };
    if (spec.iconOnly) {
        const KitIcon icon = spec.kind == Kind::eject ? KitIcon(AppIcons::eject) : KitIcon(AppIcons::close);
        auto *b = new IconButton(icon, spec.text, pressIt, spec.kind == Kind::dismiss ? 14 : 18, 32);
        b->setEnabled(spec.enabled);
        return b;
    }
    auto *b = new QPushButton(spec.text);
    b->setProperty("variant", spec.kind == Kind::stop ? QStringLiteral("outlined") : QStringLiteral("text"));
    if (spec.kind == Kind::eject)
        setButtonIcon(b, AppIcons::eject, &AppPalette::accent);
    b->setEnabled(spec.enabled);
    connect(b, &QPushButton::clicked, this, pressIt);
    return b;
}

// Carries out a button's action with the ids of the last synced view. An id that is missing there
// makes the press do nothing, so a click that arrives late has no effect on a run that is gone.
void IngestPanel::press(IngestPanelButton::Kind kind) {
    using Kind = IngestPanelButton::Kind;
    IngestController &controller = *m_ingest.get();
    switch (kind) {
    case Kind::eject:
        if (m_view.ejectSourceId && m_onEject)
            m_onEject(*m_view.ejectSourceId);
        return;
    case Kind::report:
        if (m_view.jobId) {
            // The tab's own hooks when the panel sits in one; the program's otherwise.
            for (QWidget *w = parentWidget(); w; w = w->parentWidget())
                if (auto *tab = qobject_cast<DevicesTab *>(w)) {
                    tab->openReport(*m_view.jobId);
                    return;
                }
            // Reached when no DevicesTab is among the parents. Without a navigator, a report
            // factory or a page from it, the press ends here with nothing opened.
            Navigator *navigator = rootNavigator(this);
            const auto &report = devicesSlot().report;
            if (navigator && report)
                if (QWidget *page = report(*m_view.jobId)) {
                    // The task would deliver the page's result when it closes. Nothing here needs
                    // that result, so it is not awaited.
                    QCoro::Task<std::optional<QVariant>> pushed = navigator->push(page, QStringLiteral("Ingest report"));
                    Q_UNUSED(pushed);
                }
        }
        return;
    case Kind::stop:
        controller.cancel();
        return;
    case Kind::resume:
    // Both buttons resume the job as a whole. The retry in a lane row differs by passing its lane
    // id as well.
    case Kind::retryFailed:
        if (m_view.jobId)
            launch(controller.resume(*m_view.jobId), kIngestPanelTag);
        return;
    case Kind::dismiss:
        controller.dismiss();
        return;
    }
}

// Brings the whole panel in line with the current state; it may be called at any time and any
// number of times. Visibility comes first, then the view is computed, then headline, buttons and
// lanes are matched to it.
void IngestPanel::sync() {
    const std::optional<IngestState> &state = m_ingest->state();
    // The width of the window, not of the panel, is what panelView gets to choose its layout by.
    // The panel's own width stands in when there is no window.
    const int width = window() ? window()->width() : this->width();
    // Remembered for resizeEvent, which compares the next width with it.
    m_lastWidth = width;
    m_strip->setVisible(state.has_value());
    // A run always takes the place of the banner, which comes back only when the run is gone and
    // its own shown() agrees.
    m_banner->setVisible(!state && m_banner->shown());
    if (!state) {
        // Drops the ids, so no press can act on the finished run. The old buttons and rows stay in
        // the hidden strip, and m_buttonSpecs and m_lanes go on describing them, so the next run
        // can reuse them.
        m_view = {};
        return;
    }
    m_view = panelView(*state, m_sources->state(), width);

    m_icon->setIcon(statusIcon(m_view.icon));
    m_icon->setRole(toneRole(m_view.tone));
    m_headline->setText(m_view.headline);

    // Three cases: equal specs touch nothing, specs that differ only in enabled flip that flag,
    // and any other difference replaces all buttons. A Stop button that merely becomes disabled is
    // thus the same widget as before.
    if (m_view.buttons != m_buttonSpecs) {
        bool sameKinds = m_view.buttons.size() == m_buttonSpecs.size();
        for (int i = 0; sameKinds && i < m_view.buttons.size(); ++i)
            sameKinds = m_view.buttons[i].kind == m_buttonSpecs[i].kind &&
                        m_view.buttons[i].iconOnly == m_buttonSpecs[i].iconOnly &&
                        m_view.buttons[i].text == m_buttonSpecs[i].text;
        // Keeping the widgets keeps their focus and pressed state, which a rebuild would lose in
        // the middle of a click.
        if (sameKinds) {
            for (int i = 0; i < m_buttons.size(); ++i)
                m_buttons[i]->setEnabled(m_view.buttons[i].enabled);
        } else {
            for (QWidget *b : m_buttons) {
                b->hide();
                b->deleteLater(); // one of them may be the button pressed just now
            }
            m_buttons.clear();
            for (const IngestPanelButton &spec : m_view.buttons) {
                QWidget *b = makeButton(spec);
                m_buttonsBox->layout()->addWidget(b);
                m_buttons << b;
            }
        }
        // Stored last, as the comparison above needs the specs the present buttons were made from.
        m_buttonSpecs = m_view.buttons;
    }

    // Lane rows are kept by id and updated in place.
    QHash<QString, IngestLaneRow *> old = m_lanes;
    // The copy in old is taken before this clear. Rows still wanted are moved back out of it, so
    // whatever remains there at the end belongs to lanes that have gone.
    m_lanes.clear();
    // Deletes the layout items only. A layout item does not own its widget, so the rows live on
    // and are added again in the order of the new view.
    while (m_lanesBox->count() > 0)
        delete m_lanesBox->takeAt(0);
    for (const IngestLaneView &lane : m_view.lanes) {
        // Going from lanes A and B to B and C, B is taken over with its widgets, C gets a new row,
        // and A is left in old for the loop below.
        IngestLaneRow *row = old.take(lane.id);
        if (!row)
            row = new IngestLaneRow([this](const QString &laneId) {
                // The job id is looked up at the click, so a row kept across runs resumes the job
                // shown then. Passing the lane id limits the retry to this destination.
                if (m_view.jobId)
                    launch(m_ingest->resume(*m_view.jobId, laneId), kIngestPanelTag);
            });
        row->setView(lane);
        m_lanesBox->addWidget(row);
        m_lanes.insert(lane.id, row);
    }
    for (IngestLaneRow *row : old) {
        // The row has left the layout but is still a child of the strip, so it would stay on
        // screen until the deferred delete. Deleting is put off because the row's own retry button
        // may be what led here.
        row->hide();
        row->deleteLater();
    }
}

void IngestPanel::resizeEvent(QResizeEvent *) {
    const int width = window() ? window()->width() : this->width();
    // Syncs only when the width crosses the limit, in either direction; a width equal to it counts
    // as wide. Dragging the window's edge within one side rebuilds nothing.
    if ((width >= kIngestPanelWideWidth) != (m_lastWidth >= kIngestPanelWideWidth))
        sync();
}

void IngestPanel::paintEvent(QPaintEvent *) {
    // With no strip there is nothing of the panel's own to paint: the banner fills its ground and
    // draws its top line itself.
    if (!stripShown())
        return;
    QPainter p(this);
    p.fillRect(rect(), argb(colors().sidebar));
    p.fillRect(QRectF(0, 0, width(), 1), argb(colors().divider));
}

} // namespace mv
