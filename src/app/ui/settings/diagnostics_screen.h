#pragma once

#include "app/state/settings/log_list_model.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/painted.h"

#include <QStyledItemDelegate>

#include <QHash>

class QListView;
class QStackedWidget;

namespace mv {

class AppBar;
class MonoLabel;

// Paints one log entry: its time, a bar, the level's mark and the tag in the level's
// colour, and the message wrapped over as many lines as it needs. The mark tells the
// levels apart where a palette gives two of them near colours (info and warning are
// both amber in Darkroom). Heights are kept per entry (its
// sequence number) at the current width, so a refresh of a long log measures only the
// new entries, and those of entries the log let go are dropped now and then.
class LogRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kPadX = 20, kPadY = 10, kTimeWidth = 58, kBarWidth = 2, kBarHeight = 30, kGap = 10;
    // The level's mark before the tag, and its gap to the tag.
    static constexpr int kMark = 12, kMarkGap = 5;

    explicit LogRowDelegate(QListView *view);
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static Argb levelColor(const AppPalette &palette, LogLevel level);
    static IconGlyph levelGlyph(LogLevel level);
    static TextStyle timeStyle();
    static TextStyle tagStyle();
    static TextStyle messageStyle();

private:
    double messageHeight(const QModelIndex &index, int width) const;
    QListView *m_view;
    mutable QHash<qint64, double> m_heights;
    mutable int m_heightsWidth = -1;
    mutable qint64 m_newestSeq = 0;
};

// The in-memory log, newest first, followed live, with "Copy log" and "Clear" in its
// bar. A page pushed on the window's navigator; it draws its own bar.
class DiagnosticsScreen : public PaintedView {
    Q_OBJECT
public:
    explicit DiagnosticsScreen(QWidget *parent = nullptr);
    DiagnosticsScreen(Log &log, Clock &clock, QWidget *parent = nullptr);
    ~DiagnosticsScreen() override;

    static QString title() { return QStringLiteral("Diagnostics"); }

    AppBar *bar() const { return m_bar; }
    LogListModel *model() const { return m_model; }
    QListView *list() const { return m_list; }
    // Whether the empty label shows in place of the list.
    bool showsEmpty() const;
    MonoLabel *emptyLabel() const { return m_empty; }

    void copyLog();
    void clearLog();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void updateBody();

    LogListModel *m_model;
    AppBar *m_bar;
    QStackedWidget *m_body;
    MonoLabel *m_empty;
    QListView *m_list;
};

} // namespace mv
