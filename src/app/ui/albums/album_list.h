#pragma once

#include "app/state/albums/album_rows.h"
#include "app/ui/widgets/painted.h"

#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

namespace mv {

class LimitedAccessBanner;
class PullToRefresh;
class ThumbnailCache;
class ThumbnailRequest;

// Paints one album of the list: its cover (the first item, a rounded tile), its
// title, its count and a chevron, in the list's column.
class AlbumRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kHeight = 76, kCover = 48, kCoverRadius = 12, kPadX = 20;
    AlbumRowDelegate(QListView *view, AlbumRowsModel *model, ThumbnailCache *cache);
    ~AlbumRowDelegate() override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Where the cover of a row's album is drawn, in the view's viewport.
    QRect coverRect(const QRect &row) const;
    // The pressed row (drawn with the press highlight), -1 for none.
    void setPressedRow(int row) { m_pressed = row; }
    // Covers asked for and not yet arrived.
    int pendingCovers() const { return static_cast<int>(m_tickets.size()); }

private:
    QRect columnRect(const QRect &row) const;
    QListView *m_view;
    AlbumRowsModel *m_model;
    ThumbnailCache *m_cache;
    int m_pressed = -1;
    mutable QHash<QString, std::shared_ptr<ThumbnailRequest>> m_tickets;
};

// The Library tab's list: the limited-access banner when access is limited, the
// "Albums" header with their number, one row per album in the given order, all
// scrolling together in a column at most 880 wide. Pulling it (or F5) refreshes;
// a click, Enter or Space opens the album under the cursor.
class AlbumList : public QListView {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const photolib::Album &)> open;
        std::function<void()> manage;
        std::function<void()> refresh;
    };
    AlbumList(QList<photolib::Album> albums, bool limited, std::shared_ptr<photolib::PhotoLibrary> library,
              Actions actions, ThumbnailCache *cache = nullptr, QWidget *parent = nullptr);

    static constexpr int kContentWidth = 880;
    // "1 album", "<n> albums".
    static QString albumsText(qsizetype count) { return AlbumRowsModel::albumsText(count); }
    AlbumRowsModel *rows() const { return m_model; }
    AlbumRowDelegate *delegate() const { return m_delegate; }
    // Where album `album` is shown, in the viewport.
    QRect albumRect(int album) const;
    // Opens album `album`, as a click on its row does.
    void open(int album);
    LimitedAccessBanner *banner() const { return m_banner; }
    PullToRefresh *pull() const { return m_pull; }
    QString headerNote() const { return m_note; }

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    AlbumRowsModel *m_model;
    AlbumRowDelegate *m_delegate;
    Actions m_actions;
    LimitedAccessBanner *m_banner = nullptr;
    QWidget *m_header = nullptr;
    PullToRefresh *m_pull;
    QString m_note;
    QPoint m_pressAt;
};

} // namespace mv
