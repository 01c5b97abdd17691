/*
 * Turns an upward wheel, a downward drag or F5 on a scroll area into a refresh call, and shows the
 * progress as a small disc over its top. The object is a child of the area and watches it, its
 * viewport and tracked content through one event filter. Wheel and drag set m_pulled; release()
 * then triggers at the threshold or drops the pull. While m_refreshing is set, new pulls and
 * triggers are ignored until setRefreshing(false).
 */
#include "app/ui/widgets/pull_to_refresh.h"

#include "app/ui/widgets/spinner.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

namespace mv {
namespace {

using namespace std::chrono_literals;

constexpr int kSide = 36;
// A wheel pull that rests this long without reaching the threshold is let go.
constexpr auto kWheelRest = 250ms;

} // namespace

PullToRefresh::PullToRefresh(QAbstractScrollArea *area, std::function<void()> onRefresh)
    : PaintedView(area), m_area(area), m_onRefresh(std::move(onRefresh))
{
    // The disc lies over the list, so it must let the mouse through to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(kSide, kSide);
    m_spinner = new Spinner(18, 2, this);
    m_spinner->move((kSide - 18) / 2, (kSide - 18) / 2);
    m_spinner->hide();
    hide();
    area->installEventFilter(this);
    area->viewport()->installEventFilter(this);
}

// Covers the children present now; content that gains widgets later has to be tracked again.
// Installing the same filter twice does not make it run twice.
void PullToRefresh::track(QWidget *content)
{
    content->installEventFilter(this);
    for (QWidget *child : content->findChildren<QWidget *>())
        child->installEventFilter(this);
}

double PullToRefresh::pull() const
{
    return std::clamp(m_pulled / kThreshold, 0.0, 1.0);
}

bool PullToRefresh::atTop() const
{
    return m_area->verticalScrollBar()->value() <= m_area->verticalScrollBar()->minimum();
}

void PullToRefresh::setRefreshing(bool on)
{
    m_refreshing = on;
    m_pulled = 0;
    m_spinner->setVisible(on);
    setVisible(on);
    place();
    update();
}

void PullToRefresh::trigger()
{
    if (m_refreshing)
        return;
    // Set before the callback, so that one which finishes at once can clear it with
    // setRefreshing(false), and a nested trigger returns early.
    setRefreshing(true);
    if (m_onRefresh)
        m_onRefresh();
}

void PullToRefresh::pullBy(double dy)
{
    if (m_refreshing)
        return;
    m_pulled = std::max(0.0, m_pulled + dy);
    setVisible(m_pulled > 0);
    place();
    update();
}

void PullToRefresh::release()
{
    if (m_refreshing)
        return;
    if (m_pulled >= kThreshold) {
        trigger();
        return;
    }
    m_pulled = 0;
    hide();
}

void PullToRefresh::place()
{
    // The disc slides down with the pull: y is -24 at 0, 0 at half and 24 at the threshold. It
    // then rests at 12 while refreshing.
    const int y = m_refreshing ? 12 : static_cast<int>(std::lround(pull() * 48)) - kSide + 12;
    move((m_area->width() - kSide) / 2, y);
    raise();
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        if (watched == m_area && static_cast<QKeyEvent *>(event)->key() == Qt::Key_F5) {
            trigger();
            return true;
        }
        break;
    case QEvent::Wheel:
        if (watched == m_area->viewport()) {
            auto *wheel = static_cast<QWheelEvent *>(event);
            // Pixel deltas are used when the device gives them. A usual notch of 120 counts as 40,
            // so the first falls short of 64 and the second, at 80, refreshes.
            const int dy = wheel->pixelDelta().isNull() ? wheel->angleDelta().y() / 3 : wheel->pixelDelta().y();
            if (dy > 0 && atTop()) {
                pullBy(dy);
                if (m_pulled >= kThreshold) {
                    release();
                } else {
                    m_wheelRest = UiClock::current().singleShot(kWheelRest, this, [this] { release(); });
                }
                return true;
            }
            // Turning back cancels the pull, but the event goes on so that the list scrolls.
            if (dy < 0 && m_pulled > 0) {
                m_pulled = 0;
                hide();
            }
        }
        break;
    case QEvent::MouseButtonPress:
        if (watched != m_area && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            // Only a drag that begins with the list at its top can pull. Global positions are kept
            // because the watched widgets each have their own coordinates.
            m_dragging = atTop();
            m_dragFrom = static_cast<QMouseEvent *>(event)->globalPosition().y();
        }
        break;
    case QEvent::MouseMove:
        if (watched != m_area && m_dragging) {
            const double y = static_cast<QMouseEvent *>(event)->globalPosition().y();
            // The pull follows the pointer at half its speed, as a rubber band would.
            if (!m_refreshing) {
                // The pointer has to travel 128 pixels to reach the threshold of 64; moving back
                // above the start gives 0.
                m_pulled = std::max(0.0, (y - m_dragFrom) / 2);
                setVisible(m_pulled > 0);
                place();
                update();
            }
        }
        break;
    case QEvent::MouseButtonRelease:
        if (watched != m_area && m_dragging) {
            m_dragging = false;
            // Read before release(), which clears m_pulled.
            const bool pulled = m_pulled > 0;
            release();
            if (pulled)
                return true; // a pull is not also a tap on what lies under it
        }
        break;
    case QEvent::Resize:
        if (watched == m_area)
            place();
        break;
    default:
        break;
    }
    return PaintedView::eventFilter(watched, event);
}

void PullToRefresh::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF disc = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(argb(colors().divider), 1));
    p.setBrush(argb(colors().surface));
    p.drawEllipse(disc);
    if (!m_refreshing) {
        // The share of the pull done, as an arc that closes at the threshold.
        const QRectF ring = QRectF(rect()).adjusted(10, 10, -10, -10);
        p.setPen(QPen(argb(colors().accent), 2, Qt::SolidLine, Qt::RoundCap));
        // Angles are in sixteenths of a degree, from the top and clockwise when negative: half a
        // pull spans -2880, which is 180 degrees.
        p.drawArc(ring, 90 * 16, -static_cast<int>(pull() * 360 * 16));
    }
}

} // namespace mv
