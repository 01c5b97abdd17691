#pragma once

// The tiles of a declutter review: sections of square tiles, each section under an
// optional header (a count, a date and "Keep all"), on the shared sectioned grid. Only
// what the view shows is painted, so thousands of tiles cost no widgets; thumbnails are
// asked for the tiles in view and a margin around them, and given up when they scroll
// far away.

#include "app/services/declutter/library_item.h"
#include "app/ui/widgets/painted.h"
#include "app/ui/widgets/scaled_thumbnails.h"
#include "app/ui/widgets/sectioned_grid.h"

#include <QHash>
#include <QImage>
#include <QSet>

#include <functional>
#include <memory>

namespace mv {

class ThumbnailCache;
class ThumbnailRequest;
class TimerHandle;

struct ReviewTile {
    QString id;
    bool keep = false; // its group's best
    QString caption;
    declutter::Pairing pairing = declutter::Pairing::none;
};

struct ReviewSection {
    // With a heading the section has a header; without, it is the bare grid.
    QString heading;
    QString date;
    QList<ReviewTile> tiles;
};

class ReviewGrid : public SectionedGrid {
    Q_OBJECT
public:
    struct Actions {
        std::function<bool(const QString &)> chosen;
        std::function<void(const QString &)> toggle;
        // Opens the viewer at the tile's item.
        std::function<void(int section, const QString &id)> open;
        std::function<void(int section)> keepAll;
    };
    // Grouped: tiles `tileSize` square, as many to a row as fit; otherwise as many
    // columns as needed for tiles of at most `tileSize`, stretched to the width.
    ReviewGrid(bool grouped, int tileSize, ThumbnailCache *cache, Actions actions, QWidget *parent = nullptr);
    ~ReviewGrid() override;

    static constexpr int kGap = 4;
    static constexpr int kHeaderHeight = 44;
    static constexpr int kPadding = 16;
    static constexpr std::chrono::milliseconds kLongPress{500};

    // Keeps the scroll position and the thumbnails already here.
    void setSections(QList<ReviewSection> sections);
    const QList<ReviewSection> &sections() const { return m_sections; }
    // Chosen marks changed: paint again.
    void refresh() { viewport()->update(); }

    // In viewport coordinates; empty when the tile is not laid out.
    QRect tileRect(const QString &id) const;
    QRect keepAllRect(int section) const;
    // Scrolls until the tile is in view.
    void ensureVisible(const QString &id);
    // Ids with a thumbnail asked for and not yet answered.
    QSet<QString> pending() const;
    // Ids asked for since the grid was made, answered or not.
    const QSet<QString> &asked() const { return m_asked; }
    int tileSize() const;
    int columns() const;
    // The keyboard's tile.
    QString current() const;

protected:
    void relayout() override;
    void paintHeader(QPainter &p, int section, const QRect &box) override;
    void paintTile(QPainter &p, qsizetype index, const QRect &box) override;
    void paintOver(QPainter &p, const QRect &band) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    struct Hit {
        int section = -1;
        int index = -1; // tile index, -1 for "Keep all"
        bool keepAll = false;
    };
    // In content coordinates.
    QRect contentTileRect(const QString &id) const;
    QRect keepAllBox(int section) const;
    Hit hitOf(QPoint viewportPos) const;
    const ReviewTile &tileAt(qsizetype entry) const;
    // Asks for the thumbnails in view plus a margin; gives up the rest.
    void follow();
    void moveCurrent(int dSection, int dIndex, int dRow);

    bool m_grouped;
    int m_maxTile;
    ThumbnailCache *m_cache;
    Actions m_actions;
    QList<ReviewSection> m_sections;
    QHash<QString, qsizetype> m_entryOf; // id → entry, numbered through all sections
    QHash<QString, std::shared_ptr<ThumbnailRequest>> m_tickets;
    QHash<QString, QImage> m_images;
    QSet<QString> m_broken;
    QSet<QString> m_asked;
    ScaledThumbnails m_scaled;
    // Pointer state.
    Hit m_pressed;
    bool m_longPressed = false;
    std::shared_ptr<TimerHandle> m_longPress;
    QString m_lastToggled;
    // Keyboard.
    int m_curSection = 0, m_curIndex = 0;
};

} // namespace mv
