/*
 * Lets a row be dragged off towards its leading edge, uncovering a labelled danger strip behind
 * it. Input reaches the row through event filters on the child and the widgets inside it: a press
 * is noted, moves past the slop become a drag through moveTo, and the release either springs back
 * or hands over to settle. The Delete key enters at settle too, which slides the row out, asks for
 * confirmation if there is one, and then reports the dismissal or brings the row back. The
 * position has two sources, the drag offset while dragging and the tween otherwise, so each switch
 * between them first copies the current value across.
 */
#include "app/ui/widgets/swipe_to_dismiss.h"

#include "app/core/launch.h"
#include "app/ui/widgets/app_text.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace mv {
namespace {

// Movement before a press becomes a drag rather than a tap.
constexpr double kSlop = 8;

} // namespace

SwipeToDismissRow::SwipeToDismissRow(QWidget *child, const QString &label, std::function<void()> onDismissed,
                                     Confirm confirm, QWidget *parent)
    : PaintedView(parent), m_child(child), m_label(label), m_onDismissed(std::move(onDismissed)),
      m_confirm(std::move(confirm)), m_frames(this, [this](std::int64_t now) {
          // Stopping comes before placing, so the last frame still puts the child at the tween's
          // final value.
          if (!m_offset.running(now))
              m_frames.stop();
          placeChild();
      })
{
    m_child->setParent(this);
    // The row borrows the child's size policy, and its size hints below, so a layout treats it as
    // it would the bare child.
    setSizePolicy(m_child->sizePolicy());
    watch(m_child);
}

// Filters do not reach down to children, so each nested widget gets one; otherwise a drag begun on
// a button inside the row would go unseen.
void SwipeToDismissRow::watch(QObject *object)
{
    object->installEventFilter(this);
    for (QObject *c : object->children())
        if (c->isWidgetType())
            watch(c);
}

double SwipeToDismissRow::offset() const { return m_dragging ? m_dragOffset : m_offset.value(now()); }

QSize SwipeToDismissRow::sizeHint() const { return m_child->sizeHint(); }
QSize SwipeToDismissRow::minimumSizeHint() const { return m_child->minimumSizeHint(); }
bool SwipeToDismissRow::hasHeightForWidth() const { return m_child->hasHeightForWidth(); }
int SwipeToDismissRow::heightForWidth(int w) const { return m_child->heightForWidth(w); }

void SwipeToDismissRow::resizeEvent(QResizeEvent *) { placeChild(); }

void SwipeToDismissRow::placeChild()
{
    // The child keeps its full size and is only shifted: at offset -90 in a row 300 wide it covers
    // x from -90 to 210, leaving 90 for the strip.
    m_child->setGeometry(static_cast<int>(std::lround(offset())), 0, width(), height());
    update();
}

void SwipeToDismissRow::moveTo(double value)
{
    // Moving back past the start gives 0, and the row cannot go further than its own width.
    m_dragOffset = std::clamp(value, -double(width()), 0.0);
    m_offset.set(m_dragOffset);
    placeChild();
}

void SwipeToDismissRow::animateTo(double value)
{
    // Starting from the current offset lets a new animation take over halfway through an old one
    // without a jump.
    m_offset.set(offset());
    m_offset.animateTo(value, now());
    m_frames.start();
    placeChild();
}

bool SwipeToDismissRow::eventFilter(QObject *watched, QEvent *event)
{
    // Handled before the check below, so widgets added while the row is asking are watched as
    // well.
    if (event->type() == QEvent::ChildAdded) {
        QObject *added = static_cast<QChildEvent *>(event)->child();
        if (added->isWidgetType())
            watch(added);
        return false;
    }
    if (m_gone || m_asking)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        // The keyboard's swipe: Delete on the focused row, with the same confirmation.
        auto *e = static_cast<QKeyEvent *>(event);
        // Auto-repeat is ignored so that holding the key down counts as one request.
        if (e->key() != Qt::Key_Delete || e->isAutoRepeat() || m_dragging)
            return false;
        m_offset.set(offset());
        launch(settle(), QStringLiteral("ui"));
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() == Qt::LeftButton) {
            m_pressed = true;
            // Global coordinates, because the child moves under the pointer during a drag and its
            // local ones would shift with it.
            m_pressAt = e->globalPosition();
        }
        return false;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (!m_pressed)
            return false;
        const QPointF d = e->globalPosition() - m_pressAt;
        // A move of (-12, 5) starts a drag; (-6, 0) is too short and (-12, 20) too steep, so both
        // pass on to the child. Once dragging, this test is skipped and the pointer may wander.
        if (!m_dragging) {
            // Only a mostly sideways move towards the leading edge starts a drag.
            if (d.x() > -kSlop || std::abs(d.x()) < std::abs(d.y()))
                return false;
            m_dragging = true;
            m_offset.set(offset());
            // The press under the pointer must not end as a tap.
            if (auto *w = qobject_cast<QWidget *>(watched)) {
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(w, &leave);
            }
        }
        moveTo(d.x());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        m_pressed = false;
        if (!m_dragging)
            return false;
        release();
        return true;
    }
    default:
        return false;
    }
}

void SwipeToDismissRow::release()
{
    m_dragging = false;
    m_offset.set(m_dragOffset);
    // In a row 300 wide the threshold is 120: let go at -100 it springs back, at -130 it settles.
    if (-m_dragOffset < kThreshold * width()) {
        animateTo(0);
        return;
    }
    launch(settle(), QStringLiteral("ui"));
}

QCoro::Task<> SwipeToDismissRow::settle()
{
    // The row may be deleted while the question is open, so members are touched after the await
    // only if this pointer still holds.
    QPointer<SwipeToDismissRow> self(this);
    animateTo(-width());
    bool go = true;
    if (m_confirm) {
        m_asking = true;
        // The copy lives in the coroutine's frame, so the callable and its captures outlast the
        // row if that goes while the answer is awaited.
        Confirm confirm = m_confirm;
        QCoro::Task<bool> asking = confirm();
        go = co_await std::move(asking);
        if (!self)
            co_return;
        m_asking = false;
    }
    if (!go) {
        animateTo(0);
        co_return;
    }
    // Set before the callback and not reset here: from now on the filter leaves input alone, and a
    // second dismissal cannot start.
    m_gone = true;
    // The owner may delete this row in the callback.
    auto dismissed = m_onDismissed;
    if (dismissed)
        dismissed();
}

void SwipeToDismissRow::paintEvent(QPaintEvent *)
{
    const double shift = offset();
    if (shift >= 0)
        return;
    const AppPalette &c = colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At offset -90 in a row 300 wide, the strip runs from x 210 to 300.
    const QRectF strip(width() + shift, 0, -shift, height());
    p.fillRect(strip, withAlpha(c.danger, kStripAlpha));
    // The label and the bin sit at the trailing end, uncovered as the row moves.
    const TextStyle style = AppText::labelStrong;
    const double iconSize = 20, gap = 8, inset = 20;
    const double textWidth = measureText(m_label, style).width();
    const double right = width() - inset;
    const QRectF icon(right - iconSize, (height() - iconSize) / 2, iconSize, iconSize);
    paintIcon(p, icon, Icons::deleteIcon, iconSize, argb(c.danger));
    const double lineH = lineHeight(style);
    const QRectF text(icon.left() - gap - textWidth - 1, (height() - lineH) / 2, textWidth + 1, lineH);
    drawText(p, text, m_label, style, argb(c.danger), 1, Qt::AlignRight);
}

} // namespace mv
