#pragma once

#include "app/data/db/sql.h"
#include "app/state/common/app_providers.h"
#include "app/state/transfers/history_rows.h"
#include "app/ui/widgets/app_text.h"
#include "app/ui/widgets/painted.h"

#include <QStyledItemDelegate>

#include <functional>

class QListView;
class QStackedWidget;

namespace mv {

class EmptyState;
class HeadedList;
class MonoLabel;
class NothingYet;
class PullToRefresh;
class Spinner;

// Paints one finished run: a tinted tile, the destination, the counts and bytes, and
// when it started and how long it took.
class HistoryRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 66;
    HistoryRowDelegate(QWidget *view, HistoryRunsModel *model);
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The tile's glyph and tint for a run.
    static IconGlyph tileGlyph(const HistoryRun &run);
    static Argb tileTint(const AppPalette &palette, const HistoryRun &run);

private:
    QWidget *m_view;
    HistoryRunsModel *m_model;
};

// The finished runs, read from the history provider: a spinner while it reads, an
// error state when it cannot, the introduction when there is none, else the list
// (pull it, or press F5, to read it again).
class HistoryList : public PaintedView {
    Q_OBJECT
public:
    enum class Body { loading, error, empty, rows };

    HistoryList(ProviderContainer &container, std::function<void(ShellTab)> goToTab, QWidget *parent = nullptr);
    ~HistoryList() override;

    Body body() const { return m_body; }
    HistoryRunsModel *model() const { return m_model; }
    HeadedList *list() const { return m_list; }
    QString countText() const;
    EmptyState *errorState() const { return m_errorState; }
    QString errorText() const { return m_errorText; }
    NothingYet *introduction() const { return m_intro; }
    PullToRefresh *pull() const { return m_pull; }

private:
    void rebuild();

    ProviderContainer &m_container;
    std::function<void(ShellTab)> m_goToTab;
    Watch<FutureProvider<QList<sql::Row>>> m_history;
    Body m_body = Body::loading;
    QStackedWidget *m_stack;
    Spinner *m_spinner;
    QWidget *m_rows;
    MonoLabel *m_count;
    HistoryRunsModel *m_model;
    HeadedList *m_list;
    PullToRefresh *m_pull;
    QWidget *m_errorHolder;
    EmptyState *m_errorState = nullptr;
    QString m_errorText;
    NothingYet *m_intro = nullptr;
};

} // namespace mv
