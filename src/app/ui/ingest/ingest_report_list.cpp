/*
 * Sizes and paints the rows of the ingest report and answers hovering over the marks in its file
 * rows. The delegate asks IngestReportRows what kind a row is and switches on that; the row's own
 * index then counts within the report's failures or files, not within the model. Rows that carry a
 * widget take their height from it, so the widgets have to be set before the list is laid out.
 * Painting and hit testing both go through markRect and walk names() in the same order, which is
 * what ties a tooltip to the mark under the pointer.
 */
#include "app/ui/ingest/ingest_report_list.h"

#include "app/state/ingest/ingest_report_view.h"
#include "app/ui/ingest/ingest_report_icons.h"
#include "app/ui/widgets/icon_button.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QListView>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>

namespace mv {

using ingest::Outcome;
using Kind = IngestReportRows::Kind;

namespace {

TextStyle reportTitleStyle() { return AppText::rowTitle.withSize(13.5); }
TextStyle subtitleStyle() { return AppText::small.withSize(11.5); }
TextStyle pathStyle() { return AppText::body.withSize(12.5); }
TextStyle detailStyle() { return AppText::mono.withSize(10); }
constexpr double kReportIcon = 20, kReportIconGap = 14;

} // namespace

// Verified and identical share the success mark, while a match by size alone gets a warning
// instead. Pending leaves the switch and takes the clock at the end, as would a value outside the
// enum.
OutcomeMark outcomeMark(Outcome outcome) {
    switch (outcome) {
    case Outcome::verified:
    case Outcome::identical: return {AppIcons::checkCircleFill, &AppPalette::success};
    case Outcome::verifiedSize: return {AppIcons::rulers, &AppPalette::warning};
    case Outcome::copied:
    case Outcome::skipped: return {AppIcons::circle, &AppPalette::faint};
    case Outcome::failed: return {AppIcons::xCircleFill, &AppPalette::danger};
    case Outcome::pending: break;
    }
    return {AppIcons::clock, &AppPalette::faint};
}

// ---- ReportLine ----

ReportLine::ReportLine(KitIcon icon, ColorRole iconRole, const QString &title, const QString &subtitle,
                       std::optional<ColorRole> subtitleRole, IconButton *trailing, QWidget *parent)
    : PaintedView(parent), m_title(title), m_subtitle(subtitle), m_trailing(trailing) {
    // Widgets added to this layout become children of the line, so the line owns them, a trailing
    // button included.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(ReportRowDelegate::kPadX, 10, ReportRowDelegate::kPadX - 6, 10);
    row->setSpacing(0);
    auto *iconView = new IconView(icon, kReportIcon, iconRole);
    row->addWidget(iconView, 0, Qt::AlignTop);
    row->addSpacing(int(kReportIconGap));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *t = new TextLabel(title, reportTitleStyle(), &AppPalette::text);
    texts->addWidget(t);
    auto *s = new TextLabel(subtitle, subtitleStyle(), subtitleRole.value_or(&AppPalette::faint));
    s->setMaxLines(2);
    texts->addWidget(s);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    if (trailing) {
        row->addSpacing(8);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
}

// ---- ReportRowDelegate ----

ReportRowDelegate::ReportRowDelegate(QListView *view, IngestReportRows *rows)
    : QStyledItemDelegate(view), m_view(view), m_rows(rows) {}

// The kind alone decides the height of a painted row, so laying out a very long file list measures
// no text.
QSize ReportRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const int w = option.rect.width();
    switch (m_rows->row(index.row()).kind) {
    case Kind::failuresHeader:
    case Kind::destinationsHeader:
    case Kind::filesHeader:
    case Kind::destination:
        // Widgets stand on these rows: as tall as they ask.
        if (QWidget *widget = m_view->indexWidget(index)) {
            // A widget whose text wraps grows taller as the list narrows, so it is asked for its
            // height at the viewport's width; others give their size hint. Until a widget is set,
            // the row counts as 62 high.
            const int width = m_view->viewport()->width();
            const int h = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
            return {w, h};
        }
        return {w, kLineHeight};
    case Kind::failure: return {w, kLineHeight};
    case Kind::file: return {w, kFileHeight};
    case Kind::noFiles: return {w, kNoFilesHeight};
    case Kind::end: return {w, kEndHeight};
    }
    return {w, kEndHeight};
}

// Rows that hold a widget, and the end row, fall to the default and get nothing painted under
// them.
void ReportRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const IngestReportRows::Row row = m_rows->row(index.row());
    const QRectF r = option.rect;
    p->save();
    switch (row.kind) {
    case Kind::failure: paintFailure(p, r, row.index); break;
    case Kind::file: paintFile(p, r, row.index); break;
    case Kind::noFiles: {
        const AppPalette &c = AppColors::of(m_view);
        const double lh = lineHeight(AppText::body);
        drawText(*p, QRectF(r.left() + kPadX, r.top() + (r.height() - lh) / 2, r.width() - 2 * kPadX, lh),
                 reportview::kAllVerified, AppText::body, argb(c.faint));
        break;
    }
    default: break;
    }
    p->restore();
}

void ReportRowDelegate::paintFailure(QPainter *p, const QRectF &r, int index) const {
    const ingest::IngestReport *report = m_rows->report();
    const ingest::ReportFailure &f = report->failures().at(index);
    const AppPalette &c = AppColors::of(m_view);
    const QRectF icon(r.left() + kPadX, r.top() + 10, kReportIcon, kReportIcon);
    paintKitIcon(*p, icon, AppIcons::errorFill, kReportIcon, argb(c.danger));
    // The text starts 20 + 20 + 14 = 54 px from the row's left edge: padding, icon and gap.
    const double x = icon.right() + kReportIconGap;
    const double w = std::max(10.0, r.right() - kPadX - x);
    const double th = lineHeight(reportTitleStyle());
    drawText(*p, QRectF(x, r.top() + 10, w, th), f.file, reportTitleStyle(), argb(c.text));
    drawText(*p, QRectF(x, r.top() + 10 + th + 3, w, 2 * lineHeight(subtitleStyle())),
             f.destination + QStringLiteral(" \u00b7 ") + f.why, subtitleStyle(), argb(c.danger), 2);
}

// Marks are laid out from the right edge, so the last column ends at the padding however many
// there are. With three destinations and a row 600 wide starting at 0, right is 580; column 0
// starts at 580 - 3 * 22 + 6 = 520 and column 2 at 564, ending at 580. Without a report the column
// count is 0.
QRect ReportRowDelegate::markRect(const QRect &row, int column) const {
    const int columns = m_rows->report() ? int(m_rows->report()->names().size()) : 0;
    const int right = row.right() + 1 - kPadX;
    const int x = right - (columns - column) * (kMark + kMarkGap) + kMarkGap;
    return {x, row.top() + (row.height() - kMark) / 2, kMark, kMark};
}

void ReportRowDelegate::paintFile(QPainter *p, const QRectF &r, int fileIndex) const {
    const ingest::IngestReport *report = m_rows->report();
    const AppPalette &c = AppColors::of(m_view);
    const auto &names = report->names();
    const QRect marks0 = markRect(r.toRect(), 0);
    const double x = r.left() + kPadX;
    // The path stops 12 px before the first mark, or at the padding when there are no
    // destinations. The floor of 10 keeps the width positive in a very narrow list.
    const double w = std::max(10.0, (names.isEmpty() ? r.right() - kPadX : marks0.left() - 12) - x);
    const double ph = lineHeight(pathStyle()), dh = lineHeight(detailStyle());
    // The two lines are centred as a block even if the detail turns out empty, so paths sit at the
    // same height in every file row.
    const double top = r.top() + (r.height() - ph - 3 - dh) / 2;
    drawText(*p, QRectF(x, top, w, ph), report->saved().files.at(fileIndex).path, pathStyle(), argb(c.text));
    const QString detail = reportview::fileDetail(*report, fileIndex);
    if (!detail.isEmpty())
        drawText(*p, QRectF(x, top + ph + 3, w, dh), detail, detailStyle(), argb(c.faint));
    for (int i = 0; i < names.size(); ++i) {
        const OutcomeMark mark = outcomeMark(report->outcome(fileIndex, names[i].first));
        paintAppIcon(*p, markRect(r.toRect(), i), mark.icon, kMark, argb(c.*mark.role));
    }
    p->fillRect(QRectF(x, r.bottom(), r.width() - 2 * kPadX, 1), argb(c.divider));
}

QString ReportRowDelegate::tooltipAt(const QModelIndex &index, const QPoint &pos) const {
    const IngestReportRows::Row row = m_rows->row(index.row());
    if (row.kind != Kind::file)
        return {};
    const QRect rect = m_view->visualRect(index);
    const auto &names = m_rows->report()->names();
    // Growing a mark by 3 px on each side splits the 6 px gap evenly: neighbouring hit areas touch
    // but don't overlap, so the pointer meets at most one mark.
    for (int i = 0; i < names.size(); ++i)
        if (markRect(rect, i).adjusted(-3, -3, 3, 3).contains(pos))
            return reportview::markTooltip(*m_rows->report(), row.index, names[i].first);
    return {};
}

bool ReportRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                  const QModelIndex &index) {
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString tip = tooltipAt(index, event->pos());
    // Off the marks, a tip still showing for the mark just left is taken down.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    // Plain text: paths and errors come from outside.
    QToolTip::showText(event->globalPos(), tip.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")),
                       view);
    return true;
}

} // namespace mv
