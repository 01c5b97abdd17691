#include "app/ui/widgets/focus_ring.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>

#include <algorithm>

namespace mv {

namespace {

QPointer<QWidget> &keyboardFocused()
{
    static QPointer<QWidget> w;
    return w;
}

// The widget that lost the focus last, and the one our own code hands the keyboard's
// focus to next (see FocusRing::handOn).
QPointer<QWidget> &lastOut()
{
    static QPointer<QWidget> w;
    return w;
}

QPointer<QWidget> &handedOn()
{
    static QPointer<QWidget> w;
    return w;
}

QPointer<FocusRing> &ring()
{
    static QPointer<FocusRing> r;
    return r;
}

// The ring goes now from view, and from the widget tree once the event loop turns.
void drop(FocusRing *r)
{
    if (!r)
        return;
    if (ring() == r)
        ring() = nullptr;
    r->hide();
    r->deleteLater();
}

bool wantsRing(const QWidget *w)
{
    if (!w || w->isWindow() || !w->parentWidget() || w->property(FocusRing::kOwnRing).toBool())
        return false;
    // A plain scroll area only holds controls; a ring round a whole page marks nothing.
    if (qobject_cast<const QScrollArea *>(w))
        return false;
    // These draw their own focused border.
    return !qobject_cast<const QLineEdit *>(w) && !qobject_cast<const QTextEdit *>(w) &&
           !qobject_cast<const QPlainTextEdit *>(w) && !qobject_cast<const QComboBox *>(w) &&
           !qobject_cast<const QAbstractSpinBox *>(w);
}

double baseRadius(const QWidget *w)
{
    const QVariant given = w->property(FocusRing::kRadius);
    if (given.isValid())
        return given.toDouble();
    if (qobject_cast<const QPushButton *>(w))
        return w->property("variant").toString() == QLatin1String("text") ? 8 : 12;
    return 8;
}

// Follows the focus in the whole application; only widgets in a themed window get a ring.
class FocusWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!watched->isWidgetType())
            return false;
        if (event->type() == QEvent::FocusOut) {
            lastOut() = static_cast<QWidget *>(watched);
            return false;
        }
        if (event->type() != QEvent::FocusIn)
            return false;
        auto *w = static_cast<QWidget *>(watched);
        switch (static_cast<QFocusEvent *>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason: keyboardFocused() = w; break;
        case Qt::OtherFocusReason:
            // Moved by the program (a page pushed over the control, a part made again):
            // the keyboard's when the focus it replaces was the keyboard's, or when our
            // code handed it on as such; never after a click.
            if (handedOn() == w || (keyboardFocused() && keyboardFocused() == lastOut()))
                keyboardFocused() = w;
            else
                keyboardFocused() = nullptr;
            break;
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
            // The same control again, as it was.
            if (keyboardFocused() != w)
                keyboardFocused() = nullptr;
            break;
        default: keyboardFocused() = nullptr; break;
        }
        handedOn() = nullptr;
        if (ring() && ring()->target() != w)
            drop(ring());
        if (keyboardFocused() == w && AppColors::brightnessOf(w) && wantsRing(w) && !(ring() && ring()->target() == w))
            ring() = new FocusRing(w);
        return false;
    }
};

} // namespace

void FocusRing::install()
{
    static QPointer<FocusWatcher> watcher;
    if (watcher || !qApp)
        return;
    watcher = new FocusWatcher(qApp);
    qApp->installEventFilter(watcher);
}

FocusRing *FocusRing::shown()
{
    return ring() && ring()->target() ? ring().data() : nullptr;
}

void FocusRing::handOn(QWidget *w, bool keyboard)
{
    if (!w)
        return;
    handedOn() = keyboard ? w : nullptr;
    // In a window that is not active (yet) Qt sends the focus event only once it is, as
    // the window's: the keyboard's mark is kept for it meanwhile.
    if (!w->isActiveWindow())
        keyboardFocused() = keyboard ? w : nullptr;
    w->setFocus(keyboard ? Qt::OtherFocusReason : Qt::PopupFocusReason);
    handedOn() = nullptr;
}

bool FocusRing::keyboardFocus(const QWidget *w)
{
    return w && keyboardFocused() == w && w->hasFocus();
}

FocusRing::FocusRing(QWidget *target) : PaintedView(target->parentWidget()), m_target(target)
{
    setObjectName(QStringLiteral("mvFocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, [this] { drop(this); });
    place();
}

void FocusRing::place()
{
    QWidget *t = m_target;
    QWidget *p = parentWidget();
    if (!t || !p || t->parentWidget() != p) {
        drop(this);
        return;
    }
    const QRect g = t->geometry();
    const int grow = kGap + kWidth;
    const QRect outside = g.adjusted(-grow, -grow, grow, grow);
    // Where the parent ends at the control's edge, the ring goes just inside it.
    m_inside = !p->rect().contains(outside);
    m_radius = baseRadius(t) + (m_inside ? 0 : grow);
    setGeometry(m_inside ? g : outside);
    setVisible(t->isVisible());
    raise();
    update();
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show: place(); break;
        case QEvent::Hide: hide(); break;
        case QEvent::ParentChange: drop(this); break;
        case QEvent::FocusOut:
            // A window losing the focus keeps its mark for when it comes back.
            if (static_cast<QFocusEvent *>(event)->reason() != Qt::ActiveWindowFocusReason &&
                static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
                drop(this);
            break;
        default: break;
        }
    }
    return PaintedView::eventFilter(watched, event);
}

void paintFocusMark(QPainter &p, const QRectF &box, double radius, const AppPalette &palette)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double half = FocusRing::kWidth / 2.0;
    p.setPen(QPen(argb(palette.accent), FocusRing::kWidth));
    p.setBrush(Qt::NoBrush);
    const double r = std::max(0.0, radius - half);
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), r, r);
    p.restore();
}

void paintFocusMarkOverPicture(QPainter &p, const QRectF &box, double radius, const AppPalette &palette)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double line = 1, w = FocusRing::kWidth + 2 * line;
    p.setPen(QPen(argb(palette.background), w));
    p.setBrush(Qt::NoBrush);
    const double r = std::max(0.0, radius - w / 2);
    p.drawRoundedRect(box.adjusted(w / 2, w / 2, -w / 2, -w / 2), r, r);
    p.restore();
    paintFocusMark(p, box.adjusted(line, line, -line, -line), std::max(0.0, radius - line), palette);
}

void FocusRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintFocusMark(p, QRectF(rect()), m_radius, colors());
}

} // namespace mv
