#pragma once

#include "app/state/devices/browser_state.h"
#include "app/state/devices/device_grid_rules.h"
#include "app/state/devices/marquee_drag.h"
#include "app/ui/devices/entry_thumbnails.h"
#include "app/ui/widgets/asset_thumb.h"
#include "app/ui/widgets/scaled_thumbnails.h"
#include "app/ui/widgets/sectioned_grid.h"
#include "app/ui/widgets/ui_clock.h"

#include <QHash>
#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>


namespace mv {

struct DeviceGridDeps {
    EntryThumbCache *bytes = nullptr; // the process's when null
    // Shows the preview of a file; PreviewDialog over the window when empty.
    std::function<void(QWidget *over, const ExplorerEntry &)> preview;
};

// The loaded listing of a device browser: the folders under a "Folders" header, then
// the files by day, each day under a header that selects it. Everything is painted in
// one sectioned grid (no widget per tile); thumbnails are asked for only near the
// view, those in view first. A click toggles a file (shift: the run from the anchor),
// a folder opens (its mark toggles it); a drag from anywhere draws a marquee that
// scrolls at the top and bottom edges. From the keyboard it is one Tab stop: the
// arrows move a ring, Return toggles, Space previews a file or opens a folder, Esc
// and Ctrl+A change the selection.
class DeviceGrid : public SectionedGrid {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 40;
    static constexpr int kSide = 12;
    static constexpr int kEndSpace = 28;
    static constexpr int kMarkSize = 22;
    static constexpr int kCornerRadius = 4; // a file tile's
    // Decoded and scaled pictures a grid keeps at pixel ratio 1, times the ratio's
    // square (the bytes stay in the process-wide cache): a few views' worth.
    static constexpr std::int64_t kDecodedBytes = 20LL * 1024 * 1024;
    static constexpr std::int64_t kScaledBytes = 16LL * 1024 * 1024;

    using Deps = DeviceGridDeps;

    explicit DeviceGrid(BrowserState &state, Deps deps = {}, QWidget *parent = nullptr);
    ~DeviceGrid() override;

    // The entries in display order: the folders, then the files as sorted.
    const EntryOrder &visible() const { return m_grouping.display; }
    const EntryGrouping &grouping() const { return m_grouping; }
    bool hasFolders() const { return m_grouping.folderCount > 0; }
    // The entries under a section's header.
    QList<ExplorerEntry> sectionEntries(int section) const;
    int groupBuilds() const { return m_memo.builds(); }

    QRect tileRect(qsizetype index) const { return layout().rectFor(index); }
    QRect headerRect(int section) const { return layout().headerRect(section); }
    // Where a content rectangle is in the viewport.
    QPoint toViewport(QPoint contentPoint) const;

    // The gestures, as the pointer and keys make them.
    void toggle(const ExplorerEntry &entry, bool shift);
    void toggleSection(int section);
    void preview(const ExplorerEntry &entry);

    bool dragging() const { return m_marquee.dragging(); }
    bool autoScrolling() const { return m_autoScroll.active(); }
    // Tiles move to a new look (hover, selection, a picture fading up).
    bool animating() const { return m_frames.active(); }
    // The marquee in content coordinates while one is dragged.
    QRectF marqueeRect() const;
    // The context menu last opened, while it is open.
    QMenu *menu() const { return m_menu; }
    QMenu *openMenuAt(QPoint viewportPoint, QPoint globalPoint);
    // The keyboard ring: a tile index, or a header (-1 - section); none below -1000.
    qsizetype spot() const { return m_spot; }

    EntryThumbnails &thumbnails() { return m_thumbs; }
    ThumbnailCache &pictures() { return m_pictures; }
    // Pictures asked for and not yet answered, and one more while the pictures near
    // the view are still to be asked for after a frame.
    int pendingThumbnails() const { return static_cast<int>(m_tickets.size()) + (m_nearViewQueued ? 1 : 0); }
    bool showsFace(const QString &path) const;

protected:
    void relayout() override;
    void paintHeader(QPainter &p, int section, const QRect &box) override;
    void paintTile(QPainter &p, qsizetype index, const QRect &box) override;
    void paintOver(QPainter &p, const QRect &band) override;
    void framePainted() override;
    bool viewportEvent(QEvent *e) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void contextMenuEvent(QContextMenuEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    struct TileAnim {
        Tween hover{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
        Tween select{0, std::chrono::milliseconds(140), motion::Curve::easeOutCubic};
        Tween fade{1, std::chrono::milliseconds(240), motion::Curve::easeOut};
    };
    void stateChanged();
    void regroup();
    int folderSections() const { return hasFolders() ? 1 : 0; }
    TileAnim &animFor(const QString &path);
    void animate();
    void onFrame(std::int64_t now);
    void setHover(qsizetype index);
    void requestNearView();
    void applyMarquee();
    void stopMarquee();
    void autoScrollTick();
    void tap(QPoint viewportPoint, Qt::KeyboardModifiers modifiers);
    QRect markRect(const QRect &tile) const;
    // Files of these kinds show a picture; others their face.
    static bool isPictured(const ExplorerEntry &entry);
    bool sectionSelected(int section) const;
    void paintFolder(QPainter &p, const ExplorerEntry &entry, const QRect &box, double hover, bool selected);
    void paintEntry(QPainter &p, const ExplorerEntry &entry, const QRect &box, double hover, double select,
                    double fade);
    // `nameLeft`: room kept at the left of the name's line (for a badge drawn there).
    void paintFace(QPainter &p, const ExplorerEntry &entry, const QRectF &box, double nameLeft = 0) const;
    // A file tile's rounded ground at `tile` (logical pixels), drawn once per size,
    // colour and pixel ratio and copied after.
    const QImage &groundImage(QSize tile, const QColor &color);
    void moveSpot(int key);
    void showSpot();
    QRect spotRect() const;
    int thumbSize() const;
    // A file tile's size in device pixels (empty without files).
    QSize tileDeviceSize() const;

    BrowserState &m_state;
    Deps m_deps;
    GroupingMemo m_memo;
    EntryGrouping m_grouping;
    QSet<QString> m_shownSelected; // the selection the tiles were last drawn for
    EntryThumbnails m_thumbs;
    ThumbnailCache m_pictures;
    ScaledThumbnails m_scaled;
    QHash<QString, std::shared_ptr<ThumbnailRequest>> m_tickets;
    QHash<QString, bool> m_broken; // no picture; true: the request failed and is asked again later
    QHash<QString, TileAnim> m_anims;
    FrameRequest m_frames;
    qsizetype m_hover = -1;
    MarqueeDrag m_marquee;
    FrameRequest m_autoScroll;
    double m_exactScroll = 0;
    QPoint m_pressAt;
    bool m_pressed = false;
    // What the last tap changed, so that the double click it begins leaves the
    // selection as it was.
    std::optional<EntrySelection> m_beforeTap;
    qsizetype m_tapped = -1;
    QPointer<QMenu> m_menu;
    qsizetype m_spot = -1001;
    bool m_keyboardUsed = false;
    bool m_nearViewQueued = false;
    QImage m_ground;
    QRgb m_groundColor = 0;
    qreal m_groundRatio = 0;
};

} // namespace mv
