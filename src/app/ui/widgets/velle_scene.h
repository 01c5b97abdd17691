#pragma once

// A small drawing of what Murnavelle does: a card feeds a hub that fans out to a
// drive, a NAS and the cloud, with glowing packets running along the lines. Faster
// and brighter while a transfer job is active.

#include "app/ui/widgets/painted.h"

#include <QColor>
#include <QList>
#include <QRegion>

#include <array>

namespace mv {

class AppLogo;
class IconTile;

struct VelleColors {
    QColor line; // the palette's divider
    QColor dot;  // the palette's accent
};

// The lines and packets of a scene `width` wide and `height` high at phase t (0..1),
// from the top-left corner of `p`. Paths are built and measured once per size.
void paintVelle(QPainter &p, double width, double t, bool active, const VelleColors &colors, double height = 150);
// Its two layers: the still lines, and the packets of phase t over them.
void paintVelleLines(QPainter &p, double width, const VelleColors &colors, double height = 150);
// With `reach`, only the packets that reach into it are drawn (a repaint of that part).
void paintVellePackets(QPainter &p, double width, double t, bool active, const VelleColors &colors,
                       double height = 150, const QRectF &reach = {});
// Where the packets of phase t draw (glows included), one box per packet, for
// repainting only that.
QRegion velleDirtyRegion(double width, double t, bool active, double height = 150);
QList<QRect> velleDirtyBoxes(double width, double t, bool active, double height = 150);

// The scene as a view: as wide as it is given and `height` high, with the node tiles and
// the hub as children. Room is kept above the drawing for the top tile, which reaches
// past it, and a little below it, before what follows the scene. The nodes' labels are
// drawn by the scene's canvas over its packets: packets pass by them on every frame,
// and as views of their own each would be repainted with them.
class VelleScene : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kTop = 3, kBottom = 10;
    explicit VelleScene(bool active = false, double height = 150, QWidget *parent = nullptr);

    void setActive(bool on);
    bool active() const { return m_active; }
    // The phase now (0..1) and the time one loop takes.
    double t() const { return m_loop.value(now()); }
    std::chrono::milliseconds period() const { return m_loop.period(); }
    // The drawing's own box in this view: `height` high, below the top margin.
    QRect sceneRect() const;
    QWidget *canvas() const { return m_canvas; }
    AppLogo *hub() const { return m_hub; }
    // Node tiles and labels in the order card, drive, NAS, cloud: a label's box in this
    // view (its text is clipped to it) and its text.
    IconTile *tile(int node) const { return m_tiles[node]; }
    QRect labelRect(int node) const { return m_labelRects[node]; }
    static QString labelText(int node);
    static Qt::Alignment labelAlign(int node);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void onFrame(std::int64_t now);
    void place();

    bool m_active;
    double m_height;
    Loop m_loop;
    FrameRequest m_frames;
    double m_paintedT = -1;
    QWidget *m_canvas;
    std::array<IconTile *, 4> m_tiles{};
    std::array<QRect, 4> m_labelRects{};
    AppLogo *m_hub;
};

} // namespace mv
