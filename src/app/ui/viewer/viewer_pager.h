#pragma once

#include "app/ui/widgets/painted.h"
#include "app/ui/widgets/zoom_pan.h"
#include "photolib/photo_library.h"

#include <QHash>
#include <QImage>
#include <QSet>

#include <memory>

namespace mv {

// The viewer's pages, one asset each: paged by a drag, the arrow keys or a sideways
// wheel; each picture a 1600-px rendering decoded off the UI thread, kept for the
// current page and its neighbours only; zoom 1–5 by pinch, Ctrl+wheel or a
// double-click, the zoomed picture panned by a drag.
class ViewerPager : public PaintedView {
    Q_OBJECT
public:
    static constexpr int kRenderSide = 1600;
    static constexpr int kQuality = 85;
    static constexpr double kMinZoom = 1, kMaxZoom = 5;

    ViewerPager(std::shared_ptr<photolib::PhotoLibrary> library, std::shared_ptr<const photolib::AssetList> assets,
                qsizetype initialIndex, QWidget *parent = nullptr);
    ~ViewerPager() override;

    qsizetype current() const { return m_current; }
    qsizetype count() const { return m_assets->size(); }
    // Moves to a page (out of range: nothing); the zoom goes back to 1.
    void goTo(qsizetype index);
    double zoom() const { return m_view.zoom(); }
    void setZoom(double zoom);
    bool hasPicture(qsizetype index) const { return m_pictures.contains(index); }
    bool broken(qsizetype index) const { return m_broken.contains(index); }
    // The pages whose pictures are kept or being made.
    QList<qsizetype> kept() const;

Q_SIGNALS:
    void currentChanged(qsizetype index);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    bool event(QEvent *) override;

private:
    void keepNear();
    QCoro::Task<> render(qsizetype index, QString id);
    void paintPage(QPainter &p, qsizetype index, const QRectF &box, const ZoomPan &view) const;

    std::shared_ptr<photolib::PhotoLibrary> m_library;
    std::shared_ptr<const photolib::AssetList> m_assets;
    qsizetype m_current = 0;
    QHash<qsizetype, QImage> m_pictures;
    QSet<qsizetype> m_broken;
    QSet<qsizetype> m_pending;
    ZoomPan m_view{kMaxZoom};
    bool m_dragging = false;
    QPointF m_pressAt, m_lastAt;
    double m_dragOffset = 0;
    int m_wheelSideways = 0;
};

} // namespace mv
