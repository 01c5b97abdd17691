/*
 * Shows one page of a list at a time and moves between pages by mouse, wheel or key, with zoom and
 * pan on the current one. Every page change goes through goTo, which resets the view, calls
 * keepNear and then emits currentChanged. keepNear drops far pictures and launches render for
 * missing ones; render files its result under m_pictures or m_broken, and painting draws from
 * those. An index sits in m_pending while its render runs, which stops a second request for the
 * same page.
 */
#include "app/ui/viewer/viewer_pager.h"

#include "app/core/launch.h"
#include "app/ui/albums/library_thumbnail_source.h"
#include "app/ui/widgets/app_text.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace mv {
namespace {

// A drag past this share of the width turns the page.
constexpr double kTurnShare = 0.18;
// Sideways wheel travel (eighths of a degree) that turns one page.
constexpr int kWheelStep = 120;

} // namespace

ViewerPager::ViewerPager(std::shared_ptr<photolib::PhotoLibrary> library,
                         std::shared_ptr<const photolib::AssetList> assets, qsizetype initialIndex, QWidget *parent)
    : PaintedView(parent), m_library(std::move(library)),
      m_assets(assets ? std::move(assets) : std::make_shared<const photolib::AssetList>())
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_AcceptTouchEvents);
    // std::clamp needs a non-empty range, hence the separate case for no assets. With 10 assets a
    // start of 12 becomes 9.
    m_current = m_assets->isEmpty() ? 0 : std::clamp<qsizetype>(initialIndex, 0, m_assets->size() - 1);
    keepNear();
}

ViewerPager::~ViewerPager() = default;

QList<qsizetype> ViewerPager::kept() const
{
    QSet<qsizetype> all = m_pending;
    for (auto it = m_pictures.cbegin(); it != m_pictures.cend(); ++it)
        all.insert(it.key());
    for (qsizetype i : m_broken)
        all.insert(i);
    QList<qsizetype> out(all.begin(), all.end());
    std::sort(out.begin(), out.end());
    return out;
}

void ViewerPager::goTo(qsizetype index)
{
    // A turn past either end and a call for the current page both land here: the page slides back
    // and no signal is sent.
    if (index < 0 || index >= count() || index == m_current) {
        m_dragOffset = 0;
        update();
        return;
    }
    // All state is updated before the signal goes out, since a listener may read current() at
    // once.
    m_current = index;
    m_view.reset();
    m_dragOffset = 0;
    keepNear();
    update();
    Q_EMIT currentChanged(index);
}

void ViewerPager::setZoom(double zoom)
{
    m_view.setZoom(zoom, QSizeF(size()));
    update();
}

// The current page and its neighbours keep (or get) their pictures; others let go.
void ViewerPager::keepNear()
{
    const auto near = [this](qsizetype i) { return i >= m_current - 1 && i <= m_current + 1; };
    // Pending pages are not dropped here: their renders run on, and render itself discards a
    // result that is no longer near.
    m_pictures.removeIf([&](const QHash<qsizetype, QImage>::iterator it) { return !near(it.key()); });
    // Leaving the neighbourhood also forgets a failure, so a broken page is tried again when it
    // next comes near.
    m_broken.removeIf([&](qsizetype i) { return !near(i); });
    for (qsizetype i = std::max<qsizetype>(0, m_current - 1); i <= std::min(count() - 1, m_current + 1); ++i) {
        if (m_pictures.contains(i) || m_broken.contains(i) || m_pending.contains(i) || !m_assets->at(i))
            continue;
        m_pending.insert(i);
        launch(render(i, m_assets->at(i)->id), QStringLiteral("media"));
    }
}

QCoro::Task<> ViewerPager::render(qsizetype index, QString id)
{
    // The widget may be gone after either wait, so the library is held by a local pointer and no
    // member is touched until self has been checked.
    QPointer<ViewerPager> self(this);
    std::shared_ptr<photolib::PhotoLibrary> library = m_library;
    std::optional<QByteArray> jpeg;
    try {
        QCoro::Task<std::optional<QByteArray>> rendering = library->rendering(id, kRenderSide, kRenderSide, kQuality);
        jpeg = co_await std::move(rendering);
    } catch (...) {
        jpeg.reset(); // shown as a broken picture
    }
    QImage image;
    if (jpeg && !jpeg->isEmpty()) {
        QCoro::Task<QImage> decoding = decodeJpegOffThread(*jpeg);
        image = co_await std::move(decoding);
    }
    if (!self)
        co_return;
    // Cleared before the distance check, or a page that was paged away from would stay pending and
    // never be requested again.
    m_pending.remove(index);
    if (index < m_current - 1 || index > m_current + 1)
        co_return; // paged away meanwhile
    if (image.isNull())
        m_broken.insert(index);
    else
        m_pictures.insert(index, image);
    update();
}

void ViewerPager::paintPage(QPainter &p, qsizetype index, const QRectF &box, const ZoomPan &view) const
{
    const photolib::AssetPtr asset = m_assets->at(index);
    const auto picture = m_pictures.constFind(index);
    QRectF shown;
    if (picture != m_pictures.cend()) {
        shown = view.placed(QSizeF(picture->size()), box);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(shown, *picture);
    } else if (m_broken.contains(index)) {
        // A broken page shows this icon alone, without the video mark; a video still loading stays
        // black but does get the mark.
        paintIcon(p, box, Icons::brokenImage, 44, QColor(255, 255, 255, 138));
        return;
    }
    if (asset && asset->isVideo()) {
        // A mark only: the viewer plays nothing.
        const QRectF circle(box.center() - QPointF(32, 32), QSizeF(64, 64));
        p.setPen(QPen(QColor(255, 255, 255, 61), 1));
        p.setBrush(QColor(0, 0, 0, 115));
        p.drawEllipse(circle);
        paintIcon(p, circle, Icons::playArrow, 34, Qt::white);
    }
}

void ViewerPager::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Qt::black);
    if (m_assets->isEmpty())
        return;
    for (qsizetype i = std::max<qsizetype>(0, m_current - 1); i <= std::min(count() - 1, m_current + 1); ++i) {
        // Pages sit side by side and move together. At width 800 and a drag of -200 the current
        // page starts at -200 and the next at 600.
        const QRectF box(QPointF((i - m_current) * width() + m_dragOffset, 0), QSizeF(size()));
        if (!box.intersects(QRectF(rect())))
            continue;
        p.save();
        p.setClipRect(box);
        paintPage(p, i, box, i == m_current ? m_view : ZoomPan(kMaxZoom));
        p.restore();
    }
}

void ViewerPager::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    m_pressAt = m_lastAt = e->position();
}

void ViewerPager::mouseMoveEvent(QMouseEvent *e)
{
    if (!m_dragging)
        return;
    const QPointF step = e->position() - m_lastAt;
    m_lastAt = e->position();
    // The view is offered each step first; only when it declines does the drag move the page. That
    // offset is measured from the press point, not summed up from the steps.
    if (!m_view.drag(step, QSizeF(size()))) {
        double offset = e->position().x() - m_pressAt.x();
        // No page beyond either end: the drag holds back there.
        if ((offset > 0 && m_current == 0) || (offset < 0 && m_current == count() - 1))
            offset /= 4;
        m_dragOffset = offset;
    }
    update();
}

void ViewerPager::mouseReleaseEvent(QMouseEvent *e)
{
    if (!m_dragging || e->button() != Qt::LeftButton)
        return;
    m_dragging = false;
    if (m_view.zoomed())
        return;
    // The offset is cleared first, so a short drag snaps back. At width 1000 a turn needs more
    // than 180 pixels.
    const double offset = m_dragOffset;
    m_dragOffset = 0;
    if (offset < -width() * kTurnShare)
        goTo(m_current + 1);
    else if (offset > width() * kTurnShare)
        goTo(m_current - 1);
    update();
}

void ViewerPager::mouseDoubleClickEvent(QMouseEvent *)
{
    m_view.doubleClick(QSizeF(size()));
    update();
}

void ViewerPager::wheelEvent(QWheelEvent *e)
{
    const QPoint angle = e->angleDelta();
    if (e->modifiers() & Qt::ControlModifier) {
        m_view.wheel(angle.y(), QSizeF(size()));
        update();
        e->accept();
        return;
    }
    const int sideways = angle.x() != 0 ? angle.x() : ((e->modifiers() & Qt::ShiftModifier) ? angle.y() : 0);
    if (sideways == 0) {
        e->ignore();
        return;
    }
    // Small deltas add up: three of -40 reach -120 and turn to the next page. The sum then
    // restarts at 0, so one large event turns a single page.
    m_wheelSideways += sideways;
    if (m_wheelSideways <= -kWheelStep) {
        m_wheelSideways = 0;
        goTo(m_current + 1);
    } else if (m_wheelSideways >= kWheelStep) {
        m_wheelSideways = 0;
        goTo(m_current - 1);
    }
    e->accept();
}

void ViewerPager::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Right:
        goTo(m_current + 1);
        break;
    case Qt::Key_Left:
        goTo(m_current - 1);
        break;
    default:
        PaintedView::keyPressEvent(e);
        return;
    }
    e->accept();
}

bool ViewerPager::event(QEvent *e)
{
    if (m_view.zoomGesture(e, QSizeF(size()))) {
        update();
        return true;
    }
    return PaintedView::event(e);
}

} // namespace mv
