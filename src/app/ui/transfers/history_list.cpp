/*
 * Draws the list of past runs and picks which of four pages stands in front of the user. The
 * provider's changed signal leads to rebuild(), which reads the state and selects the spinner, the
 * error, the introduction or the rows. Rows go into the model, and the delegate paints each one
 * straight from there without a widget of its own. Pulling the list invalidates the provider,
 * which brings control back to rebuild().
 */
#include "app/ui/transfers/history_list.h"

#include "app/ui/transfers/nothing_yet.h"
#include "app/ui/widgets/headed_list.h"
#include "app/ui/widgets/kit.h"
#include "app/ui/widgets/painted_icons.h"
#include "app/ui/widgets/painted_list.h"
#include "app/ui/widgets/pull_to_refresh.h"
#include "app/ui/widgets/spinner.h"

#include <QListView>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mv {
namespace {

constexpr char16_t kBolt = 0xea0b, kCheck = 0xe5ca, kPriority = 0xe645, kHistoryError = 0xe000;
constexpr int kHistoryPadX = 20, kHistoryTile = 38;

TextStyle statusStyle() { return AppText::mono.withSize(10.5); }
TextStyle timeStyle() { return AppText::mono.withSize(10); }

} // namespace

HistoryRowDelegate::HistoryRowDelegate(QWidget *view, HistoryRunsModel *model)
    : QStyledItemDelegate(view), m_view(view), m_model(model)
{
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return {option.rect.width(), kHeight};
}

// An automatic run keeps its bolt even when files failed; tileTint() is then the only part of the
// tile that tells of the failure.
IconGlyph HistoryRowDelegate::tileGlyph(const HistoryRun &run)
{
    if (run.automatic)
        return kBolt;
    return run.failed == 0 ? kCheck : kPriority;
}

Argb HistoryRowDelegate::tileTint(const AppPalette &c, const HistoryRun &run)
{
    return run.failed == 0 ? c.accent : c.danger;
}

void HistoryRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A row outside the model is not painted, so run() below is only asked for rows that exist.
    if (index.row() < 0 || index.row() >= m_model->rowCount())
        return;
    const HistoryRun &run = m_model->run(index.row());
    const AppPalette &c = AppColors::of(m_view);
    const QRectF r = option.rect;
    p->save();
    paintIconTile(*p, QRectF(r.left() + kHistoryPadX, r.top() + (r.height() - kHistoryTile) / 2, kHistoryTile, kHistoryTile), tileGlyph(run),
                  tileTint(c, run), c);

    // Trailing: the start, and under it the length.
    const QString start = run.startText();
    const std::optional<QString> length = run.durationText();
    const double lh = lineHeight(timeStyle());
    // Both lines share the width of the wider one and are aligned right, so their ends meet at the
    // same edge.
    const double trailW = std::max(measureText(start, timeStyle()).width(),
                                   length ? measureText(*length, timeStyle()).width() : 0.0);
    const double right = r.right() + 1 - kHistoryPadX;
    // The block is centred in the row with or without a length. With a line height of 14 in a row
    // of 66, two lines and their gap take 30 and start 18 below the top; a single line starts 26
    // below it.
    const double trailTop = r.top() + (r.height() - (length ? 2 * lh + 2 : lh)) / 2;
    drawText(*p, QRectF(right - trailW, trailTop, trailW, lh), start, timeStyle(), argb(c.muted), 1, Qt::AlignRight);
    if (length)
        drawText(*p, QRectF(right - trailW, trailTop + lh + 2, trailW, lh), *length, timeStyle(), argb(c.faint), 1,
                 Qt::AlignRight);

    // The text column begins 72 px from the row's left edge: 20 padding, 38 tile, 14 gap. It ends
    // 12 px before the trailing block, but never gets narrower than 10, so a long time on a narrow
    // window still leaves a valid rectangle.
    const double x = r.left() + kHistoryPadX + kHistoryTile + 14;
    const double w = std::max(10.0, right - trailW - 12 - x);
    const double titleH = lineHeight(AppText::rowTitle), statusH = lineHeight(statusStyle());
    const double top = r.top() + (r.height() - (titleH + 4 + statusH)) / 2;
    drawText(*p, QRectF(x, top, w, titleH), run.targetName, AppText::rowTitle, argb(c.text));

    // The status line: parts in their colours, "·" between them.
    const QStringList parts = run.statusParts();
    // Runs parallel to statusParts() and is indexed with the same i below, so both must add their
    // parts under the same conditions and in the same order. With nothing skipped and 2 failed the
    // colours are accent, danger, faint, for three parts.
    QList<QColor> colours{argb(c.accent)};
    if (run.skipped > 0)
        colours << argb(c.faint);
    if (run.failed > 0)
        colours << argb(c.danger);
    colours << argb(c.faint);
    const TextStyle dot = statusStyle().withSize(11);
    double px = x;
    const double sy = top + titleH + 4;
    // Stops at the first part that would begin beyond the column, so a narrow row drops parts from
    // the end.
    for (int i = 0; i < parts.size() && px < x + w; ++i) {
        if (i > 0) {
            px += 5;
            const double dw = measureText(QStringLiteral("\u00B7"), dot).width();
            drawText(*p, QRectF(px, sy, dw, statusH), QStringLiteral("\u00B7"), dot, argb(c.faint));
            px += dw + 5;
        }
        // The part that reaches the edge is cut to the room left. That can fall below zero once
        // the dot before it has been placed, hence the minimum of 1 when drawing.
        const double pw = std::min(measureText(parts[i], statusStyle()).width(), x + w - px);
        drawText(*p, QRectF(px, sy, std::max(1.0, pw), statusH), parts[i], statusStyle(), colours[i]);
        px += pw;
    }
    p->fillRect(QRectF(r.left() + kHistoryPadX, r.bottom(), r.width() - 2 * kHistoryPadX, 1), argb(c.divider));
    p->restore();
}

HistoryList::HistoryList(ProviderContainer &container, std::function<void(ShellTab)> goToTab, QWidget *parent)
    : PaintedView(parent), m_container(container), m_goToTab(std::move(goToTab)), m_stack(new QStackedWidget),
      m_spinner(new Spinner(18, 2)), m_rows(new QWidget), m_count(new MonoLabel(QString())),
      m_model(new HistoryRunsModel(this)), m_list(new HeadedList), m_errorHolder(new QWidget)
{
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(m_stack);

    auto *loading = new QWidget;
    auto *lc = new QVBoxLayout(loading);
    lc->addStretch(1);
    lc->addWidget(m_spinner, 0, Qt::AlignHCenter);
    lc->addStretch(1);
    // Has to be the first page added: rebuild() selects it by index 0, while the other pages are
    // selected by widget.
    m_stack->addWidget(loading);

    new QVBoxLayout(m_errorHolder);
    m_errorHolder->layout()->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_errorHolder);

    auto *rows = new QVBoxLayout(m_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    preparePaintedList(m_list, true);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new HistoryRowDelegate(m_list, m_model));
    // The header scrolls with the runs.
    m_list->setHeader(new SectionHeader(QStringLiteral("History"), {}, m_count));
    rows->addWidget(m_list, 1);
    // The callback reads m_history when the user pulls, not here, so the watch may be set up
    // further down.
    m_pull = new PullToRefresh(m_list, [this] { m_history->invalidate(); });
    m_stack->addWidget(m_rows);

    // Watched last, since rebuild() uses the pull, the model and the pages made above. The direct
    // call at the end takes up the state the provider has now; the signal only tells of later
    // changes.
    m_history = m_container.watch(historyProvider);
    connect(m_history.get(), &ProviderBase::changed, this, &HistoryList::rebuild);
    rebuild();
}

HistoryList::~HistoryList() = default;

QString HistoryList::countText() const { return m_count->text(); }

// Brings the page in line with the provider's state. The order of the checks matters: loading
// comes first, then the error, and only then is the value read.
void HistoryList::rebuild()
{
    const AsyncValue<QList<sql::Row>> &state = m_history->state();
    // A read that the user did not start by pulling replaces the page with the spinner. During a
    // pull the page and m_body stay as they are, so the list does not vanish under the finger.
    if (state.loading && !m_pull->refreshing()) {
        m_body = Body::loading;
        m_stack->setCurrentIndex(0);
        return;
    }
    if (state.loading)
        return; // the pull's spinner shows until the read ends
    // Reached only when the read has ended, with a value or an error, so the pull's spinner goes
    // in both cases.
    m_pull->setRefreshing(false);
    if (state.hasError()) {
        m_body = Body::error;
        m_errorText = *state.error;
        // Each failure gets a new widget with its own message. The old one is deleted first, which
        // also takes it out of the holder's layout; on the first failure the pointer is null and
        // the delete does nothing.
        delete m_errorState;
        m_errorState = new EmptyState(kHistoryError, QStringLiteral("Could not read history"), m_errorText, nullptr,
                                      QStringLiteral("History unavailable"));
        m_errorHolder->layout()->addWidget(m_errorState);
        m_stack->setCurrentWidget(m_errorHolder);
        return;
    }
    // A state without a value counts as no rows and leads to the introduction. The model is set
    // before that check, so it is emptied too and keeps no runs from an earlier read.
    const QList<sql::Row> rows = state.value.value_or(QList<sql::Row>());
    m_model->setRows(rows);
    if (rows.isEmpty()) {
        m_body = Body::empty;
        // Made the first time it is needed, then kept in the stack and shown again.
        if (!m_intro) {
            m_intro = new NothingYet(m_goToTab);
            m_stack->addWidget(m_intro);
        }
        m_stack->setCurrentWidget(m_intro);
        return;
    }
    m_body = Body::rows;
    m_count->setText(runsText(rows.size()));
    m_stack->setCurrentWidget(m_rows);
}

} // namespace mv
