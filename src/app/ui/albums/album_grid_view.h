#pragma once

#include "app/state/albums/album_pager.h"
#include "app/state/albums/grid_cursor.h"
#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/scaled_thumbnails.h"
#include "app/ui/widgets/sectioned_grid.h"
#include <QHash>

#include <functional>
#include <memory>

namespace mv {

class SelectionController;

// The album grid's body: day headers and tiles painted in one sectioned grid, no
// widget per tile. Thumbnails are asked for only near the view. It asks the pager
// for pages while its content is shorter than the view plus 900 px, and as the view
// nears the end. From the keyboard it is one Tab stop: the arrows (Home, End, Page
// Up and Down) move a ring over headers and tiles, Space does what a click does
// there, Enter opens the tile (as a long press does).
class AlbumGridView : public SectionedGrid {
    Q_OBJECT
public:
    static constexpr int kLoadAhead = 900;
    static constexpr int kGap = 2;
    static constexpr int kGroupSpace = 16;
    static constexpr int kHeaderHeight = 44;
    static constexpr int kEndSpace = 28;
    static constexpr int kFooterHeight = 60;      // "Loading more"
    static constexpr int kErrorFooterHeight = 110; // "Could not load more", the error, "Try again"

    AlbumGridView(AlbumPager *pager, SelectionController *selection, ThumbnailCache *cache = nullptr,
                  QWidget *parent = nullptr);
    ~AlbumGridView() override;

    void setDensity(int density);
    int density() const { return m_density; }
    int columns() const;
    // Called with the asset's index in the loaded list on a long press (or right-click).
    void setOnOpen(std::function<void(qsizetype)> onOpen) { m_onOpen = std::move(onOpen); }

    // Where things are drawn, in content coordinates (for tests and the viewer's return).
    QRect headerRect(int group) const;
    QRect tileRect(qsizetype index) const;
    // The header's tap: adds the rest of the day, or removes it when all are selected.
    void toggleDay(int group);
    int pendingThumbnails() const { return static_cast<int>(m_tickets.size()); }
    // While the album opens (its first page read, the sent ids not yet): asks for the
    // pictures of the tiles the first frame will show once the grid fills `view`, and
    // scales them to those tiles as they come, so that the first frame finds them.
    void prepareFirstFrame(QSize view);
    // The "Try again" of a failed page, in content coordinates; empty while none failed.
    QRect retryRect() const;
    // The keyboard's place and its box, in content coordinates.
    GridSpot spot() const { return m_spot; }
    QRect spotRect(const GridSpot &spot) const;

protected:
    void relayout() override;
    void paintBackground(QPainter &p, const QRect &viewportRect) override;
    void paintHeader(QPainter &p, int section, const QRect &box) override;
    void paintTile(QPainter &p, qsizetype index, const QRect &box) override;
    void paintFooter(QPainter &p, const QRect &box) override;
    void paintOver(QPainter &p, const QRect &band) override;
    void framePainted() override;
    void showEvent(QShowEvent *e) override;
    void resizeEvent(QResizeEvent *) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    void fill();
    // The pictures near the view (or, without `lookAhead`, in it only, letting none go).
    void requestNearView(bool lookAhead = true);
    // Asks for the picture of the asset at `index` of the list (of the first page when
    // asked before the opening ends).
    void requestPicture(const QString &id, qsizetype index);
    QList<GridSection> sectionsFor(const QList<DayGroup> &groups, int columns) const;
    int tileSide() const;
    bool daySelected(const DayGroup &group) const;
    photolib::AssetList dayAssets(const DayGroup &group) const;
    void paintDayHeader(QPainter &p, const DayGroup &group, const QRect &box, bool all) const;
    // Draws the selected looks once, off screen, at the current tile side.
    void warmSelectedLooks();
    void warmWhenSettled();
    int footerHeight() const;

    AlbumPager *m_pager;
    SelectionController *m_selection;
    ThumbnailCache *m_cache;
    ScaledThumbnails m_scaled; // the near tiles at the current side
    int m_density = 4;
    int m_columns = 4;
    int m_side = 0;
    int m_firstFrameSide = 0; // the tile side `prepareFirstFrame` expects
    int m_warmedSide = 0;   // the tile side the selected looks were drawn ahead for
    bool m_warming = false; // a warm-up is queued
    QHash<QString, std::shared_ptr<ThumbnailRequest>> m_tickets;
    QHash<QString, bool> m_broken;
    std::function<void(qsizetype)> m_onOpen;
    std::shared_ptr<TimerHandle> m_longPress;
    QPoint m_pressAt;
    bool m_pressed = false;
    bool m_longPressed = false;
    GridSpot m_spot;
    bool m_keyboardUsed = false; // a key moved the ring since the last click
    void activate(bool open);
    void showSpot();
};

} // namespace mv
