#pragma once

#include <QPointF>

class QEvent;
#include <QRectF>
#include <QSizeF>

namespace mv {

// The zoom and pan of one picture fitted in a box: zoom from 1 to a maximum by
// pinch, Ctrl+wheel or a double click, the zoomed picture moved by a drag until
// its edge reaches the box's. Back at 1 the picture is centred again.
class ZoomPan {
public:
    static constexpr double kMinZoom = 1;
    static constexpr double kDoubleClickZoom = 2.5;

    explicit ZoomPan(double maxZoom) : m_maxZoom(maxZoom) {}

    double zoom() const { return m_zoom; }
    QPointF pan() const { return m_pan; }
    double maxZoom() const { return m_maxZoom; }
    bool zoomed() const { return m_zoom > kMinZoom; }

    // Clamped to 1..max; non-finite values are ignored.
    void setZoom(double zoom, QSizeF box);
    void reset();
    // A pinch's step (the gesture's value), a Ctrl+wheel's vertical angle, a double click.
    void pinch(double value, QSizeF box) { setZoom(m_zoom * (1 + value), box); }
    void wheel(int angleY, QSizeF box);
    void doubleClick(QSizeF box) { setZoom(zoomed() ? kMinZoom : kDoubleClickZoom, box); }
    // Moves a zoomed picture; false (nothing moved) at zoom 1.
    bool drag(QPointF step, QSizeF box);
    // A pinch gesture zooms; true when `event` was one (the caller repaints).
    bool zoomGesture(QEvent *event, QSizeF box);
    // Where a picture of `picture` size is drawn in `box`: fitted, zoomed about the
    // box's centre, moved by the pan.
    QRectF placed(QSizeF picture, const QRectF &box) const;

private:
    void clampPan(QSizeF box);
    double m_maxZoom;
    double m_zoom = kMinZoom;
    QPointF m_pan;
};

} // namespace mv
