#pragma once

// The rows of the ingest report page under its header: section headers and the
// destinations' lines are widgets set on their rows (a few, with buttons), the
// failures and the files are painted (there may be tens of thousands).

#include "app/services/ingest/ingest_report.h"
#include "app/ui/widgets/kit.h"

#include <QStyledItemDelegate>

#include <optional>

class QListView;

namespace mv {

class IconButton;
class IngestReportRows;

// An outcome's mark: its icon and its palette colour.
struct OutcomeMark {
    AppIcon icon;
    ColorRole role;
};
OutcomeMark outcomeMark(ingest::Outcome outcome);

// Icon, a one-line title, a subtitle of up to two lines, and an optional button.
class ReportLine : public PaintedView {
    Q_OBJECT
public:
    ReportLine(KitIcon icon, ColorRole iconRole, const QString &title, const QString &subtitle,
               std::optional<ColorRole> subtitleRole, IconButton *trailing = nullptr, QWidget *parent = nullptr);
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }
    IconButton *trailing() const { return m_trailing; }

private:
    QString m_title, m_subtitle;
    IconButton *m_trailing;
};

class ReportRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kPadX = 20, kMark = 16, kMarkGap = 6;
    static constexpr int kLineHeight = 62, kFileHeight = 50, kNoFilesHeight = 56, kEndHeight = 40;

    ReportRowDelegate(QListView *view, IngestReportRows *rows);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
    // Where the mark of destination `column` (in the report's order) is in a file row.
    QRect markRect(const QRect &row, int column) const;
    // The tooltip of the mark at `pos` in a row, empty when none is there.
    QString tooltipAt(const QModelIndex &index, const QPoint &pos) const;

private:
    void paintFailure(QPainter *p, const QRectF &r, int index) const;
    void paintFile(QPainter *p, const QRectF &r, int fileIndex) const;
    QListView *m_view;
    IngestReportRows *m_rows;
};

} // namespace mv
