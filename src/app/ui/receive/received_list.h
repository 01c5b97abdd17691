#pragma once

#include <QListView>
#include <QStyledItemDelegate>

#include <functional>

class QMenu;

namespace mv {

class ReceivedListModel;
class ReceivedThumbnails;

// One received file per row: its picture (or a play or file icon), its path, its
// size and sender, and a menu button with Share and Delete. The rows are painted;
// the menu opens with a click on its button, a right click, or Enter, Space or the
// menu key on the keyboard's row.
class ReceivedList : public QListView {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(int row)> share;
        std::function<void(int row)> remove;
    };
    // What a row's square shows.
    enum class Tile { loading, picture, broken, video, file };

    static constexpr int kRowHeight = 70, kTile = 42, kPadX = 20, kMenu = 36;

    ReceivedList(ReceivedListModel *model, ReceivedThumbnails *thumbnails, Actions actions, QWidget *parent = nullptr);

    // Opens the row's menu at its button and answers it (its actions: "Share", "Delete").
    QMenu *openMenu(int row);
    QMenu *menu() const { return m_menu; }
    Tile tile(int row) const;
    // Where a row's parts are, in viewport coordinates.
    QRect tileRect(const QRect &row) const;
    QRect menuRect(const QRect &row) const;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;

private:
    ReceivedListModel *m_model;
    ReceivedThumbnails *m_thumbnails;
    Actions m_actions;
    QMenu *m_menu = nullptr;
};

class ReceivedRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ReceivedRowDelegate(ReceivedList *view, ReceivedListModel *model, ReceivedThumbnails *thumbnails);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The square's look now; asks for the picture when it is not known yet.
    ReceivedList::Tile tile(int row, QImage *picture = nullptr) const;

private:
    ReceivedList *m_view;
    ReceivedListModel *m_model;
    ReceivedThumbnails *m_thumbnails;
};

} // namespace mv
