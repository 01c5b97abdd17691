#pragma once

// A small drawing of what Murnavelle does: a card feeds a hub that fans out to a
// drive, a NAS and the cloud, with glowing packets running along the lines. Faster
// and brighter while a transfer job is active.

#include "app/ui/widgets/logo.h"
#include "app/ui/widgets/painted.h"

#include <QColor>
#include <QList>
#include <QRegion>

#include <array>
#include <memory>

namespace mv {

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

// The scene as one view: as wide as it is given and `height` high. Room is kept above
// the drawing for the top tile, which reaches past it, and a little below it, before
// what follows the scene. The view draws everything itself, in this order: the lines,
// the packets, the nodes' labels, the node tiles and the hub's turning logo. A frame
// asks for the boxes of what moved (the packets before and after, the hub's parts
// whose step changed), and each box is drawn from layers kept per size, scale and
// colours. Over a known background (the Home glows) the view paints it and is opaque,
// so a frame repaints those boxes here and nothing beneath or above them.
class VelleScene : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kTop = 3, kBottom = 10, kTile = 40, kHub = 52;
    explicit VelleScene(bool active = false, double height = 150, QWidget *parent = nullptr);
    ~VelleScene() override;

    void setActive(bool on);
    bool active() const { return m_active; }
    // The phase now (0..1) and the time one loop takes.
    double t() const { return m_loop.value(now()); }
    std::chrono::milliseconds period() const { return m_loop.period(); }
    // The drawing's own box in this view: `height` high, below the top margin.
    QRect sceneRect() const;
    // Node tiles and labels in the order card, drive, NAS, cloud: a tile's box and a
    // label's box in this view (its text is clipped to it), and a label's text.
    QRect tileRect(int node) const { return node >= 0 && node < 4 ? m_tileRects[node] : QRect(); }
    QRect labelRect(int node) const { return node >= 0 && node < 4 ? m_labelRects[node] : QRect(); }
    static QString labelText(int node);
    static Qt::Alignment labelAlign(int node);
    // The hub's logo: its box in this view, whether it turns, and the time a turn takes
    // (faster while active).
    QRect hubRect() const { return m_hubRect; }
    bool hubRunning() const { return m_hubLoop.running(); }
    std::chrono::milliseconds hubPeriod() const { return m_hubLoop.period(); }
    // The phase and the hub's pose the view shows now (those of the last frame).
    double paintedT() const { return m_paintedT; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    struct Layers;
    void onFrame(std::int64_t now);
    void place();
    // The parts of the view the frame from the shown state to that of `now` changes.
    QRegion advanceTo(std::int64_t now);
    void paintBox(QPainter &p, const QRect &box);

    bool m_active;
    double m_height;
    Loop m_loop;
    Loop m_hubLoop;
    FrameRequest m_frames;
    double m_paintedT = -1;
    LogoMark::Pose m_hubPose;
    std::array<QRect, 4> m_tileRects{};
    std::array<QRect, 4> m_labelRects{};
    QRect m_hubRect;
    std::unique_ptr<Layers> m_layers;
};

} // namespace mv
