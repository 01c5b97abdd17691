/*
 * Keeps a zoom factor and a pan offset consistent: every zoom change but a reset goes through
 * setZoom, which limits the pan again for the given box.
 */
#include "app/ui/widgets/zoom_pan.h"

#include <QNativeGestureEvent>

#include <algorithm>
#include <cmath>

namespace mv {

void ZoomPan::setZoom(double zoom, QSizeF box) {
    if (!std::isfinite(zoom))
        return;
    m_zoom = std::clamp(zoom, kMinZoom, m_maxZoom);
    // The exact comparison holds because clamp returns kMinZoom itself at the lower limit.
    if (m_zoom == kMinZoom)
        m_pan = {};
    clampPan(box);
}

void ZoomPan::reset() {
    m_zoom = kMinZoom;
    m_pan = {};
}

// An angle of 480 doubles the zoom and -480 halves it, within the limits.
void ZoomPan::wheel(int angleY, QSizeF box) { setZoom(m_zoom * std::pow(2.0, angleY / 480.0), box); }

bool ZoomPan::drag(QPointF step, QSizeF box) {
    if (!zoomed())
        return false;
    m_pan += step;
    clampPan(box);
    return true;
}

void ZoomPan::clampPan(QSizeF box) {
    // The zoomed picture may move until its edge reaches the box's.
    const double maxX = box.width() * (m_zoom - 1) / 2, maxY = box.height() * (m_zoom - 1) / 2;
    // At zoom 2 in a box 200 wide, x stays within -100..100.
    m_pan.setX(std::clamp(m_pan.x(), -maxX, maxX));
    m_pan.setY(std::clamp(m_pan.y(), -maxY, maxY));
}

bool ZoomPan::zoomGesture(QEvent *event, QSizeF box) {
    if (event->type() != QEvent::NativeGesture)
        return false;
    auto *gesture = static_cast<QNativeGestureEvent *>(event);
    if (gesture->gestureType() != Qt::ZoomNativeGesture)
        return false;
    pinch(gesture->value(), box);
    return true;
}

QRectF ZoomPan::placed(QSizeF picture, const QRectF &box) const {
    // At zoom 2, a 100x50 picture in a 200x200 box fits as 200x100, then becomes 400x200.
    const QSizeF size = picture.scaled(box.size(), Qt::KeepAspectRatio) * m_zoom;
    return QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2) + m_pan, size);
}

} // namespace mv
